#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Installs what is needed, builds, and compresses the sample images into build/samples.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
out="${BUILD_DIR:-$root/build}/samples"
rm -rf "$out"
"${BUILD_DIR:-$root/build}/imgslim" "$root/samples" -o "$out"
ls -l "$root/samples" "$out"
