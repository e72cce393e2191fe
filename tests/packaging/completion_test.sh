#!/usr/bin/env bash
# The bash completion, driven as bash drives it (COMP_WORDS, COMP_CWORD,
# then the COMPREPLY it leaves) against the qzbmp built here, in a scratch
# directory of bitmaps, other files and a subdirectory.
# usage: completion_test.sh QZBMP COMPLETION_FILE
set -euo pipefail
qzbmp=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
completion=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
work=$(mktemp -d "${TMPDIR:-/tmp}/qzbmp-completion-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
touch a.bmp B.DIB c.rle d.txt e.png
mkdir sub

# shellcheck source=/dev/null
source "$completion"
fail=0

# complete WORD... : the sorted replies for the last WORD.
complete_words() {
  COMP_WORDS=("$qzbmp" "$@")
  COMP_CWORD=$#
  COMPREPLY=()
  _qzbmp
  printf '%s\n' "${COMPREPLY[@]}" | sort
}

expect() {
  local want=$1
  shift
  local got
  got=$(complete_words "$@" | tr '\n' ' ' | sed 's/ $//')
  if [ "$got" != "$want" ]; then
    echo "completion of 'qzbmp $*': got \"$got\", want \"$want\"" >&2
    fail=1
  fi
}

# Every option --help prints is offered after a dash.
help_options=$(LC_ALL=C "$qzbmp" --help |
  grep -oE '(^|[^A-Za-z0-9-])--?[A-Za-z][A-Za-z0-9-]*' | sed -E 's/^[^-]*//' |
  sort -u)
offered=$(complete_words -)
for option in $help_options; do
  grep -qxF -- "$option" <<<"$offered" ||
    { echo "completion: '$option' of --help is not offered" >&2; fail=1; }
done
[ -n "$help_options" ] || { echo "no options in --help" >&2; fail=1; }

expect "convert info" ""
expect "convert" co
expect "--json" info --j
expect "pam png ppm" convert a.bmp -o sub --format ""
expect "png" --format p --module x info --format pn
expect "B.DIB a.bmp c.rle sub" info ""
expect "B.DIB a.bmp c.rle sub" --module lib.so convert ""
expect "sub" convert a.bmp -o ""
expect "sub" convert a.bmp --output-dir ""
expect "B.DIB a.bmp c.rle d.txt e.png sub" --module ""
expect "B.DIB a.bmp c.rle d.txt e.png sub" --module = ""
expect "a.bmp" info a

[ $fail -eq 0 ] && echo "completion: $(wc -w <<<"$help_options") options and every argument kind"
exit $fail
