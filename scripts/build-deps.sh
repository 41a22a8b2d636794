#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Fetches the codec libraries Debian 12 has no binary packages of (aom 3.12,
# libjxl 0.11 with jpegli, highway, libheif 1.19, libdeflate 1.23) as Debian
# source packages and builds them static into PREFIX. libdeflate gets two
# stronger levels for image rows (vendor/patches/libdeflate-strong-levels.patch).
# cmake/CodecDeps.cmake runs it once per cache key, so every build tree of a
# machine shares one build.
#
#   build-deps.sh DOWNLOADS PREFIX [JOBS]
#
# DOWNLOADS keeps the verified orig tarballs between keys. The archive comes
# from this machine's own apt sources: its Debian 12 entry gives the URI, and
# a private apt configuration adds deb-src lines for the suites named below,
# leaving the machine's apt state alone.
set -euo pipefail
downloads=$1
prefix=$2
jobs=${3:-4}
here=$(cd "$(dirname "$0")" && pwd)

# source package, version, suite, orig tarball (any compression), its SHA-256.
packages=(
  "aom 3.12.1-1+deb13u1 trixie aom_3.12.1.orig.tar 40c929a41b2a59c24319a699c358351422829b3ae646de31b18cbabed0191962"
  "jpeg-xl 0.11.2-0.1~deb13u3 trixie jpeg-xl_0.11.2.orig.tar ab38928f7f6248e2a98cc184956021acb927b16a0dee71b4d260dc040a4320ea"
  "highway 1.2.0-2 trixie highway_1.2.0.orig.tar 7e0be78b8318e8bdbf6fa545d2ecb4c90f947df03f7aadc42c1967f019e63343"
  "libheif 1.19.7-1~bpo12+1 bookworm-backports libheif_1.19.7.orig.tar 161c042d2102665fcee3ded851c78a0eb5f2d4bfe39fba48ba6e588fd6e964f3"
  "libjpeg-turbo 1:2.1.5-2 bookworm libjpeg-turbo_2.1.5.orig.tar 254f3642b04e309fee775123133c6464181addc150499561020312ec61c1bf7c"
  "libdeflate 1.23-2 trixie libdeflate_1.23.orig.tar 1ab18349b9fb0ce8a0ca4116bded725be7dcbfa709e19f6f983d99df1fb8b25f"
)

die() { echo "build-deps: $*" >&2; exit 1; }
have() { [ -f "$1" ] && [ "$(sha256sum "$1" | cut -d' ' -f1)" = "$2" ]; }

