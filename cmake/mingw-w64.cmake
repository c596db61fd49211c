# Cross build of Brindel.exe on Debian: x86_64 MinGW-w64, posix thread model (std::thread and
# std::mutex need it), libraries from scripts/windows-deps.sh.
#
# The dependency prefix comes from BRINDEL_MINGW_DEPS (cache or environment variable), else
# the "current" link that scripts/windows-deps.sh keeps in its cache folder.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(BRINDEL_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${BRINDEL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BRINDEL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${BRINDEL_MINGW_TRIPLE}-windres)

if(NOT BRINDEL_MINGW_DEPS)
  if(DEFINED ENV{BRINDEL_MINGW_DEPS} AND NOT "$ENV{BRINDEL_MINGW_DEPS}" STREQUAL "")
    set(BRINDEL_MINGW_DEPS "$ENV{BRINDEL_MINGW_DEPS}")
  elseif(DEFINED ENV{BRINDEL_CACHE} AND NOT "$ENV{BRINDEL_CACHE}" STREQUAL "")
    set(BRINDEL_MINGW_DEPS "$ENV{BRINDEL_CACHE}/mingw-deps/current/prefix")
  else()
    set(BRINDEL_MINGW_DEPS "$ENV{HOME}/.cache/brindel/mingw-deps/current/prefix")
  endif()
endif()
# try_compile projects read the toolchain again without the cache: hand the value on.
set(ENV{BRINDEL_MINGW_DEPS} "${BRINDEL_MINGW_DEPS}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BRINDEL_MINGW_DEPS)
if(NOT EXISTS "${BRINDEL_MINGW_DEPS}/lib/libcrypto.a")
  message(FATAL_ERROR "Dépendances MinGW-w64 absentes de ${BRINDEL_MINGW_DEPS} : lancer scripts/windows-deps.sh")
endif()
# A symbolic link would be resolved differently by each tool: use the real folder.
file(REAL_PATH "${BRINDEL_MINGW_DEPS}" BRINDEL_MINGW_DEPS)

set(CMAKE_FIND_ROOT_PATH "${BRINDEL_MINGW_DEPS}" /usr/${BRINDEL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static archives only: the player gets one file.
set(OPENSSL_ROOT_DIR "${BRINDEL_MINGW_DEPS}")
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_INCLUDE_DIR /usr/${BRINDEL_MINGW_TRIPLE}/include CACHE PATH "")
set(ZLIB_LIBRARY /usr/${BRINDEL_MINGW_TRIPLE}/lib/libz.a CACHE FILEPATH "")
set(CURL_NO_CURL_CMAKE OFF)
set(Boost_NO_BOOST_CMAKE ON)
set(Boost_NO_SYSTEM_PATHS ON)
set(BOOST_INCLUDEDIR "${BRINDEL_MINGW_DEPS}/staging")

# Host pkg-config, reading only the prefix's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "${BRINDEL_MINGW_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Tests are Windows programs: CTest runs them through Wine.
find_program(BRINDEL_WINE NAMES wine wine64)
if(BRINDEL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${BRINDEL_WINE}")
endif()
