#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The manual page and the bash completion against the program's --help: every
# option it shows is in both; the page renders without warnings and has its
# sections; the completion offers options, values and image paths.
set -euo pipefail
imgslim=$1
src=$2
page=$src/cli/imgslim.1
completion=$(cd "$src/cli" && pwd)/imgslim.bash-completion
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*" >&2; exit 1; }

# The names on the option lines of --help ("  -q,--quality QualityInteger=80").
mapfile -t options < <("$imgslim" --help | grep -E '^ +-' | sed -E 's/^ +//; s/[ =].*//' | tr ',' '\n' | sort -u)
((${#options[@]} >= 8)) || fail "too few options found in --help: ${options[*]}"

version=$("$imgslim" --version | sed -n '1s/^imgslim //p')
grep -q "^\.TH IMGSLIM 1 \"[^\"]*\" \"imgslim $version\"" "$page" || fail "the page's .TH line does not name imgslim $version"

# As lintian checks manual pages: any groff or man warning fails.
warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man -l warns: $warnings"
text=$(LC_ALL=C MANWIDTH=100 man -l "$page" 2>&1)
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES EXAMPLES; do
  grep -qx "$section" <<<"$text" || fail "no section $section"
done
for option in "${options[@]}"; do
  grep -qE -- "(^|[^-[:alnum:]])$option([^-[:alnum:]]|$)" <<<"$text" || fail "not in the manual page: $option"
done

# Completion, in a bash without start-up files.
complete_in() {  # DIR WORD...: the completions of the last word, one a line
  local dir=$1
  shift
  (cd "$dir" && bash --norc --noprofile -c '
    source "$0"
    COMP_WORDS=(imgslim "$@")
    COMP_CWORD=$#
    _imgslim
    printf "%s\n" "${COMPREPLY[@]}"' "$completion" "$@" | LC_ALL=C sort)
}
for option in "${options[@]}"; do
  complete_in "$work" "$option" | grep -qx -- "$option" || fail "not completed: $option"
done
mkdir "$work/photos" "$work/sub dir"
touch "$work/a.png" "$work/b.JPG" "$work/c.jpeg" "$work/d.gif" "$work/notes.txt" "$work/-e.png"
expect() {  # EXPECTED-LINES DIR WORD...
  local expected=$1 got
  shift
  got=$(complete_in "$@")
  [ "$got" = "$expected" ] || fail "completing '${*:2}': got [$got], expected [$expected]"
}
expect $'-e.png\na.png\nb.JPG\nc.jpeg\nphotos\nsub dir' "$work" ""
expect $'--recursive' "$work" --recur
expect $'-e.png' "$work" -- -
expect $'d.gif' "$work" -o d
expect $'80\n80-90\n85' "$work" -q 8
echo "manual page and completion cover every option"
