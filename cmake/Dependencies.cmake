# Imported targets for the Debian libraries the core uses.
pkg_check_modules(TINYXML2 REQUIRED IMPORTED_TARGET tinyxml2)
pkg_check_modules(LIBUDEV REQUIRED IMPORTED_TARGET libudev)
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)

find_path(LIBSPARSE_INCLUDE_DIR sparse/sparse.h PATHS /usr/include/android REQUIRED)
find_library(LIBSPARSE_LIBRARY NAMES sparse PATH_SUFFIXES android REQUIRED)
add_library(varnek::sparse INTERFACE IMPORTED)
target_include_directories(varnek::sparse INTERFACE ${LIBSPARSE_INCLUDE_DIR})
target_link_libraries(varnek::sparse INTERFACE ${LIBSPARSE_LIBRARY})
get_filename_component(LIBSPARSE_DIR ${LIBSPARSE_LIBRARY} DIRECTORY)
# libsparse lives in a private folder of the Android tools; executables find it by run-path.
set(CMAKE_BUILD_RPATH ${LIBSPARSE_DIR})
set(CMAKE_INSTALL_RPATH "$ORIGIN/../lib/varnek;${LIBSPARSE_DIR}")

find_package(nlohmann_json 3 REQUIRED)

pkg_check_modules(LIBSODIUM REQUIRED IMPORTED_TARGET libsodium)
find_package(Qt6 COMPONENTS Core QUIET)
if(VARNEK_GUI)
  find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets Test)
endif()
