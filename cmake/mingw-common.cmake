# Cross-building the Windows launcher with Debian's mingw-w64 (posix threads),
# included by mingw-i686.cmake and mingw-x86_64.cmake after they set
# CMAKE_SYSTEM_PROCESSOR. scripts/windows passes VENDRAMORIA_WINDOWS_PREFIX, the
# folder that holds the cross-built qt, openssl, libsodium, curl and nghttp2.
set(CMAKE_SYSTEM_NAME Windows)
set(triplet ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32)

set(CMAKE_C_COMPILER ${triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${triplet}-windres)

# Try-compiles see the variable too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VENDRAMORIA_WINDOWS_PREFIX)
if(NOT VENDRAMORIA_WINDOWS_PREFIX AND DEFINED ENV{VENDRAMORIA_WINDOWS_PREFIX})
    set(VENDRAMORIA_WINDOWS_PREFIX $ENV{VENDRAMORIA_WINDOWS_PREFIX})
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${triplet})
if(VENDRAMORIA_WINDOWS_PREFIX)
    list(APPEND CMAKE_FIND_ROOT_PATH
        ${VENDRAMORIA_WINDOWS_PREFIX}/qt
        ${VENDRAMORIA_WINDOWS_PREFIX}/openssl
        ${VENDRAMORIA_WINDOWS_PREFIX}/libsodium
        ${VENDRAMORIA_WINDOWS_PREFIX}/curl
        ${VENDRAMORIA_WINDOWS_PREFIX}/nghttp2)
    set(OPENSSL_ROOT_DIR ${VENDRAMORIA_WINDOWS_PREFIX}/openssl)
    # pkg-config finds only the cross-built libsodium, never the host's.
    set(ENV{PKG_CONFIG_LIBDIR} ${VENDRAMORIA_WINDOWS_PREFIX}/libsodium/lib/pkgconfig)
    set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
    # Its prefix is taken from where its .pc file lies, so the cache may move.
    set(PKG_CONFIG_ARGN --define-prefix)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
