# A toolchain file: a build for the Debian architecture MEMSECRETD_CROSS_ARCH
# (i386, s390x, ...) with Debian's cross compiler for it
# (crossbuild-essential-ARCH), against that architecture's packages unpacked,
# not installed, under MEMSECRETD_CROSS_SYSROOT (scripts/lib.sh,
# memsecretd_cross_sysroot). scripts/test's cross stage uses it:
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/debian-cross.cmake \
#     -DMEMSECRETD_CROSS_ARCH=s390x -DMEMSECRETD_CROSS_SYSROOT=DIR ...
#
# Programs it links run in place: their loader and libraries are the
# sysroot's, named by absolute path, so an i386 build runs on an amd64 host
# as it is, and an s390x build under qemu-user without -L.
set(MEMSECRETD_CROSS_ARCH "" CACHE STRING "Debian architecture to build for")
set(MEMSECRETD_CROSS_SYSROOT "" CACHE PATH "Its packages, unpacked")
if(NOT MEMSECRETD_CROSS_ARCH OR NOT IS_DIRECTORY "${MEMSECRETD_CROSS_SYSROOT}")
  message(FATAL_ERROR "debian-cross.cmake needs -DMEMSECRETD_CROSS_ARCH=ARCH and "
                      "-DMEMSECRETD_CROSS_SYSROOT=DIR (an existing directory)")
endif()
# try_compile projects read this file again, with these two only if passed on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MEMSECRETD_CROSS_ARCH MEMSECRETD_CROSS_SYSROOT)

function(memsecretd_dpkg_architecture variable out)
  execute_process(COMMAND dpkg-architecture -a${MEMSECRETD_CROSS_ARCH} -q${variable}
    OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
  set(${out} "${value}" PARENT_SCOPE)
endfunction()
memsecretd_dpkg_architecture(DEB_HOST_GNU_TYPE gnu_type)
memsecretd_dpkg_architecture(DEB_HOST_GNU_CPU gnu_cpu)
memsecretd_dpkg_architecture(DEB_HOST_MULTIARCH multiarch)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${gnu_cpu})
set(CMAKE_CXX_COMPILER ${gnu_type}-g++)
# Debian's directory for the architecture's libraries (i386-linux-gnu), which
# is not always the compiler's triplet (i686-linux-gnu).
set(CMAKE_LIBRARY_ARCHITECTURE ${multiarch})

# Libraries, headers and CMake packages from the sysroot only; programs
# (pkg-config) from the host. Not CMAKE_SYSROOT: the compiler keeps its own
# libc headers, which the sysroot does not hold.
set(CMAKE_FIND_ROOT_PATH "${MEMSECRETD_CROSS_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${MEMSECRETD_CROSS_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR} "${MEMSECRETD_CROSS_SYSROOT}/usr/lib/${multiarch}/pkgconfig")

# The loader the sysroot's libc brings (ld-linux.so.2, ld64.so.1, ...), and
# its libraries as RPATH rather than RUNPATH: RUNPATH serves only a program's
# own dependencies, and libdbus needs libsystemd, which needs more.
set(libdirs "${MEMSECRETD_CROSS_SYSROOT}/lib/${multiarch}:${MEMSECRETD_CROSS_SYSROOT}/usr/lib/${multiarch}")
file(GLOB loader "${MEMSECRETD_CROSS_SYSROOT}/lib/${multiarch}/ld*.so.[0-9]")
if(NOT loader)
  message(FATAL_ERROR "no loader in ${MEMSECRETD_CROSS_SYSROOT}/lib/${multiarch}: "
                      "the sysroot lacks libc6:${MEMSECRETD_CROSS_ARCH}")
endif()
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--dynamic-linker=${loader} -Wl,--disable-new-dtags \
-Wl,-rpath,${libdirs} -Wl,-rpath-link,${libdirs}")
