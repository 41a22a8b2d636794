#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Fails when any program given would load a shared libjpeg, libyuv or
# libdeflate: the static mozjpeg must be the only libjpeg in the process,
# libyuv brings libjpeg62-turbo along, and the static libdeflate (with its
# added level) must be the only libdeflate. ldd lists every library the
# loader maps at start, the dependencies of dependencies included.
#
#   link_check.sh PROGRAM...
set -uo pipefail
status=0
for program in "$@"; do
  if ! deps=$(ldd "$program" 2>&1); then
    echo "link check: ldd $program: $deps"
    status=1
    continue
  fi
  while read -r name _ path _; do
    echo "link check: $program loads $name ($path)"
    status=1
  done < <(grep -E '^[[:space:]]*lib(jpeg|yuv|deflate)\.so' <<<"$deps")
done
exit "$status"
