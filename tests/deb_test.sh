#!/usr/bin/env bash
# Makes the Debian packages from a build tree into a scratch directory and
# checks their names, file lists and control fields; installs them into a
# private dpkg root, runs the program there and removes them again.
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log" >&2
  fail "cpack failed"
}
version=$("$build/imgslim" --version | sed -n '1s/^imgslim //p')
program=$work/imgslim_${version}_amd64.deb
dev=$work/imgslim-dev_${version}_amd64.deb
[ "$(cd "$work" && LC_ALL=C ls ./*.deb)" = "$(printf './imgslim-dev_%s_amd64.deb\n./imgslim_%s_amd64.deb' "$version" "$version")" ] ||
  fail "packages: $(ls "$work")"

files() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sort; }
[ "$(files "$program")" = "./usr/bin/imgslim
./usr/share/bash-completion/completions/imgslim
./usr/share/man/man1/imgslim.1.gz" ] || fail "imgslim holds: $(files "$program")"
dev_files=$(files "$dev")
for pattern in '/include/compressor/ImageCompressor\.hpp' '/include/compressor/Version\.hpp' '/libcompressor\.a' \
               '/libcompressor-mozjpeg\.a' '/cmake/compressor/compressorConfig\.cmake' '/pkgconfig/compressor\.pc'; do
  grep -qE "^\./usr.*$pattern\$" <<<"$dev_files" || fail "imgslim-dev lacks $pattern: $dev_files"
done
outside=$(grep -vE '^\./usr/(include|lib)/' <<<"$dev_files" || true)
[ -z "$outside" ] || fail "imgslim-dev installs outside /usr/include and /usr/lib: $outside"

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
[ "$(dpkg-deb -f "$program" Package)" = imgslim ] && [ "$(dpkg-deb -f "$dev" Package)" = imgslim-dev ] ||
  fail "package names"

# Installed into an empty dpkg root, the program runs; removed again, the
# packages leave nothing but dpkg's own records.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
dpkg --root="$root" --force-depends --force-not-root -i "$program" "$dev" >"$work/dpkg.log" 2>&1 ||
  fail "dpkg -i: $(cat "$work/dpkg.log")"
"$root/usr/bin/imgslim" --version | head -1 | grep -qx "imgslim $version" || fail "packaged program"
LC_ALL=C MANWIDTH=80 man -l "$root/usr/share/man/man1/imgslim.1.gz" | grep -q '^NAME' || fail "packaged page"
grep -qx 'prefix=/usr' "$(find "$root/usr" -name compressor.pc)" || fail "compressor.pc does not name /usr"
dpkg --root="$root" --force-not-root -r imgslim imgslim-dev >"$work/dpkg.log" 2>&1 || fail "dpkg -r: $(cat "$work/dpkg.log")"
left=$(cd "$root" && find . -mindepth 1 -not -path ./var -not -path ./var/lib -not -path './var/lib/dpkg*')
[ -z "$left" ] || fail "left after removal: $left"
echo "packages hold what they should"
