# Debian's hardening flags (dpkg-buildflags with hardening=+all) on every target, so the programs
# and the component in the package are built as Debian builds its own. Left out of the
# sanitizer and fuzzer builds, whose run-time checks replace the fortified functions, and
# _FORTIFY_SOURCE only where the compiler optimises (without it glibc warns, and -Werror fails).
option(VARNEK_HARDEN "Build with Debian's hardening flags" ON)
if(VARNEK_HARDEN AND NOT (VARNEK_SANITIZE OR VARNEK_TSAN OR VARNEK_FUZZ))
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security
    $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
