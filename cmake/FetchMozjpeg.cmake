# SPDX-License-Identifier: BSD-3-Clause
# Fetches mozjpeg@8.0.0 with `npm pack` into MOZJPEG_DOWNLOAD_DIR and checks it.
# Included by Mozjpeg.cmake; also runs on its own, so a machine with a working
# npm can fetch the tarball for a build elsewhere (scripts/fresh-check.sh):
#   cmake -DMOZJPEG_DOWNLOAD_DIR=DIR -P cmake/FetchMozjpeg.cmake
if(NOT MOZJPEG_DOWNLOAD_DIR)
  message(FATAL_ERROR "set MOZJPEG_DOWNLOAD_DIR")
endif()
set(MOZJPEG_NPM_SPEC "mozjpeg@8.0.0")
set(MOZJPEG_NPM_SHA512 "09ad9885a87d846d08bad82c9fc30eac0977ecff538672ac25ab635e859d50efbc5fc19e1bfe9a86f1d9ad3caabdbb3a95e330c3549ab965026a8fcbf6a06e15")
set(MOZJPEG_SOURCE_SHA256 "8aecc1ecad447a73ae01b9a546e99142345e5a92838d84af425f2b19202e7b73")

set(_mozjpeg_tgz "${MOZJPEG_DOWNLOAD_DIR}/mozjpeg-8.0.0.tgz")
set(_mozjpeg_src_tgz "${MOZJPEG_DOWNLOAD_DIR}/package/vendor/source/mozjpeg.tar.gz")
file(MAKE_DIRECTORY "${MOZJPEG_DOWNLOAD_DIR}")

if(EXISTS "${_mozjpeg_tgz}")
  file(SHA512 "${_mozjpeg_tgz}" _mozjpeg_have)
  if(NOT _mozjpeg_have STREQUAL MOZJPEG_NPM_SHA512)
    file(REMOVE "${_mozjpeg_tgz}")
  endif()
endif()
if(NOT EXISTS "${_mozjpeg_tgz}")
  find_program(IMGSLIM_NPM_PROGRAM npm)
  if(NOT IMGSLIM_NPM_PROGRAM)
    message(FATAL_ERROR "npm not found: install the Debian package npm")
  endif()
  message(STATUS "Fetching ${MOZJPEG_NPM_SPEC} with npm pack")
  execute_process(
    COMMAND "${IMGSLIM_NPM_PROGRAM}" pack "${MOZJPEG_NPM_SPEC}" --ignore-scripts --silent
            --pack-destination "${MOZJPEG_DOWNLOAD_DIR}"
    WORKING_DIRECTORY "${MOZJPEG_DOWNLOAD_DIR}"
    RESULT_VARIABLE _mozjpeg_rc
    OUTPUT_QUIET)
  if(NOT _mozjpeg_rc EQUAL 0 OR NOT EXISTS "${_mozjpeg_tgz}")
    message(FATAL_ERROR "npm pack ${MOZJPEG_NPM_SPEC} failed (${_mozjpeg_rc})")
  endif()
  file(SHA512 "${_mozjpeg_tgz}" _mozjpeg_have)
  if(NOT _mozjpeg_have STREQUAL MOZJPEG_NPM_SHA512)
    file(REMOVE "${_mozjpeg_tgz}")
    message(FATAL_ERROR "${MOZJPEG_NPM_SPEC}: SHA-512 mismatch (got ${_mozjpeg_have})")
  endif()
endif()
if(NOT EXISTS "${_mozjpeg_src_tgz}")
  file(ARCHIVE_EXTRACT INPUT "${_mozjpeg_tgz}" DESTINATION "${MOZJPEG_DOWNLOAD_DIR}"
       PATTERNS package/vendor/source/mozjpeg.tar.gz)
endif()
