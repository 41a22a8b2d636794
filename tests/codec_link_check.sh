#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Fails unless each program given holds exactly one libaom and one libjxl:
# the static copies built from Debian's sources (cmake/CodecDeps.cmake) are
# linked in, and no shared libaom, libjxl, libhwy or libheif is loaded
# beside them. ldd lists every library the loader maps at start, the
# dependencies of dependencies included; nm shows the copy in the program.
#
#   codec_link_check.sh [--no-shared] PROGRAM...
#
# --no-shared checks only the loaded libraries: for programs that need not
# use every codec.
set -uo pipefail
status=0
copies=true
if [ "${1:-}" = --no-shared ]; then
  copies=false
  shift
fi
for program in "$@"; do
  if ! deps=$(ldd "$program" 2>&1); then
    echo "link check: ldd $program: $deps"
    status=1
    continue
  fi
  while read -r name _ path _; do
    echo "link check: $program loads $name ($path)"
    status=1
  done < <(grep -E '^[[:space:]]*lib(aom|jxl|jxl_threads|jxl_cms|hwy|heif)\.so' <<<"$deps")
  $copies || continue
  defined=$(nm --defined-only "$program" 2>/dev/null)
  for symbol in aom_codec_enc_init_ver JxlEncoderCreate JxlDecoderCreate heif_context_alloc; do
    grep -qE " T $symbol\$" <<<"$defined" || { echo "link check: $program does not hold $symbol"; status=1; }
  done
done
exit "$status"
