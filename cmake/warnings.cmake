# One INTERFACE target that every target of the project links, so the
# warning set is stated once. CI adds -DCMAKE_COMPILE_WARNING_AS_ERROR=ON.
add_library(memsecretd_warnings INTERFACE)
target_compile_options(memsecretd_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor)
# GCC 12 reports -Wrestrict falsely on std::string concatenation at -O2 and
# above (GCC bug 105329): the code it flags is valid.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(memsecretd_warnings INTERFACE -Wno-restrict)
endif()

# clang's thread safety analysis (util/annotated_mutex.h): with warnings as
# errors, a field GUARDED_BY a lock that is touched without it fails the
# build. GCC has no such analysis. Only the daemon's own code links this
# (PRIVATE, so it reaches no dependent target): the tests inspect the
# state's fields directly, from one thread, once the operations under test
# have returned, which the analysis cannot tell from a race.
add_library(memsecretd_thread_safety INTERFACE)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(memsecretd_thread_safety INTERFACE -Wthread-safety)
endif()
