#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Builds the Debian packages imgslim and imgslim-dev: a Release build for the
# prefix /usr in build-deb/ (or $BUILD_DIR), then cpack. Prints the paths of
# the .deb files on standard output, one a line; everything else goes to
# standard error. Further arguments go to the configure step.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Absolute, so that the printed paths work as arguments to apt-get install.
build=$(realpath -m "${BUILD_DIR:-$root/build-deb}")
"$root/scripts/install-deps.sh" >&2
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DBUILD_TESTING=OFF "$@" >&2
cmake --build "$build" -j"$(nproc)" >&2
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB) >&2
for deb in "$build"/*.deb; do
  printf '%s\n' "$deb"
done
