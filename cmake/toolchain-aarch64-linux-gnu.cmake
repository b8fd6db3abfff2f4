# Cross build for 64-bit ARM Linux with Debian's cross toolchain
# (crossbuild-essential-arm64), against a sysroot of Debian's :arm64
# development packages. scripts/cross-build makes the sysroot and passes it as
# ROOMSHELL_SYSROOT; the environment variable of that name works as well.
#
# Test programs and anything else built here run under qemu-user
# (qemu-aarch64-static -L <sysroot>): CMake lists the GoogleTest cases with
# it, and CTest runs every test program through it.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ROOMSHELL_CROSS_TRIPLE aarch64-linux-gnu)

if(NOT ROOMSHELL_SYSROOT AND DEFINED ENV{ROOMSHELL_SYSROOT})
  set(ROOMSHELL_SYSROOT $ENV{ROOMSHELL_SYSROOT})
endif()
if(NOT ROOMSHELL_SYSROOT OR NOT EXISTS ${ROOMSHELL_SYSROOT}/usr/include)
  message(FATAL_ERROR "ROOMSHELL_SYSROOT must name an arm64 sysroot (scripts/cross-build arm64 makes one)")
endif()
# try_compile projects read this file again: hand them the sysroot too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ROOMSHELL_SYSROOT)
set(ROOMSHELL_SYSROOT ${ROOMSHELL_SYSROOT} CACHE PATH "The target's sysroot")

set(CMAKE_C_COMPILER ${ROOMSHELL_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ROOMSHELL_CROSS_TRIPLE}-g++)
set(CMAKE_SYSROOT ${ROOMSHELL_SYSROOT})
set(CMAKE_LIBRARY_ARCHITECTURE ${ROOMSHELL_CROSS_TRIPLE})

# Libraries, headers and CMake packages come from the sysroot only; programs
# (protoc, openssl) from the host.
set(CMAKE_FIND_ROOT_PATH ${ROOMSHELL_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the sysroot's .pc files and prefixes their paths with it.
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_LIBDIR}
    "${ROOMSHELL_SYSROOT}/usr/lib/${ROOMSHELL_CROSS_TRIPLE}/pkgconfig:${ROOMSHELL_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${ROOMSHELL_SYSROOT})

# The sysroot's libraries need each other at link time (libcurl's, pango's);
# the linker finds them there by the rpath-link.
foreach(lib_dir lib/${ROOMSHELL_CROSS_TRIPLE} usr/lib/${ROOMSHELL_CROSS_TRIPLE})
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-rpath-link,${ROOMSHELL_SYSROOT}/${lib_dir}")
  string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -Wl,-rpath-link,${ROOMSHELL_SYSROOT}/${lib_dir}")
endforeach()

find_program(ROOMSHELL_QEMU qemu-aarch64-static qemu-aarch64)
if(ROOMSHELL_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ROOMSHELL_QEMU} -L ${ROOMSHELL_SYSROOT})
endif()
