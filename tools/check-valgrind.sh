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
# built from a copy of its own, so that other checks may build at the same time
bash "$root/tools/source-copy.sh" "$root" "$work/Quendal"
R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --preclean --no-test-load -l "$work/lib" "$work/Quendal" \
  >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }

# The suite in QUENDAL_VALGRIND_SHARDS processes side by side (2 by
# default, for a machine of two cores), each with the test files of its
# shard and a log of its own; memcheck slows R some fiftyfold, and its
# processes share nothing.
export QUENDAL_SANITIZER=valgrind R_LIBS="$work/lib"
shards=${QUENDAL_VALGRIND_SHARDS:-2}
pids=()
for i in $(seq 1 "$shards"); do
  (cd "$root" && R --vanilla --quiet \
    -d "valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=none --num-callers=30 --log-file=$work/valgrind-$i.log" \
    -f tools/test.R --args --shard "$i/$shards") >"$work/tests-$i.log" 2>&1 &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=$?; done

failed=false
for i in $(seq 1 "$shards"); do
  grep -E "^testthat: [0-9]+ tests passed" "$work/tests-$i.log" \
    | sed "s/^testthat:/valgrind, tests (shard $i of $shards):/" || true
  errors=$(grep -E "ERROR SUMMARY: [0-9]+" "$work/valgrind-$i.log" | tail -n 1)
  # A definitely lost block with the package in its allocation stack.
  ours=$(awk '/definitely lost in loss record/ {block = 1; text = ""} block {text = text $0 "\n"}
              block && /^==[0-9]+== $/ {if (text ~ /Quendal\.so/) printf "%s", text; block = 0}' \
         "$work/valgrind-$i.log")
  grep -E "definitely lost:|indirectly lost:" "$work/valgrind-$i.log" | tail -n 2 \
    | sed "s/^==[0-9]*== /valgrind (shard $i): /"
  echo "valgrind (shard $i): $errors" | sed 's/==[0-9]*== //'
  if ! echo "$errors" | grep -q "ERROR SUMMARY: 0 errors" || [ -n "$ours" ] ||
     ! grep -qE "^testthat: [0-9]+ passed, 0 failed" "$work/tests-$i.log"; then
    [ -n "$ours" ] && printf 'definite leaks from the package:\n%s\n' "$ours"
    # each failure and error of the shard, then its closing lines
    awk '/^(Failure|Error) \(/ {show = 1} show {print} /^─+$/ {show = 0}' "$work/tests-$i.log"
    tail -n 5 "$work/tests-$i.log"
    grep -B5 -A30 "Invalid\|uninitialised\|Mismatched" "$work/valgrind-$i.log" | head -200 || true
    failed=true
  fi
done
if [ $status -ne 0 ] || $failed; then
  echo "valgrind: FAILED"
  exit 1
fi
echo "valgrind: no errors and no definite leak from the package"
