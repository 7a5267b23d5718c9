# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix threads, for std::thread).
# TARNWICK_WINDOWS_PREFIX is the prefix scripts/build-windows fills with the cross-built
# dependencies.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TARNWICK_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TARNWICK_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARNWICK_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TARNWICK_MINGW}-windres)
set(CMAKE_AR ${TARNWICK_MINGW}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TARNWICK_MINGW}-ranlib CACHE FILEPATH "")

if(NOT TARNWICK_WINDOWS_PREFIX AND DEFINED ENV{TARNWICK_WINDOWS_PREFIX})
  set(TARNWICK_WINDOWS_PREFIX $ENV{TARNWICK_WINDOWS_PREFIX})
endif()
# Try-compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARNWICK_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${TARNWICK_MINGW} ${TARNWICK_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_PREFIX_PATH ${TARNWICK_WINDOWS_PREFIX})

# pkg-config reads only the prefix's own files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} ${TARNWICK_WINDOWS_PREFIX}/lib/pkgconfig:${TARNWICK_WINDOWS_PREFIX}/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# The code generator runs on the build machine: the host's protoc, the same version as the
# cross-built library.
set(Protobuf_PROTOC_EXECUTABLE /usr/bin/protoc CACHE FILEPATH "")

# One static program: no mingw runtime DLLs to carry beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# The prefix has static libraries only; mingw's own zlib has an import library beside its static
# one.
set(ZLIB_USE_STATIC_LIBS ON)
set(OPENSSL_USE_STATIC_LIBS ON)
set(Protobuf_USE_STATIC_LIBS ON)
