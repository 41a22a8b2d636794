#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Makes the Debian packages from a build tree into a scratch directory and
# checks their names, file lists, control fields, copyright and changelog (and
# lintian's verdict, where lintian is installed); installs them into a private
# dpkg root, runs the program there and removes them again.
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log" >&2
  fail "cpack failed"
}
release=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_RELEASE "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
upstream=$("$build/imgslim" --version | sed -n '1s/^imgslim //p')
version=$upstream-$release
program=$work/imgslim_${version}_amd64.deb
dev=$work/imgslim-dev_${version}_amd64.deb
[ "$(cd "$work" && LC_ALL=C ls ./*.deb)" = "$(printf './imgslim-dev_%s_amd64.deb\n./imgslim_%s_amd64.deb' "$version" "$version")" ] ||
  fail "packages: $(ls "$work")"

files() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sort; }
[ "$(files "$program")" = "./usr/bin/imgslim
./usr/share/bash-completion/completions/imgslim
./usr/share/doc/imgslim/changelog.Debian.gz
./usr/share/doc/imgslim/copyright
./usr/share/lintian/overrides/imgslim
./usr/share/man/man1/imgslim.1.gz" ] || fail "imgslim holds: $(files "$program")"
dev_files=$(files "$dev")
for pattern in '/include/compressor/ImageCompressor\.hpp' '/include/compressor/Version\.hpp' '/libcompressor\.a' \
               '/libcompressor-mozjpeg\.a' '/libcompressor-aom\.a' '/libcompressor-jxl\.a' '/libcompressor-jxl_cms\.a' \
               '/libcompressor-jxl_threads\.a' '/libcompressor-hwy\.a' '/libcompressor-heif\.a' \
               '/cmake/compressor/compressorConfig\.cmake' '/pkgconfig/compressor\.pc' \
               '/share/doc/imgslim-dev/copyright' '/share/doc/imgslim-dev/changelog\.Debian\.gz'; do
  grep -qE "^\./usr.*$pattern\$" <<<"$dev_files" || fail "imgslim-dev lacks $pattern: $dev_files"
done
outside=$(grep -vE '^\./usr/(include|lib|share/doc/imgslim-dev)/' <<<"$dev_files" || true)
[ -z "$outside" ] || fail "imgslim-dev installs outside /usr/include, /usr/lib and its doc folder: $outside"

# Each package's copyright and changelog, as Debian lays them out.
member() { dpkg-deb --fsys-tarfile "$1" | tar -xO "./usr/share/doc/$2"; }
copyright=$work/copyright
member "$program" imgslim/copyright >"$copyright"
member "$dev" imgslim-dev/copyright | cmp -s - "$copyright" || fail "the packages' copyright files differ"
[ "$(head -1 "$copyright")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
  fail "copyright is not machine-readable: $(head -1 "$copyright")"
grep -qx 'This software is based in part on the work of the Independent JPEG Group\.' <(sed 's/^ //' "$copyright") ||
  fail "copyright lacks the IJG acknowledgement"
# The text of the Nth "License: NAME" field, without the field's indent.
licence() {
  awk -v name="$1" -v nth="${2:-1}" '
    /^License: / { on = ($2 == name && ++seen == nth); next }
    on && /^ / { line = substr($0, 2); print (line == "." ? "" : line); next }
    { on = 0 }' "$copyright"
}
# Each licence is the text its own source gives, word for word.
moz=$build/_deps/mozjpeg-src
same() {  # WHAT EXPECTED-TEXT GOT-TEXT
  [ -n "$2" ] && [ "$2" = "$3" ] || fail "copyright: $1 differs from its source: $(diff <(echo "$2") <(echo "$3") | head -20)"
}
same "imgslim's licence" "$(sed -n '/^Redistribution/,$p' "$src/LICENSE")" "$(licence BSD-3-Clause 1)"
same "the IJG licence" "$(sed -n '/^In plain English:/,/assumed by the product vendor\.$/p' "$moz/README.ijg")" "$(licence IJG)"
same "the zlib licence" "$(sed -n "/This software is provided 'as-is'/,/This notice may not be removed/p" "$moz/simd/jsimdext.inc" |
                           sed -E 's/^; ?//')" "$(licence Zlib)"
same "libjpeg-turbo's BSD licence" "$(sed -n '/Redistribution and use/,/POSSIBILITY OF SUCH DAMAGE\./p' "$moz/turbojpeg.c" |
                                      sed -E 's/^ \* ?//')" "$(licence BSD-3-Clause 2)"
grep -qx 'Copyright (c) 2026, the imgslim developers' "$src/LICENSE" || fail "LICENSE: copyright line"

