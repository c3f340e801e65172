# The hardening Debian builds its own packages with (dpkg-buildflags with
# DEB_BUILD_MAINT_OPTIONS=hardening=+all), on every target of every build, so
# that scripts/run, the tests' daemon and the benchmark run the binary the
# package ships. Stated here rather than read from dpkg-buildflags, which
# the cross and sanitizer builds must not take whole (its -O2 and -g, say).
#
# -z now matters beyond the usual reasons: with lazy binding the dynamic
# linker resolves a function on its first call and saves the vector
# registers on the calling thread's stack, wherever a memcpy had just left
# a secret.
option(MEMSECRETD_HARDENING "Build with Debian's hardening flags" ON)
if(MEMSECRETD_HARDENING)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
  # _FORTIFY_SOURCE needs optimisation (without it the C library warns). The
  # sanitizer and fuzz builds go without it: their runtimes check the same
  # calls, and a fortified wrapper can hide a call from their interceptors.
  if(MEMSECRETD_SANITIZE STREQUAL "" AND NOT MEMSECRETD_FUZZ)
    add_compile_options($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>)
  endif()
  add_link_options(LINKER:-z,relro LINKER:-z,now)
  # Beyond Debian 12's set, what its next release adds: stack clash probes,
  # for the frames that hold a large buffer. Not -fcf-protection: Debian
  # 12's C start files carry no CET note, so no program linked with them
  # gets one.
  include(CheckCXXCompilerFlag)
  check_cxx_compiler_flag(-fstack-clash-protection MEMSECRETD_HAVE_STACK_CLASH)
  if(MEMSECRETD_HAVE_STACK_CLASH)
    add_compile_options(-fstack-clash-protection)
  endif()
endif()

# -z now binds the daemon's own calls at start-up, but each shared library
# keeps its own lazy bindings: libstdc++ has a thousand, and the first call
# through one, after a memcpy left a secret in the vector registers, saves
# them on the stack all the same (the memory-scan test finds that copy).
# So the daemon links the C++ runtime and libgcc statically, bound with the
# rest; what is left lazy is a dozen slots of libc's (realloc, calloc, TLS)
# and libseccomp's, used before serving. Not under the sanitizers, whose
# runtimes interpose on the shared C++ runtime's operator new and delete.
set(MEMSECRETD_DAEMON_LINK_OPTIONS)
if(MEMSECRETD_HARDENING AND MEMSECRETD_SANITIZE STREQUAL "" AND NOT MEMSECRETD_FUZZ)
  set(MEMSECRETD_DAEMON_LINK_OPTIONS -static-libstdc++ -static-libgcc)
endif()
