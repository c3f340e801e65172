# One INTERFACE target that every target of the project links, so the
# warning set is stated once. CI adds -DCMAKE_COMPILE_WARNING_AS_ERROR=ON.
add_library(memsecretd_warnings INTERFACE)
target_compile_options(memsecretd_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor)
