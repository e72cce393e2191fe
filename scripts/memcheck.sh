#!/usr/bin/env bash
# Runs the qzbmp tool, the gdk-pixbuf loader and the Python package under
# valgrind's memcheck on bitmaps that leave rows partly unwritten (cut
# short, run-length end-of-line, end-of-bitmap and delta codes in mid-row,
# runs past the row), hostile headers and the odd sample forms. The
# sanitizers do not see reads of heap bytes nobody wrote; memcheck does.
# Any memcheck error fails the script; leaks do not, and neither does
# qzbmp refusing a file (its own nonzero exit).
# Usage: scripts/memcheck.sh   (BUILD_DIR, default build, must hold a build
# with the tools and the adapters, as scripts/test.sh makes in CI;
# MEMCHECK_JOBS runs, default the CPU count, run at once)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh ci
build=$(realpath "${BUILD_DIR:-build}")
tool=$build/tools/qzbmp/qzbmp
module=$build/qzfiler/qzbmprd/libqzbmprd80.so
loader=$build/adapters/gdk-pixbuf/libpixbufloader-qzbmp.so
python_dir=$build/adapters/python
for f in "$tool" "$module" "$loader" "$python_dir/qzbmp/__init__.py"; do
  if [ ! -e "$f" ]; then
    echo "memcheck: $f is missing; build with the tools and the adapters" \
      "first (scripts/test.sh -DQZBMP_BUILD_ADAPTERS=ON)" >&2
    exit 2
  fi
done
par=${MEMCHECK_JOBS:-$(nproc)}
# The interpreter the package was built for (adapters/python/CMakeLists.txt).
python=/usr/bin/python3

scratch=$(mktemp -d "${TMPDIR:-/tmp}/qzbmp-memcheck.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
inputs=$scratch/in
logs=$scratch/logs
out=$scratch/out
mkdir -p "$logs" "$out" "$scratch/status"
python3 scripts/memcheck_inputs.py "$inputs" >/dev/null
mapfile -t bitmaps < <(cd "$inputs" && ls)
echo "memcheck: ${#bitmaps[@]} bitmaps, $par runs at a time"

# A memcheck error makes valgrind exit 99; a signal (valgrind passes the
# program's on) is a fault too. Leaks are not checked here.
# Children are followed, through the env and sh that start some runs.
vg=(valgrind --tool=memcheck --error-exitcode=99 --track-origins=yes
  --leak-check=no --num-callers=30 --trace-children=yes)

# run NAME [--exit-0] [--VALGRIND-OPTION...] CMD...: one valgrind run, its
# log in $logs/NAME.log, its outcome in $scratch/status/NAME ("ok" or
# "FAIL"). --exit-0: the program itself must succeed too (the drivers
# below, which refuse no file).
run() {
  local name=$1 must_succeed=0
  shift
  if [ "$1" = --exit-0 ]; then
    must_succeed=1
    shift
  fi
  local options=()
  while [[ $1 == --* ]]; do
    options+=("$1")
    shift
  done
  local log=$logs/$name.log rc=0
  "${vg[@]}" "${options[@]}" --log-file="$log.vg.%p" "$@" >"$log" 2>&1 ||
    rc=$?
  cat "$log".vg.* >"$log.vg"
  rm -f "$log".vg.*[0-9]
  cat "$log.vg" >>"$log"
  # One summary a traced process; their sum.
  local errors
  errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$log.vg" |
    awk '{ n += $1 } END { if (NR) print n }')
  if [ "$rc" -eq 99 ] || [ "${errors:-0}" -ne 0 ]; then
    echo "FAIL $name: ${errors:-?} memcheck errors (exit $rc)"
  elif [ "$rc" -gt 128 ]; then
    echo "FAIL $name: killed by signal $((rc - 128))"
  elif [ -z "$errors" ]; then
    echo "FAIL $name: valgrind did not run (exit $rc)"
  elif [ "$must_succeed" -eq 1 ] && [ "$rc" -ne 0 ]; then
    echo "FAIL $name: 0 errors, but the program failed (exit $rc)"
  else
    echo "ok   $name: 0 errors (exit $rc)"
  fi >"$scratch/status/$name"
}

# expect NAME PATTERN WHAT: a run that valgrind passed must also have done
# its work; a driver that read nothing would pass whatever the toolkit does.
expect() {
  if ! grep -q -- "$2" "$logs/$1.log"; then
    echo "FAIL $1: $3" >"$scratch/status/$1"
  fi
}

queued=()
queue() {
  while [ "$(jobs -rp | wc -l)" -ge "$par" ]; do
    wait -n || true
  done
  queued+=("$1")
  run "$@" &
}

