#!/usr/bin/env bash
# Checks that every C and C++ file of the tree is as clang-format (the root
# .clang-format) leaves it; lists the files that are not and how to fix them.
# Files are the ones git knows or would add (tracked, or new and not
# ignored); outside a git checkout, every such file under the tree.
# Usage: scripts/format-check.sh   (CLANG_FORMAT picks the program)
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format=${CLANG_FORMAT:-clang-format}
command -v "$clang_format" >/dev/null || {
  echo "format-check: $clang_format not found (bash scripts/deps.sh ci)" >&2
  exit 1
}
pattern='\.(c|cc|cpp|cxx|h|hh|hpp)$'
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files --cached --others --exclude-standard |
    grep -E "$pattern" | sort -u)
else
  mapfile -t files < <(find . -path './build*' -prune -o -type f -print |
    sed 's|^\./||' | grep -E "$pattern" | sort)
fi
bad=()
for f in "${files[@]}"; do
  [ -f "$f" ] || continue  # deleted but not yet committed
  "$clang_format" --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if [ ${#bad[@]} -gt 0 ]; then
  printf 'format-check: not clang-formatted: %s\n' "${bad[@]}" >&2
  echo "fix with: $clang_format -i ${bad[*]}" >&2
  exit 1
fi
echo "format-check: ${#files[@]} files clang-formatted"
