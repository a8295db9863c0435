#!/usr/bin/env bash
# Fails when a C++ file of src/, tests/ or bench/ differs from what Debian's
# clang-format makes of it with the repository's .clang-format, and names each
# such file. Fixtures (tests/fixtures/) are left as they are.
#   scripts/check_format.sh [ROOT]       ROOT: the tree to check (default: this repository)
# To format a file: clang-format -i <file>.
set -euo pipefail
root="$(cd "${1:-$(dirname "${BASH_SOURCE[0]}")/..}" && pwd)"
cd "$root"
CLANG_FORMAT="${CLANG_FORMAT:-clang-format}"
if ! command -v "$CLANG_FORMAT" >/dev/null 2>&1; then
  echo "check_format: $CLANG_FORMAT not found (scripts/deps.sh installs it)" >&2
  exit 2
fi
if [ ! -f .clang-format ]; then
  echo "check_format: no .clang-format in $root" >&2
  exit 2
fi
mapfile -t files < <(find src tests bench -path tests/fixtures -prune -o -type f \
  \( -name '*.cpp' -o -name '*.h' -o -name '*.hpp' -o -name '*.cc' \) -print 2>/dev/null | LC_ALL=C sort)
# One run over every file; with --Werror each file that differs gets an error
# line "<file>:<line>:<column>: error: code should be clang-formatted".
status=0
output="$("$CLANG_FORMAT" --style=file --dry-run --Werror --ferror-limit=1 "${files[@]}" 2>&1)" || status=$?
mapfile -t unformatted < <(printf '%s\n' "$output" |
  sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*$/\1/p' | LC_ALL=C sort -u)
if [ "$status" -ne 0 ] && [ ${#unformatted[@]} -eq 0 ]; then
  # Failed without naming a file to format: the tool's own error.
  printf '%s\n' "$output" >&2
  exit 2
fi
if [ ${#unformatted[@]} -gt 0 ]; then
  echo "C++ files not formatted with .clang-format (${#unformatted[@]} of ${#files[@]}):"
  printf '  %s\n' "${unformatted[@]}"
  echo "Format them with: clang-format -i <file>"
  exit 1
fi
echo "All ${#files[@]} C++ files are formatted."
