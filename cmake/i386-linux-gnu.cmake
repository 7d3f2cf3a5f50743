# Builds for a 32-bit x86 (i386) host process on an x86-64 Debian machine:
# gcc -m32 against Debian's i386 multiarch libraries, and ACE from a private
# root that scripts/setup unpacks into the build folder, since Debian's ACE
# development package cannot be installed for two architectures at once.
#
#   cmake -S . -B build-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/i386-linux-gnu.cmake
#
# ZQ_I386_ROOT names that private root (default BUILD_DIR/i386-root); it
# holds usr/include/ace, usr/lib/i386-linux-gnu/libACE.so* and
# pkgconfig/ACE.pc.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

if(NOT DEFINED ZQ_I386_ROOT)
  set(ZQ_I386_ROOT "${CMAKE_BINARY_DIR}/i386-root")
endif()
# try_compile projects read this file again from a folder of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZQ_I386_ROOT)

set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
# A CMAKE_<LANG>_FLAGS given on the command line (scripts/sanitize gives
# one) replaces the _INIT value instead of adding to it: put -m32 back.
foreach(lang C CXX)
  if(DEFINED CACHE{CMAKE_${lang}_FLAGS} AND NOT "$CACHE{CMAKE_${lang}_FLAGS}" MATCHES "(^| )-m32( |$)")
    set_property(CACHE CMAKE_${lang}_FLAGS PROPERTY VALUE "-m32 $CACHE{CMAKE_${lang}_FLAGS}")
  endif()
endforeach()
# The private ACE is found at run time through the run path of every
# program and library, without LD_LIBRARY_PATH; the rest comes from the
# system's i386 library folder, which the loader searches anyway.
set(ZQ_I386_LINK_FLAGS "-m32 -Wl,-rpath,${ZQ_I386_ROOT}/usr/lib/i386-linux-gnu")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${ZQ_I386_LINK_FLAGS}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${ZQ_I386_LINK_FLAGS}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${ZQ_I386_LINK_FLAGS}")

# pkg-config sees only i386 modules: PKG_CONFIG_LIBDIR replaces the default
# search path, which would otherwise find the amd64 .pc files first.
set(ENV{PKG_CONFIG_LIBDIR}
    "${ZQ_I386_ROOT}/pkgconfig:/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
# find_package and find_library search the i386 multiarch folders
# (/usr/lib/i386-linux-gnu, its cmake/ configs) from
# CMAKE_LIBRARY_ARCHITECTURE above, never the amd64 ones.
