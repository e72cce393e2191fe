#!/usr/bin/env bash
# Where the build puts the Python package for a prefix, as PYTHON is
# asked at configure time (cmake/PythonInstallDir.cmake): the directory
# Debian's packaging uses under /usr, one the interpreter searches under
# /usr/local, and under any other prefix the layout a virtual environment
# there searches.
# Usage: python_site_dir_test.sh PYTHON SOURCE_DIR
set -euo pipefail
python=$1 source=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/qzbmp-site-dir-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "python site dir: $*" >&2; exit 1; }

site_dir() {  # PREFIX: the directory chosen, relative to PREFIX
  cat >"$work/ask.cmake" <<CMAKE
include("$source/cmake/PythonInstallDir.cmake")
qzbmp_python_site_dir("$python" "\${PREFIX}" dir)
message("\${dir}")
CMAKE
  # PYTHONPATH must not steer the choice.
  PYTHONPATH=$1/lib/elsewhere/site-packages cmake -DPREFIX="$1" \
    -P "$work/ask.cmake" 2>&1
}
searched() {  # PYTHON DIR: DIR is on PYTHON's own search path
  "$1" -E -c 'import sys; sys.exit(sys.argv[1] not in sys.path)' "$2"
}

# /usr: where debian/python3-qzbmp.install takes the package from.
usr=$(site_dir /usr)
want=$(sed -n 's|^usr/\(.*\)/qzbmp$|\1|p' "$source/debian/python3-qzbmp.install")
[ "$usr" = "$want" ] || fail "/usr gives $usr, the package holds $want"
searched "$python" "/usr/$usr" || fail "/usr/$usr is not searched"

# /usr/local: the interpreter's own directory for it.
local_dir=$(site_dir /usr/local)
case $local_dir in lib/elsewhere*) fail "PYTHONPATH chose $local_dir" ;; esac
searched "$python" "/usr/local/$local_dir" ||
  fail "/usr/local/$local_dir is not searched by $python"

# A virtual environment's prefix: its own interpreter searches the choice.
"$python" -m venv --without-pip "$work/venv"
venv_dir=$(site_dir "$work/venv")
searched "$work/venv/bin/python" "$work/venv/$venv_dir" ||
  fail "$work/venv/$venv_dir is not searched by the venv's python"

# A trailing slash names the same prefix.
[ "$(site_dir /usr/local/)" = "$local_dir" ] || fail "/usr/local/ differs"
echo "/usr: $usr; /usr/local: $local_dir; a venv: $venv_dir"