# The tool: headers only, then conversions streamed to a file (the default
# thread count, -j 1 and -j 3), and the whole picture kept and written to
# standard output, every one keeping what rows arrived (--partial).
for b in "${bitmaps[@]}"; do
  s=${b%.bmp}
  in=$inputs/$b
  queue "qzbmp-info-$s" "$tool" info "$in"
  queue "qzbmp-convert-$s" "$tool" convert --partial "$in" "$out/$s.png"
  queue "qzbmp-j1-$s" "$tool" convert --partial -j 1 "$in" "$out/$s-j1.png"
  queue "qzbmp-j3-stdout-$s" sh -c \
    '"$0" convert --partial -j 3 "$1" - >"$2"' \
    "$tool" "$in" "$out/$s-j3.png"
done
# Every file at once through the batch pool, as PAM: the raw samples go
# straight to write().
queue "qzbmp-batch-j3-pam" "$tool" convert --partial -j 3 --format pam \
  -o "$out/batch" "${bitmaps[@]/#/$inputs/}"

# The gdk-pixbuf loader, found through a cache that names only it, driven
# by a small program: whole-file loads and a GdkPixbufLoader fed in pieces.
query_loaders=$(pkg-config --variable=gdk_pixbuf_query_loaders gdk-pixbuf-2.0)
"$query_loaders" "$loader" >"$scratch/loaders.cache"
grep -q '"qzbmp"' "$scratch/loaders.cache"
# shellcheck disable=SC2046
cc -std=c11 -O1 -g -Wall -Wextra -Werror -o "$scratch/pixbuf-driver" \
  scripts/memcheck_pixbuf.c $(pkg-config --cflags --libs gdk-pixbuf-2.0)
queue "gdk-pixbuf-loader" --exit-0 env GDK_PIXBUF_MODULE_FILE="$scratch/loaders.cache" \
  QZBMP_MODULE="$module" "$scratch/pixbuf-driver" "${bitmaps[@]/#/$inputs/}"

# The Python package, every entry point on paths and on bytes; pixels are
# written to /dev/null so that memcheck checks each byte. CPython's own
# allocator is bypassed (PYTHONMALLOC=malloc) so that memcheck sees every
# block (it then reports nothing of its own: no suppressions are needed,
# so none can hide a report from our code).
read -r -d '' python_body <<'EOF' || true
import os, sys
import qzbmp
null = os.open(os.devnull, os.O_WRONLY)
def use(value):
    if value is not None:
        os.write(null, value.tobytes())
for path in sys.argv[1:]:
    print(os.path.basename(path) + ":", end=" ", flush=True)
    with open(path, "rb") as f:
        data = f.read()
    outcome = []
    for source in (path, data):
        try:
            facts = qzbmp.info(source)
            os.write(null, repr(sorted(facts.items())).encode())
            use(qzbmp.read(source))
            use(qzbmp.read(source, as_rgb=True))
            use(qzbmp.read_palette(source))
            for y, row in qzbmp.rows(source):
                use(row)
            outcome.append("read")
        except (qzbmp.Error, OSError) as error:
            outcome.append("refused (%s)" % error)
    print(", ".join(outcome), flush=True)
EOF
queue "python-package" --exit-0 env PYTHONMALLOC=malloc PYTHONPATH="$python_dir" \
  QZBMP_MODULE="$module" PYTHONDONTWRITEBYTECODE=1 \
  "$python" -c "$python_body" \
  "${bitmaps[@]/#/$inputs/}"

wait
expect gdk-pixbuf-loader "bilevel-two-colours.bmp: whole: 13x5 incremental: 13x5" \
  "the loader read no picture"
expect gdk-pixbuf-loader "rle8-eol-midrow.bmp: whole: 20x6 incremental: 20x6" \
  "the loader read no run-length picture with rows the codes leave short"
expect python-package "bilevel-two-colours.bmp: read, read" \
  "the package read no picture"
for s in bilevel-two-colours rle8-delta; do
  for f in "$out/$s.png" "$out/$s-j1.png" "$out/$s-j3.png" "$out/batch/$s.pam"; do
    if [ ! -s "$f" ]; then
      echo "FAIL qzbmp-convert-$s: ${f#"$out/"} was not written" \
        >"$scratch/status/qzbmp-convert-$s"
    fi
  done
done
failed=0
for name in "${queued[@]}"; do
  line=$(cat "$scratch/status/$name" 2>/dev/null || echo "FAIL $name: no outcome")
  echo "$line"
  case $line in
    FAIL*)
      failed=$((failed + 1))
      # The first report of each failed run, enough to find the fault.
      grep -m1 -A25 -E '^==[0-9]+== (Conditional|Use of|Invalid|Syscall|Mismatched|Source and|Argument|Process terminating)' \
        "$logs/$name.log" >&2 || true
      ;;
  esac
done
total=${#queued[@]}
echo "memcheck: $((total - failed)) passed, $failed failed"
[ "$failed" -eq 0 ]
