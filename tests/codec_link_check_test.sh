#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# codec_link_check.sh itself: Debian's cjxl (libjxl-tools, a benchmark peer)
# loads the shared libjxl and libhwy, avifenc (libavif-bin) the shared
# libaom, and neither holds a copy of its own; a missing program is an error.
set -euo pipefail
check=$(dirname "$0")/codec_link_check.sh
fail() { echo "$*" >&2; exit 1; }

rc=0
out=$("$check" /usr/bin/cjxl) || rc=$?
[ "$rc" = 1 ] || fail "cjxl: exit $rc, output: $out"
grep -qx 'link check: /usr/bin/cjxl loads libjxl\.so\.[0-9.]* (/.*/libjxl\.so\.[0-9.]*)' <<<"$out" || fail "no libjxl line: $out"
grep -qx 'link check: /usr/bin/cjxl loads libhwy\.so\.[0-9]* (/.*/libhwy\.so\.[0-9]*)' <<<"$out" || fail "no libhwy line: $out"
grep -qx 'link check: /usr/bin/cjxl does not hold JxlEncoderCreate' <<<"$out" || fail "no symbol line: $out"

rc=0
out=$("$check" /usr/bin/avifenc) || rc=$?
[ "$rc" = 1 ] && grep -qx 'link check: /usr/bin/avifenc loads libaom\.so\.3 (/.*/libaom\.so\.3)' <<<"$out" ||
  fail "avifenc: exit $rc, output: $out"

rc=0
out=$("$check" --no-shared /usr/bin/cjxl) || rc=$?
[ "$rc" = 1 ] && ! grep -q 'does not hold' <<<"$out" || fail "--no-shared: exit $rc, output: $out"

rc=0
out=$("$check" /nonexistent/program) || rc=$?
[ "$rc" = 1 ] && grep -q '^link check: ldd /nonexistent/program: ' <<<"$out" || fail "missing program: exit $rc, $out"
echo "codec link check sees shared and missing copies"
