# SPDX-License-Identifier: BSD-3-Clause
# aom 3.12, libjxl 0.11 (with jpegli), highway, libheif 1.19 and libdeflate
# 1.23 (patched) are built from Debian's own source packages by
# scripts/build-deps.sh, static, once per machine: the prefix is named by a
# hash of the script (which pins the tarballs) and of the patch, so every
# build tree (plain, sanitizers, fuzz) and every CI step shares it, and a
# changed pin or recipe builds a new one. Debian's shared libaom, libjxl,
# libheif and libdeflate are never linked, so the process holds one copy of
# each (tests/link_check.sh).
#
# IMGSLIM_DEPS_CACHE picks the cache folder; by default /var/cache/imgslim-deps
# where it can be written, else $XDG_CACHE_HOME (or ~/.cache)/imgslim-deps.
set(_deps_script "${PROJECT_SOURCE_DIR}/scripts/build-deps.sh")
set(_deps_patch "${PROJECT_SOURCE_DIR}/vendor/patches/libdeflate-strong-levels.patch")
# An edited script or patch configures again, and so names a new prefix.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_deps_script}" "${_deps_patch}")
file(SHA256 "${_deps_script}" _deps_key)
file(SHA256 "${_deps_patch}" _deps_patch_key)
string(SHA256 _deps_key "${_deps_key}${_deps_patch_key}")
string(SUBSTRING "${_deps_key}" 0 16 _deps_key)

if(NOT IMGSLIM_DEPS_CACHE)
  if(DEFINED ENV{IMGSLIM_DEPS_CACHE})
    set(_deps_root "$ENV{IMGSLIM_DEPS_CACHE}")
  else()
    set(_deps_root /var/cache/imgslim-deps)
    # Not file(MAKE_DIRECTORY): without the right to make it, that would stop
    # the configure step.
    execute_process(COMMAND mkdir -p "${_deps_root}" OUTPUT_QUIET ERROR_QUIET)
    execute_process(COMMAND test -w "${_deps_root}" RESULT_VARIABLE _deps_unwritable)
    if(_deps_unwritable)
      if(DEFINED ENV{XDG_CACHE_HOME})
        set(_deps_root "$ENV{XDG_CACHE_HOME}/imgslim-deps")
      else()
        set(_deps_root "$ENV{HOME}/.cache/imgslim-deps")
      endif()
    endif()
  endif()
  set(IMGSLIM_DEPS_CACHE "${_deps_root}" CACHE PATH "Where the codec libraries built from Debian's sources are kept")
endif()
set(IMGSLIM_DEPS_PREFIX "${IMGSLIM_DEPS_CACHE}/${_deps_key}")

file(MAKE_DIRECTORY "${IMGSLIM_DEPS_CACHE}")
# Build trees configured at the same time wait for one build.
file(LOCK "${IMGSLIM_DEPS_CACHE}/${_deps_key}.lock" TIMEOUT 7200 RESULT_VARIABLE _deps_lock)
if(_deps_lock)
  message(FATAL_ERROR "codec libraries: cannot lock ${IMGSLIM_DEPS_CACHE}/${_deps_key}.lock: ${_deps_lock}")
endif()
if(NOT EXISTS "${IMGSLIM_DEPS_PREFIX}/.complete")
  cmake_host_system_information(RESULT _deps_cores QUERY NUMBER_OF_LOGICAL_CORES)
  if(DEFINED ENV{IMGSLIM_DEPS_JOBS})
    set(_deps_jobs $ENV{IMGSLIM_DEPS_JOBS})
  else()
    set(_deps_jobs ${_deps_cores})
  endif()
  message(STATUS "Building the codec libraries into ${IMGSLIM_DEPS_PREFIX} (once per machine)")
  # Built with the system's default compilers and flags whatever this tree
  # uses: the static C and C++ libraries link into gcc, clang and sanitizer
  # builds alike.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=CC --unset=CXX --unset=CFLAGS --unset=CXXFLAGS --unset=LDFLAGS
            bash "${_deps_script}" "${IMGSLIM_DEPS_CACHE}/downloads" "${IMGSLIM_DEPS_PREFIX}" ${_deps_jobs}
    RESULT_VARIABLE _deps_rc)
  if(NOT _deps_rc EQUAL 0 OR NOT EXISTS "${IMGSLIM_DEPS_PREFIX}/.complete")
    message(FATAL_ERROR "codec libraries: scripts/build-deps.sh failed (${_deps_rc})")
  endif()
endif()
file(LOCK "${IMGSLIM_DEPS_CACHE}/${_deps_key}.lock" RELEASE)

imgslim_require_pkg(DAV1D dav1d libdav1d-dev)
imgslim_require_pkg(DE265 libde265 libde265-dev)
imgslim_require_pkg(BROTLIENC libbrotlienc libbrotli-dev)
imgslim_require_pkg(BROTLIDEC libbrotlidec libbrotli-dev)

set(_deps_lib "${IMGSLIM_DEPS_PREFIX}/lib")
function(imgslim_dep_library name file)
  add_library(imgslim_dep_${name} STATIC IMPORTED GLOBAL)
  set_target_properties(imgslim_dep_${name} PROPERTIES
    IMPORTED_LOCATION "${_deps_lib}/${file}"
    INTERFACE_INCLUDE_DIRECTORIES "${IMGSLIM_DEPS_PREFIX}/include"
    INTERFACE_LINK_LIBRARIES "${ARGN}")
endfunction()
find_package(Threads REQUIRED)
imgslim_dep_library(hwy libhwy.a "")
imgslim_dep_library(deflate libdeflate.a "")
imgslim_dep_library(aom libaom.a "Threads::Threads;m")
imgslim_dep_library(jxl_cms libjxl_cms.a "PkgConfig::LCMS2;imgslim_dep_hwy")
imgslim_dep_library(jxl libjxl.a "imgslim_dep_jxl_cms;imgslim_dep_hwy;PkgConfig::BROTLIENC;PkgConfig::BROTLIDEC;m")
imgslim_dep_library(jxl_threads libjxl_threads.a "Threads::Threads")
# jpegli's headers bring libjpeg-turbo's jpeglib.h: only a source file that
# includes no mozjpeg header may use them.
imgslim_dep_library(jpegli libjpegli.a "imgslim_dep_hwy;Threads::Threads")
set_target_properties(imgslim_dep_jpegli PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${IMGSLIM_DEPS_PREFIX}/include/jpegli")
imgslim_dep_library(heif libheif.a "imgslim_dep_aom;PkgConfig::DAV1D;PkgConfig::DE265;Threads::Threads")
# The libraries are static: their headers must not ask for dllimport-style
# visibility.
set_property(TARGET imgslim_dep_jxl APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS JXL_STATIC_DEFINE JXL_CMS_STATIC_DEFINE
             JXL_THREADS_STATIC_DEFINE)
set_property(TARGET imgslim_dep_heif APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS LIBHEIF_STATIC_BUILD)
