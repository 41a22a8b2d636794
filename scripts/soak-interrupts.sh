#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Stops batch runs of imgslim at random moments and checks what each stop left:
# inputs as they were or replaced by a finished result, no partial files, no
# pngquant left running, every image in the tree decodes, a sane exit status;
# and how long each stop took, from the signal to the program's exit.
#   scripts/soak-interrupts.sh [--runs N] [--bin PATH] [--seed S] [--keep] [--modes LIST]
# LIST: a comma-separated choice of the modes below (default all).
set -u -o pipefail

runs=200
bin=build/imgslim
seed=$$
keep=0
only=
while [ $# -gt 0 ]; do
  case $1 in
    --modes) only=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --bin) bin=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: $0 [--runs N] [--bin PATH] [--seed S] [--keep] [--modes LIST]" >&2; exit 2 ;;
  esac
done
bin=$(realpath "$bin") || exit 2
[ -x "$bin" ] || { echo "soak: no program at $bin" >&2; exit 2; }
for tool in convert python3 pgrep sha256sum; do
  command -v "$tool" >/dev/null || { echo "soak: $tool is needed" >&2; exit 2; }
done
here=$(cd "$(dirname "$0")/.." && pwd)
icc=$here/tests/data/DisplayP3.icc
RANDOM=$seed
root=$(mktemp -d "${TMPDIR:-/tmp}/imgslim-soak.XXXXXX")
[ "$keep" = 1 ] || trap 'rm -rf "$root"' EXIT
# Job control: each run is its own process group, so its signals are not
# ignored as a background job's would be, and its pngquant children can be found.
set -m

# --- fixtures, made once -----------------------------------------------------
fx=$root/fixtures
mkdir -p "$fx/sub/deeper"
mk() { convert "$@" || { echo "soak: convert $* failed" >&2; exit 2; }; }
plain=(-define "png:exclude-chunks=gAMA,cHRM,sRGB,bKGD,tIME,tEXt,zTXt")
mk -size 640x480 gradient:navy-orange "${plain[@]}" "$fx/grad.png"
mk -size 800x600 -seed 1 plasma: -blur 0x3 -colors 200 "PNG24:$fx/plasma-gama.png"  # ImageMagick writes gAMA and cHRM
mk -size 500x400 -seed 2 plasma: -blur 0x3 -colors 200 "${plain[@]}" -profile "$icc" "PNG24:$fx/plasma-iccp.png"
mk -size 256x256 xc: +noise Random "${plain[@]}" "$fx/noise.png"  # pngquant declines it
mk -size 400x300 -seed 3 plasma: -colors 64 "PNG8:$fx/palette.png"
mk -size 300x300 gradient:none-red "PNG32:$fx/rgba.png"
mk -size 400x300 -seed 16 plasma: -blur 0x3 -colors 120 -alpha set -channel A -fx "i/w" +channel "PNG32:$fx/rgba-plasma.png"
mk -size 1024x768 -seed 4 plasma: -blur 0x3 -colors 200 "PNG24:$fx/big.png"
mk -size 64x64 -seed 5 plasma: -blur 0x3 "${plain[@]}" "$fx/tiny.png"
mk -size 200x150 -seed 6 plasma: -quality 92 "$fx/small.jpg"
mk -size 1200x900 -seed 7 plasma: -quality 95 "$fx/photo.jpg"
mk -size 800x600 -seed 8 plasma: -quality 90 "$fx/mid.jpeg"
mk -size 640x480 -seed 9 plasma: -quality 60 "$fx/low.jpg"
mk -size 600x400 -seed 10 plasma: -blur 0x3 -colors 200 "PNG24:$fx/sub/plasma.png"
mk -size 256x256 xc: +noise Random "${plain[@]}" "$fx/sub/noise2.png"
mk -size 500x500 gradient:none-blue "PNG32:$fx/sub/alpha.png"
mk -size 900x700 -seed 11 plasma: -quality 93 "$fx/sub/shot.jpg"
mk -size 700x500 -seed 12 plasma: -blur 0x3 -colors 200 -profile "$icc" "PNG24:$fx/sub/deeper/wide.png"
mk -size 320x240 -seed 13 plasma: -colors 16 "PNG8:$fx/sub/deeper/pal.png"
mk -size 1000x750 -seed 14 plasma: -quality 94 "$fx/sub/deeper/deep.jpg"
mk -size 128x96 -seed 15 plasma: -quality 85 "$fx/sub/deeper/thumb.jpg"
# A photo whose quality search or AVIF encode takes seconds.
mk -size 2400x1600 xc: +noise Random -blur 0x0.7 -quality 95 "$fx/large.jpg"
(cd "$fx" && find . -type f -print0 | sort -z | xargs -0 sha256sum) >"$root/originals.sha256"

