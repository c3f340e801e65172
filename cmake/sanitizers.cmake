# Sanitizer and fuzzing builds. The flags go on every target that follows
# (the daemon, the libraries, the tests, the benchmark), so a bus test's
# daemon runs instrumented too.
#
#   -DMEMSECRETD_SANITIZE=address  ASan + UBSan, any undefined behaviour fatal
#   -DMEMSECRETD_SANITIZE=thread   TSan
#   -DMEMSECRETD_FUZZ=ON           libFuzzer targets in tests/fuzz (clang only):
#                                  everything gets coverage + ASan + UBSan, the
#                                  fuzz executables link libFuzzer's main
set(MEMSECRETD_SANITIZE "" CACHE STRING "Sanitizer build: empty, address or thread")
set_property(CACHE MEMSECRETD_SANITIZE PROPERTY STRINGS "" address thread)
option(MEMSECRETD_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

set(MEMSECRETD_ASAN_FLAGS
  -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)

if(MEMSECRETD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "MEMSECRETD_FUZZ needs clang (libFuzzer): "
                        "-DCMAKE_CXX_COMPILER=clang++")
  endif()
  if(NOT MEMSECRETD_SANITIZE STREQUAL "" AND NOT MEMSECRETD_SANITIZE STREQUAL "address")
    message(FATAL_ERROR "MEMSECRETD_FUZZ already implies MEMSECRETD_SANITIZE=address")
  endif()
  # libFuzzer itself is linked only into the fuzz executables
  # (tests/fuzz/CMakeLists.txt); the rest only carries the coverage hooks.
  add_compile_options(-fsanitize=fuzzer-no-link ${MEMSECRETD_ASAN_FLAGS})
  add_link_options(${MEMSECRETD_ASAN_FLAGS})
elseif(MEMSECRETD_SANITIZE STREQUAL "address")
  add_compile_options(${MEMSECRETD_ASAN_FLAGS})
  add_link_options(${MEMSECRETD_ASAN_FLAGS})
elseif(MEMSECRETD_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT MEMSECRETD_SANITIZE STREQUAL "")
  message(FATAL_ERROR "MEMSECRETD_SANITIZE must be empty, address or thread, "
                      "not '${MEMSECRETD_SANITIZE}'")
endif()

# Line tables are all a sanitizer's report needs to name file and line, and
# the compiler writes them in about two thirds of the time full debug
# information takes.
if(MEMSECRETD_FUZZ OR NOT MEMSECRETD_SANITIZE STREQUAL "")
  add_compile_options(-g1)
endif()

# GCC's -Wmaybe-uninitialized misfires on instrumented code (in libstdc++'s
# <regex>, for one); the plain build keeps the warning.
if(NOT MEMSECRETD_SANITIZE STREQUAL "" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-maybe-uninitialized)
endif()
