#!/usr/bin/env bash
# Runs the test suite under valgrind's memcheck against a build of Quendal
# with debugging information.  Fails on any memory error, and on any block
# definitely lost whose allocation stack passes through the package's code.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT

command -v valgrind >/dev/null 2>&1 || {
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    apt-get install -y -qq valgrind >/dev/null
  else
    echo "check-valgrind: valgrind is missing; install it with: sudo apt-get install valgrind" >&2
    exit 1
  fi
}

printf 'CXXFLAGS = -g -O2\nCXX17FLAGS = -g -O2\n' >"$work/Makevars"
mkdir -p "$work/lib"
R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --preclean --no-test-load -l "$work/lib" "$root" \
  >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
rm -f "$root"/src/*.o "$root"/src/*.so

export QUENDAL_SANITIZER=valgrind R_LIBS="$work/lib"
status=0
(cd "$root" && R --vanilla --quiet \
  -d "valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=none --num-callers=30 --log-file=$work/valgrind.log" \
  -f tools/test.R) >"$work/tests.log" 2>&1 || status=$?

grep -E "^testthat: [0-9]+ tests passed" "$work/tests.log" | sed 's/^testthat:/valgrind, tests:/' || true
errors=$(grep -E "ERROR SUMMARY: [0-9]+" "$work/valgrind.log" | tail -n 1)
# A definitely lost block with the package in its allocation stack.
ours=$(awk '/definitely lost in loss record/ {block = 1; text = ""} block {text = text $0 "\n"}
            block && /^==[0-9]+== $/ {if (text ~ /Quendal\.so/) printf "%s", text; block = 0}' \
       "$work/valgrind.log")
grep -E "definitely lost:|indirectly lost:" "$work/valgrind.log" | tail -n 2 | sed 's/^==[0-9]*== /valgrind: /'
echo "valgrind: $errors" | sed 's/==[0-9]*== //'
if [ $status -ne 0 ] || ! echo "$errors" | grep -q "ERROR SUMMARY: 0 errors" || [ -n "$ours" ]; then
  [ -n "$ours" ] && printf 'definite leaks from the package:\n%s\n' "$ours"
  tail -n 60 "$work/tests.log"
  grep -B5 -A30 "Invalid\|uninitialised\|Mismatched" "$work/valgrind.log" | head -200 || true
  echo "valgrind: FAILED"
  exit 1
fi
echo "valgrind: no errors and no definite leak from the package"