# Prints "name type hexdata" for every colour chunk of a PNG (iCCP by name only:
# its compressed bytes may be written anew).
chunks() {
  python3 - "$1" <<'EOF'
import struct, sys
data = open(sys.argv[1], "rb").read()
at = 8
while at + 8 <= len(data):
    n, kind = struct.unpack(">I4s", data[at:at + 8])
    kind = kind.decode("latin-1")
    if kind in ("gAMA", "cHRM"):
        print(kind, data[at + 8:at + 8 + n].hex())
    elif kind == "iCCP":
        print(kind, data[at + 8:data.index(b"\0", at + 8)].decode("latin-1"))
    at += 12 + n
EOF
}
for f in $(cd "$fx" && find . -name '*.png'); do chunks "$fx/$f" >"$root/chunks.${f//\//_}"; done

decodes() {  # a whole, decodable image
  case $1 in
    *.png) if command -v pngcheck >/dev/null; then pngcheck -q "$1" >/dev/null 2>&1; else convert -regard-warnings "$1" null: 2>/dev/null; fi ;;
    *.webp) if command -v dwebp >/dev/null; then dwebp -quiet "$1" -o /dev/null 2>/dev/null; else convert -regard-warnings "$1" null: 2>/dev/null; fi ;;
    *) convert -regard-warnings "$1" null: 2>/dev/null ;;
  esac
}

# --- one run ------------------------------------------------------------------
modes=(inplace folder folder-force webp-inplace webp-folder recursive-inplace recursive-folder target target-inplace
       avif avif-target)
if [ -n "$only" ]; then
  IFS=, read -r -a modes <<<"$only"
fi
signals=(INT TERM PIPE-kill PIPE-head)
declare -A count fails stopped
latencies=()  # seconds from the signal to the exit, of the runs the signal stopped
failed=0
before=0
details=()

