# Release builds optimise across files (link-time optimisation): the wire
# code's small readers, writers and name checks live in their own files and
# are called once or more per value of every message, so inlining them
# where they are used is worth several percent of the CPU per call.
#
# Native builds only: a cross toolchain may lack the LTO-aware archiver, and
# the sanitizer and fuzz builds are not Release builds.
option(MEMSECRETD_LTO "Optimise Release builds across files" ON)
if(MEMSECRETD_LTO AND CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT CMAKE_CROSSCOMPILING
   AND MEMSECRETD_SANITIZE STREQUAL "")
  include(CheckIPOSupported)
  check_ipo_supported(RESULT memsecretd_ipo OUTPUT memsecretd_ipo_why LANGUAGES CXX)
  if(memsecretd_ipo)
    set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)
  else()
    message(STATUS "No link-time optimisation: ${memsecretd_ipo_why}")
  endif()
endif()
