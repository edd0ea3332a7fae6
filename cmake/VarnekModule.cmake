# varnek_module(NAME DIR [DEPS ...] [PACKAGES ...]): a static library of every .cpp directly in
# DIR, named varnek_NAME, registered as part of varnek_core.
set(VARNEK_CORE_MODULES "" CACHE INTERNAL "")

function(varnek_module name)
  cmake_parse_arguments(M "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(varnek_${name} STATIC ${sources})
    target_include_directories(varnek_${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(varnek_${name} PUBLIC ${M_DEPS} ${M_LIBS} Threads::Threads)
  else()
    add_library(varnek_${name} INTERFACE)
    target_include_directories(varnek_${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(varnek_${name} INTERFACE ${M_DEPS} ${M_LIBS} Threads::Threads)
  endif()
  set(VARNEK_CORE_MODULES ${VARNEK_CORE_MODULES} varnek_${name} CACHE INTERNAL "")
endfunction()

# varnek_add_subdirs(DIR): every folder below DIR, each of which must have a CMakeLists.txt
# (a folder without one is an error, not skipped).
function(varnek_add_subdirs dir)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child})
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# varnek_gtest(NAME SOURCES... LIBS ...): a GoogleTest executable registered with ctest.
include(GoogleTest)
function(varnek_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT T_SOURCES)
    message(FATAL_ERROR "test ${name} has no sources")
  endif()
  add_executable(${name} ${T_SOURCES})
  # The test files of one program share their heavy headers (GoogleTest, Qt, JSON): compiled
  # in batches they cost a third of the time, which three builds in CI pay on two cores.
  if(VARNEK_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # A fixture in a file's anonymous namespace is no fault when the file is included in a batch.
    target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
