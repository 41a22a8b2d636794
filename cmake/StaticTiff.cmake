# SPDX-License-Identifier: BSD-3-Clause
# libtiff from Debian's static archive, as the target imgslim_tiff: the
# shared libtiff loads libjpeg62-turbo beside mozjpeg. The archive's JPEG
# calls resolve to mozjpeg (mozjpeg_static, linked after it) and its deflate
# calls to the static libdeflate; the libraries of its other codecs are
# Debian's shared ones. Used by the build and by the installed package's
# configuration.
function(imgslim_static_tiff)
  if(TARGET imgslim_tiff)
    return()
  endif()
  pkg_check_modules(TIFF QUIET libtiff-4)
  find_library(IMGSLIM_TIFF_ARCHIVE NAMES libtiff.a HINTS ${TIFF_LIBDIR} NO_DEFAULT_PATH)
  if(NOT TIFF_FOUND OR NOT IMGSLIM_TIFF_ARCHIVE)
    message(FATAL_ERROR "libtiff-4 (static) not found: install the Debian package libtiff-dev")
  endif()
  set(_libs ${TIFF_STATIC_LIBRARIES})
  list(REMOVE_ITEM _libs tiff jpeg deflate)
  list(REMOVE_DUPLICATES _libs)
  add_library(imgslim_tiff INTERFACE IMPORTED GLOBAL)
  set_target_properties(imgslim_tiff PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${TIFF_INCLUDE_DIRS}"
    INTERFACE_LINK_LIBRARIES "${IMGSLIM_TIFF_ARCHIVE};mozjpeg_static;imgslim_dep_deflate;${_libs}")
  # For the pkg-config file: the same archive and libraries.
  list(TRANSFORM _libs PREPEND "-l")
  list(JOIN _libs " " _libs)
  set(IMGSLIM_TIFF_PC_LIBS "-l:libtiff.a -lcompressor-deflate ${_libs}" PARENT_SCOPE)
endfunction()