mkdir -p "$downloads" "$(dirname "$prefix")"
work=$(mktemp -d "${prefix%/}.work.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Archive URIs of the machine's Debian 12 entries.
archive_uris() {
  python3 "$here/apt-entries.py" | awk '$3 == "bookworm" && !seen[$2]++ { print $2 }'
}

fetch() {
  local missing=()
  for p in "${packages[@]}"; do
    read -r _ _ _ tarball sha <<<"$p"
    have "$downloads/$tarball" "$sha" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  command -v apt-get >/dev/null && command -v python3 >/dev/null || die "apt-get and python3 are needed to fetch sources"
  local uris apt=() suites
  uris=$(archive_uris)
  [ -n "$uris" ] || die "no Debian 12 (bookworm) archive in this machine's apt sources"
  mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/apt/parts" "$work/fetch"
  suites=$(for p in "${missing[@]}"; do read -r _ _ s _ <<<"$p"; echo "$s"; done | sort -u)
  while read -r uri; do
    for s in $suites; do echo "deb-src $uri $s main"; done
  done <<<"$uris" >"$work/apt/sources.list"
  apt=(-o Dir::Etc::SourceList="$work/apt/sources.list" -o Dir::Etc::SourceParts="$work/apt/parts"
       -o Dir::State::Lists="$work/apt/lists" -o Dir::Cache="$work/apt/cache"
       -o Dir::State::Status=/var/lib/dpkg/status -o Debug::NoLocking=true -o APT::Sandbox::User="$(id -un)")
  echo "build-deps: reading source indexes for:" $suites
  apt-get "${apt[@]}" -qq update || die "apt-get update of the deb-src entries failed"
  for p in "${missing[@]}"; do
    read -r name version _ tarball sha <<<"$p"
    # A .dsc or .debian.tar.xz may answer 404 while the orig tarball arrives;
    # the tarball's hash is what counts.
    (cd "$work/fetch" && apt-get "${apt[@]}" -qq source --download-only "$name=$version" >/dev/null 2>&1) || true
    local got=
    for f in "$work/fetch/$tarball".*; do have "$f" "$sha" && got=$f; done
    [ -n "$got" ] || die "$name $version: no $tarball.* with SHA-256 $sha"
    mv "$got" "$downloads/$tarball"
  done
}

unpack() { # tarball dir
  mkdir -p "$work/$2"
  tar -xf "$downloads/$1" -C "$work/$2" --strip-components=1
}

fetch

common=(-G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix"
        -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DBUILD_SHARED_LIBS=OFF
        -DBUILD_TESTING=OFF -DCMAKE_PREFIX_PATH="$prefix" -Wno-dev)
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
build() { # name source-dir cmake-args...
  local name=$1 src=$2 t=$SECONDS
  shift 2
  echo "build-deps: building $name"
  cmake -S "$src" -B "$work/$name-build" "${common[@]}" "$@" >"$work/$name.log" 2>&1 &&
    cmake --build "$work/$name-build" -j"$jobs" >>"$work/$name.log" 2>&1 &&
    cmake --install "$work/$name-build" >>"$work/$name.log" 2>&1 ||
    { tail -40 "$work/$name.log" >&2; die "$name failed"; }
  echo "build-deps: $name built in $((SECONDS - t)) s"
}

rm -rf "$prefix"
mkdir -p "$prefix"

unpack libdeflate_1.23.orig.tar libdeflate
patch -d "$work/libdeflate" -p1 --quiet <"$here/../vendor/patches/libdeflate-strong-levels.patch" ||
  die "libdeflate: the patch does not apply"
build libdeflate "$work/libdeflate" -DLIBDEFLATE_BUILD_SHARED_LIB=OFF -DLIBDEFLATE_BUILD_GZIP=OFF \
  -DLIBDEFLATE_BUILD_TESTS=OFF

unpack aom_3.12.1.orig.tar aom
build aom "$work/aom" -DENABLE_DOCS=OFF -DENABLE_EXAMPLES=OFF -DENABLE_TESTS=OFF -DENABLE_TESTDATA=OFF \
  -DENABLE_TOOLS=OFF -DCONFIG_AV1_DECODER=0 -DENABLE_NASM=ON

unpack highway_1.2.0.orig.tar highway
build highway "$work/highway" -DHWY_ENABLE_TESTS=OFF -DHWY_ENABLE_EXAMPLES=OFF -DHWY_ENABLE_CONTRIB=OFF

unpack jpeg-xl_0.11.2.orig.tar jpeg-xl
# jpegli builds against libjpeg-turbo's public headers, taken from its source.
unpack libjpeg-turbo_2.1.5.orig.tar jpeg-xl/third_party/libjpeg-turbo
build libjxl "$work/jpeg-xl" -DJPEGXL_FORCE_SYSTEM_HWY=ON -DJPEGXL_FORCE_SYSTEM_BROTLI=ON \
  -DJPEGXL_FORCE_SYSTEM_LCMS2=ON -DJPEGXL_ENABLE_TOOLS=OFF -DJPEGXL_ENABLE_DOXYGEN=OFF \
  -DJPEGXL_ENABLE_MANPAGES=OFF -DJPEGXL_ENABLE_BENCHMARK=OFF -DJPEGXL_ENABLE_EXAMPLES=OFF \
  -DJPEGXL_ENABLE_JNI=OFF -DJPEGXL_ENABLE_SJPEG=OFF -DJPEGXL_ENABLE_OPENEXR=OFF \
  -DJPEGXL_ENABLE_SKCMS=OFF -DJPEGXL_ENABLE_PLUGINS=OFF -DJPEGXL_ENABLE_VIEWERS=OFF \
  -DJPEGXL_ENABLE_DEVTOOLS=OFF -DJPEGXL_ENABLE_JPEGLI=ON -DJPEGXL_ENABLE_JPEGLI_LIBJPEG=OFF \
  -DJPEGXL_INSTALL_JPEGLI_LIBJPEG=OFF -DJPEGXL_STATIC=OFF -DJPEGXL_BUNDLE_LIBPNG=OFF \
  -DJPEGXL_ENABLE_TRANSCODE_JPEG=ON -DJPEGXL_ENABLE_BOXES=ON
# jpegli is left out of libjxl's default build and install: its static
# library, and its headers in the source tree's layout beside the libjpeg
# headers it was built with, go under include/jpegli, apart from mozjpeg's.
cmake --build "$work/libjxl-build" -j"$jobs" --target jpegli-static >>"$work/libjxl.log" 2>&1 ||
  { tail -40 "$work/libjxl.log" >&2; die "jpegli failed"; }
cp "$work/libjxl-build/lib/libjpegli-static.a" "$prefix/lib/libjpegli.a"
mkdir -p "$prefix/include/jpegli/lib/jpegli" "$prefix/include/jpegli/lib/jxl/base"
cp "$work/jpeg-xl/lib/jpegli/"{common,encode,types}.h "$prefix/include/jpegli/lib/jpegli/"
cp "$work/jpeg-xl/lib/jxl/base/include_jpeglib.h" "$prefix/include/jpegli/lib/jxl/base/"
cp "$work/libjxl-build/lib/include/jpegli/"{jconfig,jmorecfg,jpeglib}.h "$prefix/include/jpegli/"

unpack libheif_1.19.7.orig.tar libheif
build libheif "$work/libheif" -DWITH_AOM_ENCODER=ON -DWITH_AOM_DECODER=OFF -DWITH_DAV1D=ON \
  -DWITH_LIBDE265=ON -DWITH_X265=OFF -DWITH_KVAZAAR=OFF -DWITH_RAV1E=OFF -DWITH_SvtEnc=OFF \
  -DWITH_JPEG_ENCODER=OFF -DWITH_JPEG_DECODER=OFF -DWITH_OpenJPEG_ENCODER=OFF -DWITH_OpenJPEG_DECODER=OFF \
  -DWITH_OPENJPH_ENCODER=OFF -DWITH_FFMPEG_DECODER=OFF -DWITH_UNCOMPRESSED_CODEC=OFF \
  -DWITH_LIBSHARPYUV=OFF -DWITH_GDK_PIXBUF=OFF -DWITH_EXAMPLES=OFF -DWITH_EXAMPLE_HEIF_VIEW=OFF \
  -DENABLE_PLUGIN_LOADING=OFF -DBUILD_DOCUMENTATION=OFF -DWITH_FUZZERS=OFF \
  -DAOM_INCLUDE_DIR="$prefix/include" -DAOM_LIBRARY="$prefix/lib/libaom.a"

touch "$prefix/.complete"
echo "build-deps: done in $SECONDS s"
