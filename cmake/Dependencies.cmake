# SPDX-License-Identifier: BSD-3-Clause
# Every dependency is looked for quietly; a missing one stops the configure step
# with the name of the Debian package that provides it.
find_package(PkgConfig QUIET)
if(NOT PkgConfig_FOUND)
  message(FATAL_ERROR "pkg-config not found: install the Debian package pkg-config")
endif()

function(imgslim_require_pkg target module package)
  pkg_check_modules(${target} QUIET IMPORTED_TARGET GLOBAL ${module})
  if(NOT ${target}_FOUND)
    message(FATAL_ERROR "${module} not found: install the Debian package ${package}")
  endif()
endfunction()

imgslim_require_pkg(SPNG spng libspng-dev)
imgslim_require_pkg(WEBP libwebp libwebp-dev)
imgslim_require_pkg(WEBPMUX libwebpmux libwebp-dev)
# Animated WebP input.
imgslim_require_pkg(WEBPDEMUX libwebpdemux libwebp-dev)
imgslim_require_pkg(LCMS2 lcms2 liblcms2-dev)
imgslim_require_pkg(UUID uuid uuid-dev)
imgslim_require_pkg(UTF8PROC libutf8proc libutf8proc-dev)
imgslim_require_pkg(ZLIB zlib zlib1g-dev)
# Lanczos resampling; it brings libavutil, and no libjpeg.
imgslim_require_pkg(SWSCALE libswscale libswscale-dev)
# JPEG XL, and AVIF through libheif (AV1 by libaom, decoding by dav1d),
# built from Debian's sources: Debian's libavif links libyuv, which loads
# libjpeg62-turbo, a second libjpeg beside mozjpeg.
include(CodecDeps)
imgslim_require_pkg(GIF libgif libgif-dev)
include(StaticTiff)
imgslim_static_tiff()
# Debian's zopfli has no pkg-config module.
find_path(IMGSLIM_ZOPFLI_INCLUDE_DIR zopfli/zopfli.h)
find_library(IMGSLIM_ZOPFLI_LIBRARY zopfli)
if(NOT IMGSLIM_ZOPFLI_INCLUDE_DIR OR NOT IMGSLIM_ZOPFLI_LIBRARY)
  message(FATAL_ERROR "zopfli not found: install the Debian package libzopfli-dev")
endif()
add_library(imgslim_zopfli INTERFACE)
target_include_directories(imgslim_zopfli INTERFACE ${IMGSLIM_ZOPFLI_INCLUDE_DIR})
target_link_libraries(imgslim_zopfli INTERFACE ${IMGSLIM_ZOPFLI_LIBRARY})

if(PROJECT_IS_TOP_LEVEL)
  find_package(CLI11 CONFIG QUIET)
  if(NOT CLI11_FOUND)
    message(FATAL_ERROR "CLI11 not found: install the Debian package libcli11-dev")
  endif()
endif()

foreach(tool nasm make)
  find_program(IMGSLIM_${tool}_PROGRAM ${tool})
  if(NOT IMGSLIM_${tool}_PROGRAM)
    message(FATAL_ERROR "${tool} not found: install the Debian package ${tool}")
  endif()
endforeach()

# pngquant is only needed when images are compressed, but the tests run it.
find_program(IMGSLIM_PNGQUANT_PROGRAM pngquant)
if(NOT IMGSLIM_PNGQUANT_PROGRAM)
  if(PROJECT_IS_TOP_LEVEL AND BUILD_TESTING)
    message(FATAL_ERROR "pngquant not found: install the Debian package pngquant")
  else()
    message(WARNING "pngquant not found: install the Debian package pngquant to compress PNG files")
  endif()
endif()
