#!/usr/bin/env bash
# Every option and command "qzbmp --help" prints appears in the man page,
# and every option the man page describes is one --help still prints; the
# page renders without groff warnings (where groff is installed).
# usage: man_page_test.sh QZBMP MAN_PAGE
set -euo pipefail
qzbmp=$1 page=$2
fail=0
help=$(LC_ALL=C "$qzbmp" --help)

# The page's text without its comments and with the troff escapes that
# wrap words taken out:
# \- is a hyphen, \fB \fI \fR \fP and \c change fonts or join lines.
text=$(sed -e '/^\.\\"/d' -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\c//g' "$page")

options() {
  grep -oE '(^|[^A-Za-z0-9-])--?[A-Za-z][A-Za-z0-9-]*' |
    sed -E 's/^[^-]*//' | sort -u
}
# Commands are the lower-case words of the usage lines.
commands() {
  grep -E '^(usage:)?[[:space:]]*qzbmp[[:space:]]' | sed -E 's/^.*qzbmp //' |
    tr ' ' '\n' | grep -E '^[a-z][a-z0-9-]*$' | sort -u
}

help_options=$(options <<<"$help")
help_commands=$(commands <<<"$help")
[ -n "$help_options" ] || { echo "no options found in --help" >&2; exit 1; }
[ -n "$help_commands" ] || { echo "no commands found in --help" >&2; exit 1; }

for word in $help_options $help_commands; do
  if ! grep -qE -- "(^|[^A-Za-z0-9-])${word}([^A-Za-z0-9-]|\$)" <<<"$text"; then
    echo "man page: --help has \"$word\", the man page does not" >&2
    fail=1
  fi
done

# Every option the page names must still exist.
page_options=$(options <<<"$text")
for word in $page_options; do
  if ! grep -qxF -- "$word" <<<"$help_options"; then
    echo "man page: describes \"$word\", which --help no longer has" >&2
    fail=1
  fi
done

if command -v groff >/dev/null; then
  warnings=$(LC_ALL=C.UTF-8 groff -man -ww -z -Tutf8 "$page" 2>&1 || true)
  if [ -n "$warnings" ]; then
    echo "man page: groff warns:" >&2
    echo "$warnings" >&2
    fail=1
  fi
fi

[ $fail -eq 0 ] && echo "man page covers $(wc -w <<<"$help_options $help_commands") words of --help"
exit $fail
