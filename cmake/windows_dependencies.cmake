# Dependencies of the Windows build (MinGW-w64 cross build, see mingw-w64-x86_64.cmake).
#
# Debian has no MinGW build of libpng, libjpeg, giflib, curl, OpenSSL, ICU or FFmpeg. The code
# that needs them has Windows counterparts in src/platform (WIC, WinHTTP, BCrypt,
# LCMapStringEx); Ed25519 comes from libgcrypt, which Debian does build for MinGW.
#
# Header-only libraries (Asio, nlohmann-json, CLI11) and FFmpeg's headers (the libraries are
# loaded at run time, see src/media/ffmpeg_api.cpp) are the build machine's: they are the same
# on every system. Only those directories are linked into one include directory, so that no
# other Linux header can be picked up in place of a MinGW one.
set(VELMORA_HOST_INCLUDE ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${VELMORA_HOST_INCLUDE})
set(_velmora_host_headers
  /usr/include/asio /usr/include/asio.hpp /usr/include/nlohmann /usr/include/CLI)
foreach(lib libavcodec libavformat libavutil libswscale libswresample)
  file(GLOB _found /usr/include/${lib} /usr/include/*-linux-gnu/${lib})
  list(APPEND _found /usr/include/${lib})  # named in the message when none is there
  list(GET _found 0 _found)
  list(APPEND _velmora_host_headers ${_found})
endforeach()
foreach(header ${_velmora_host_headers})
  if(NOT EXISTS ${header})
    message(FATAL_ERROR "${header} is missing: install libasio-dev, nlohmann-json3-dev, libcli11-dev "
                        "and FFmpeg's -dev packages on the build machine (scripts/build-windows does)")
  endif()
  get_filename_component(name ${header} NAME)
  file(CREATE_LINK ${header} ${VELMORA_HOST_INCLUDE}/${name} SYMBOLIC)
endforeach()
include_directories(SYSTEM ${VELMORA_HOST_INCLUDE})

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
add_library(CLI11::CLI11 INTERFACE IMPORTED)
set(FFMPEG_INCLUDE_DIRS ${VELMORA_HOST_INCLUDE})
set(FFMPEG_CFLAGS_OTHER "")

# Windows 10 APIs (Asio needs a version to pick its socket functions by); no min/max macros.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX)

# libgcrypt for Ed25519, linked against its DLL (shipped beside the exe) so that the LGPL
# library stays replaceable.
find_library(VELMORA_GCRYPT_IMPORT NAMES libgcrypt.dll.a REQUIRED)
find_library(VELMORA_GPG_ERROR_IMPORT NAMES libgpg-error.dll.a REQUIRED)
find_path(VELMORA_GCRYPT_INCLUDE gcrypt.h REQUIRED)
add_library(velmora_gcrypt INTERFACE)
target_include_directories(velmora_gcrypt INTERFACE ${VELMORA_GCRYPT_INCLUDE})
target_link_libraries(velmora_gcrypt INTERFACE ${VELMORA_GCRYPT_IMPORT} ${VELMORA_GPG_ERROR_IMPORT})
find_file(VELMORA_GCRYPT_DLL libgcrypt-20.dll PATH_SUFFIXES bin REQUIRED)
find_file(VELMORA_GPG_ERROR_DLL libgpg-error-0.dll PATH_SUFFIXES bin REQUIRED)
set(VELMORA_RUNTIME_DLLS ${VELMORA_GCRYPT_DLL} ${VELMORA_GPG_ERROR_DLL})