changelog=$work/changelog.Debian.gz
member "$program" imgslim/changelog.Debian.gz >"$changelog"
member "$dev" imgslim-dev/changelog.Debian.gz | cmp -s - "$changelog" || fail "the packages' changelogs differ"
# gzip -9n: no name or time in the header, best compression.
[ "$(od -An -tx1 -N10 "$changelog" | tr -d ' \n')" = 1f8b0800000000000203 ] ||
  fail "changelog.Debian.gz is not gzip -9n: $(od -An -tx1 -N10 "$changelog")"
gzip -dc "$changelog" >"$work/changelog"
entry() { dpkg-parsechangelog -l "$work/changelog" -S "$1"; }
[ "$(entry Source)" = imgslim ] && [ "$(entry Version)" = "$version" ] ||
  fail "changelog's latest entry: $(entry Source) $(entry Version), packages: $version"
for deb in "$program" "$dev"; do
  [ "$(entry Maintainer)" = "$(dpkg-deb -f "$deb" Maintainer)" ] ||
    fail "changelog signed by $(entry Maintainer), $deb maintained by $(dpkg-deb -f "$deb" Maintainer)"
done

# Nothing runs at install or removal time, so removing leaves nothing behind.
for deb in "$program" "$dev"; do
  members=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -v '/$' | sort | tr '\n' ' ')
  [ "$members" = "./control ./md5sums " ] || fail "$deb has control members: $members"
done
depends=$(dpkg-deb -f "$program" Depends)
for needed in pngquant 'libc6 (>= ' 'libspng0 (>= ' 'libwebp7 (>= ' 'liblcms2-2 (>= '; do
  grep -qF -- "$needed" <<<"$depends" || fail "Depends lacks $needed: $depends"
done
if grep -q libjpeg <<<"$depends"; then fail "Depends names a libjpeg: $depends"; fi
# aom, libjxl and libheif are built in; their decoders' libraries are Debian's.
if grep -qE 'libaom|libjxl|libheif|libhwy' <<<"$depends"; then fail "Depends names a built-in codec: $depends"; fi
for needed in 'libdav1d6 (>= ' 'libde265-0 (>= '; do
  grep -qF -- "$needed" <<<"$depends" || fail "Depends lacks $needed: $depends"
done
# imgslim-dev depends on the package of each pkg-config module that its
# compressor.pc requires, so a static link against it finds them all.
dev_depends=$(dpkg-deb -f "$dev" Depends)
requires=$(dpkg-deb --fsys-tarfile "$dev" | tar -xO --wildcards '*/pkgconfig/compressor.pc' |
           sed -n 's/^Requires.private://p')
for module in $requires; do
  owner=$(dpkg -S "$(pkg-config --variable=pcfiledir "$module")/$module.pc" | cut -d: -f1)
  grep -qE "(^|, )$owner(,| |\$)" <<<"$dev_depends" || fail "imgslim-dev Depends lacks $owner ($module): $dev_depends"
done
[ "$(dpkg-deb -f "$program" Recommends)" = bash-completion ] || fail "Recommends: $(dpkg-deb -f "$program" Recommends)"
[ "$(dpkg-deb -f "$program" Package)" = imgslim ] && [ "$(dpkg-deb -f "$dev" Package)" = imgslim-dev ] ||
  fail "package names"

# lintian finds no error. The packages of a checked build are not for release.
if command -v lintian >/dev/null && ! grep -qE '^IMGSLIM_(SANITIZE|FUZZ|TSAN):BOOL=ON$' "$build/CMakeCache.txt"; then
  lintian --fail-on error "$program" "$dev" >"$work/lintian.log" 2>&1 || fail "lintian: $(cat "$work/lintian.log")"
fi

# Installed into an empty dpkg root, the program runs; removed again, the
# packages leave nothing but dpkg's own records.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
dpkg --root="$root" --force-depends --force-not-root -i "$program" "$dev" >"$work/dpkg.log" 2>&1 ||
  fail "dpkg -i: $(cat "$work/dpkg.log")"
"$root/usr/bin/imgslim" --version | head -1 | grep -qx "imgslim $upstream" || fail "packaged program"
LC_ALL=C MANWIDTH=80 man -l "$root/usr/share/man/man1/imgslim.1.gz" | grep -q '^NAME' || fail "packaged page"
grep -qx 'prefix=/usr' "$(find "$root/usr" -name compressor.pc)" || fail "compressor.pc does not name /usr"
dpkg --root="$root" --force-not-root -r imgslim imgslim-dev >"$work/dpkg.log" 2>&1 || fail "dpkg -r: $(cat "$work/dpkg.log")"
left=$(cd "$root" && find . -mindepth 1 -not -path ./var -not -path ./var/lib -not -path './var/lib/dpkg*')
[ -z "$left" ] || fail "left after removal: $left"
echo "packages hold what they should"
