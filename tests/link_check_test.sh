#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# link_check.sh itself: Debian's avifenc (libavif-bin, a benchmark peer) loads
# libjpeg62-turbo directly and through libyuv, and a missing program is an
# error, not a pass.
set -euo pipefail
check=$(dirname "$0")/link_check.sh
fail() { echo "$*" >&2; exit 1; }

rc=0
out=$("$check" /usr/bin/avifenc) || rc=$?
[ "$rc" = 1 ] || fail "avifenc: exit $rc, output: $out"
grep -qx 'link check: /usr/bin/avifenc loads libjpeg\.so\.62 (/.*/libjpeg\.so\.62)' <<<"$out" || fail "no libjpeg line: $out"
grep -qx 'link check: /usr/bin/avifenc loads libyuv\.so\.0 (/.*/libyuv\.so\.0)' <<<"$out" || fail "no libyuv line: $out"

rc=0
out=$("$check" /nonexistent/program) || rc=$?
[ "$rc" = 1 ] && grep -q '^link check: ldd /nonexistent/program: ' <<<"$out" || fail "missing program: exit $rc, $out"
echo "link check sees libjpeg and libyuv"
