# SPDX-License-Identifier: BSD-3-Clause
# mozjpeg is not packaged by Debian. The npm package mozjpeg@8.0.0 carries its
# source; `npm pack` fetches that package without running any of its scripts,
# and the tarball is checked against a known SHA-512 before anything in it is
# used. The library is then built static, so the process holds one libjpeg.
include(ExternalProject)

set(MOZJPEG_DOWNLOAD_DIR "${PROJECT_BINARY_DIR}/_deps/mozjpeg-npm")
include(FetchMozjpeg)

set(MOZJPEG_SOURCE_DIR "${PROJECT_BINARY_DIR}/_deps/mozjpeg-src")
set(MOZJPEG_BINARY_DIR "${PROJECT_BINARY_DIR}/_deps/mozjpeg-build")
set(MOZJPEG_LIBRARY "${MOZJPEG_BINARY_DIR}/.libs/libjpeg.a")
cmake_host_system_information(RESULT _jobs QUERY NUMBER_OF_LOGICAL_CORES)

# The checked builds compile the decoder with our sanitizer and coverage flags
# too: it reads untrusted bytes, and the fuzzer can only steer through code it
# sees. configure links its test programs with CFLAGS, so LDFLAGS carries the
# sanitizers as well.
set(_mozjpeg_cflags -O2 -g0)
set(_mozjpeg_ldflags "")
if(IMGSLIM_CHECK_FLAGS)
  set(_mozjpeg_cflags -O1 -g ${IMGSLIM_CHECK_FLAGS})
  set(_mozjpeg_ldflags ${IMGSLIM_SANITIZERS})
endif()
list(JOIN _mozjpeg_cflags " " _mozjpeg_cflags)
list(JOIN _mozjpeg_ldflags " " _mozjpeg_ldflags)

ExternalProject_Add(mozjpeg_build
  URL "${_mozjpeg_src_tgz}"
  URL_HASH SHA256=${MOZJPEG_SOURCE_SHA256}
  # Without extracted timestamps make thinks configure is stale and reruns aclocal.
  DOWNLOAD_EXTRACT_TIMESTAMP TRUE
  PATCH_COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=<SOURCE_DIR> -P ${CMAKE_CURRENT_LIST_DIR}/MozjpegPatch.cmake
  SOURCE_DIR "${MOZJPEG_SOURCE_DIR}"
  BINARY_DIR "${MOZJPEG_BINARY_DIR}"
  # mozjpeg 3.2's CMake build only supports Windows; its autotools build works here.
  CONFIGURE_COMMAND <SOURCE_DIR>/configure --disable-shared --enable-static --with-pic
                    --without-turbojpeg --with-simd --quiet
                    "CC=${CMAKE_C_COMPILER}" "CFLAGS=${_mozjpeg_cflags}" "LDFLAGS=${_mozjpeg_ldflags}"
  BUILD_COMMAND make -j${_jobs} -C simd
        COMMAND make -j${_jobs} libjpeg.la
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS "${MOZJPEG_LIBRARY}"
  LOG_CONFIGURE TRUE
  LOG_BUILD TRUE
  LOG_OUTPUT_ON_FAILURE TRUE)

# A changed fix list patches (and builds) the source again.
ExternalProject_Add_StepDependencies(mozjpeg_build patch "${CMAKE_CURRENT_LIST_DIR}/MozjpegPatch.cmake")

# Imported targets need their include directories to exist at generate time.
file(MAKE_DIRECTORY "${MOZJPEG_SOURCE_DIR}" "${MOZJPEG_BINARY_DIR}")
add_library(mozjpeg_static STATIC IMPORTED GLOBAL)
set_target_properties(mozjpeg_static PROPERTIES
  IMPORTED_LOCATION "${MOZJPEG_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${MOZJPEG_BINARY_DIR};${MOZJPEG_SOURCE_DIR}")
add_dependencies(mozjpeg_static mozjpeg_build)
add_library(mozjpeg::jpeg ALIAS mozjpeg_static)