one_run() {
  local i=$1 mode=$2 sig=$3 jobs=$4 delay=$5
  local dir=$root/run work out tmp
  rm -rf "$dir"
  work=$dir/work out=$dir/out tmp=$dir/tmp
  mkdir -p "$dir" "$tmp"
  cp -a "$fx" "$work"
  local args=(-j "$jobs")
  case $mode in
    inplace) args+=(-f -o "$work" "$work") ;;
    folder) args+=(-o "$out" "$work") ;;
    folder-force) cp -a "$fx" "$out"; args+=(-f -o "$out" "$work") ;;  # -f replaces these
    webp-inplace) args+=(--webp -f -o "$work" "$work") ;;
    webp-folder) args+=(--webp -o "$out" "$work") ;;
    recursive-inplace) args+=(-r -f -o "$work" "$work") ;;
    recursive-folder) args+=(-r -o "$out" "$work") ;;
    target) args+=(--target 70 -f -o "$out" "$work") ;;
    target-inplace) args+=(-r --target 70 -f -o "$work" "$work") ;;
    avif) args+=(--format avif -f -o "$out" "$work") ;;
    # A few files: the search over all of them outlasts the 45 s bound
    # behind `head`, which ends the run only once something is printed.
    avif-target) args+=(--format avif --target 70 -o "$out" "$work/large.jpg" "$work/photo.jpg" "$work/mid.jpeg"
                        "$work/plasma-iccp.png") ;;
    *) echo "soak: no mode $mode" >&2; exit 2 ;;
  esac
  local head=
  if [ "$sig" = PIPE-head ]; then
    head=$([ $((RANDOM % 2)) = 0 ] && echo "-c1" || echo "-n1")
    [ $((RANDOM % 2)) = 0 ] && args=(-v "${args[@]}")
    [ $((RANDOM % 2)) = 0 ] && args=(-k "${args[@]}")
  fi
  local cmd="$bin ${args[*]}"
  local pid status signalled=
  if [ -n "$head" ]; then
    cmd+=" 2>&1 | head $head"
    SOAK_RUN=$root TMPDIR=$tmp "$bin" "${args[@]}" > >(head "$head" >/dev/null) 2>&1 &
    pid=$!
  else
    SOAK_RUN=$root TMPDIR=$tmp "$bin" "${args[@]}" >/dev/null 2>"$dir/stderr" &
    pid=$!
    sleep "$delay"
    signalled=$(date +%s.%N)
    case $sig in
      INT) kill -INT "$pid" 2>/dev/null ;;
      TERM) kill -TERM "$pid" 2>/dev/null ;;
      PIPE-kill) kill -PIPE "$pid" 2>/dev/null ;;
    esac
  fi
  # Hard bound: the whole group is killed after 45 s.
  (sleep 45; kill -KILL -- "-$pid" 2>/dev/null) >/dev/null 2>&1 &
  local watchdog=$!
  wait "$pid"
  status=$?
  local ended
  ended=$(date +%s.%N)
  kill "$watchdog" 2>/dev/null
  wait "$watchdog" 2>/dev/null
  local problems=()
  local signum
  case $sig in INT) signum=2 ;; TERM) signum=15 ;; *) signum=13 ;; esac
  case $status in
    0 | 1 | $((128 + signum))) ;;
    137) problems+=("hung: killed after 45 s") ;;
    *) problems+=("exit status $status") ;;
  esac
  # A signal in the first few milliseconds can come before the program has its
  # handlers (or has even started): it dies silently, having touched nothing.
  local early=0
  [ "$status" = $((128 + signum)) ] && [ ! -s "$dir/stderr" ] && awk "BEGIN{exit !($delay < 0.05)}" && early=1
  if [ "$status" = $((128 + signum)) ] && [ "$sig" != PIPE-head ] && [ "$early" = 0 ] &&
    ! grep -qx "Interrupted: stopped by SIG${sig%-kill}" "$dir/stderr"; then
    problems+=("no 'Interrupted: stopped by SIG${sig%-kill}' line: $(tr '\n' '|' <"$dir/stderr")")
  fi
  sleep 0.05
  local left
  left=$(pgrep -g "$pid" -x pngquant | tr '\n' ' ')
  [ -z "$left" ] && left=$(grep -lzs "SOAK_RUN=$root" /proc/[0-9]*/environ | cut -d/ -f3 | while read -r p; do
    [ "$(cat /proc/"$p"/comm 2>/dev/null)" = pngquant ] && echo -n "$p "; done)
  # shellcheck disable=SC2086  # one word per pid
  [ -n "$left" ] && { problems+=("pngquant left running: $left"); kill -KILL $left 2>/dev/null; }
  local junk
  junk=$(find "$dir" \( -name '*.tmp' -o -name '*.new' -o -name '.imgslim-*' \) -printf '%P ' ; find "$tmp" -mindepth 1 -printf 'TMPDIR/%P ')
  [ -n "$junk" ] && problems+=("left behind: $junk")
  # Inputs: as they were, or (in place) a finished result with the input's colour chunks.
  local sum name rel
  while read -r sum name; do
    rel=${name#./}
    local f=$work/$rel
    if [ -e "$f" ]; then
      [ "$(sha256sum <"$f" | cut -d' ' -f1)" = "$sum" ] && continue
      case $mode in *inplace) ;; *) problems+=("input changed: $rel"); continue ;; esac
      decodes "$f" || { problems+=("replaced input does not decode: $rel"); continue; }
      if [[ $rel == *.png ]] && [ "$(chunks "$f")" != "$(cat "$root/chunks.${name//\//_}")" ]; then
        problems+=("replaced input lost its colour chunks: $rel ($(chunks "$f" | tr '\n' ' ') vs $(tr '\n' ' ' <"$root/chunks.${name//\//_}"))")
      fi
    elif [ "$mode" = webp-inplace ] && [ -e "${f%.*}.webp" ]; then
      decodes "${f%.*}.webp" || problems+=("WebP in place of $rel does not decode")
    else
      problems+=("input missing: $rel")
    fi
  done <"$root/originals.sha256"
  # Everything else in the tree (results, WebPs) must be whole.
  local extra
  while IFS= read -r -d '' extra; do
    rel=${extra#"$dir"/}
    grep -q " \./${rel#*/}\$" "$root/originals.sha256" && [ "${rel%%/*}" = work ] && continue
    decodes "$extra" || problems+=("broken file: $rel")
  done < <(find "$dir/work" "$dir/out" -type f -print0 2>/dev/null)
  local key="$mode $sig"
  count[$key]=$((${count[$key]:-0} + 1))
  [ "$status" = $((128 + signum)) ] && stopped[$key]=$((${stopped[$key]:-0} + 1))
  if [ "$status" = $((128 + signum)) ] && [ "$sig" != PIPE-head ]; then
    latencies+=("$(awk "BEGIN{printf \"%.3f\", $ended - $signalled}") $mode")
  fi
  [ "$early" = 1 ] && before=$((before + 1))
  if [ ${#problems[@]} -gt 0 ]; then
    fails[$key]=$((${fails[$key]:-0} + 1))
    failed=$((failed + 1))
    if [ ${#details[@]} -lt 10 ]; then
      local d="run $i: mode $mode, -j $jobs, signal $sig, delay $delay s, exit status $status
  command: TMPDIR=... $cmd"
      local p
      for p in "${problems[@]}"; do d+=$'\n'"  - $p"; done
      [ -s "$dir/stderr" ] && d+=$'\n'"  stderr: $(head -c 600 "$dir/stderr" | tr '\n' '|')"
      details+=("$d")
      [ "$keep" = 1 ] && cp -a "$dir" "$root/failed-$i"
    fi
  fi
}

start=$(date +%s)
for ((i = 1; i <= runs; i++)); do
  mode=${modes[RANDOM % ${#modes[@]}]}
  sig=${signals[RANDOM % ${#signals[@]}]}
  jobs=$((1 + RANDOM % 2))
  delay=$(printf '%d.%03d' $((RANDOM % 2)) $((RANDOM % 1000)))
  awk "BEGIN{exit !($delay > 1.5)}" && delay=1.500
  one_run "$i" "$mode" "$sig" "$jobs" "$delay"
done
elapsed=$(($(date +%s) - start))

for key in $(printf '%s\n' "${!count[@]}" | tr ' ' '/' | sort); do
  k=${key/\// }
  printf 'soak: %-18s %-9s runs %3d (%3d stopped by the signal), failed %d\n' \
    "${k% *}" "${k#* }" "${count[$k]}" "${stopped[$k]:-0}" "${fails[$k]:-0}"
done
for d in "${details[@]}"; do echo "$d"; done
# The stop latency: per mode and over all runs the signal stopped.
distribution() {  # lines "seconds group", sorted by group, then seconds
  awk '
    function report(   i, c) {
      c = 0; for (i = 1; i <= n; i++) if (v[i] > 2) c++
      printf "soak: stop latency %-18s n %3d  min %.3f  median %.3f  p90 %.3f  max %.3f s, over 2 s: %d\n",
             group, n, v[1], v[int((n + 1) / 2)], v[int(0.9 * (n - 1)) + 1], v[n], c
    }
    { if ($2 != group && n > 0) { report(); n = 0 }
      group = $2; v[++n] = $1 }
    END { if (n > 0) report() }'
}
if [ ${#latencies[@]} -gt 0 ]; then
  printf '%s\n' "${latencies[@]}" | sort -k2,2 -k1,1n | distribution
  printf '%s\n' "${latencies[@]}" | awk '{print $1, "all"}' | sort -n | distribution
fi
echo "soak: $before runs stopped silently before the program's handlers were in place (delay < 0.05 s)"
echo "soak: $runs runs, $failed failed (seed $seed, ${elapsed} s)"
[ "$failed" = 0 ]
