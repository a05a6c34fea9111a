#!/usr/bin/env bash
# Builds Quendal with AddressSanitizer and UndefinedBehaviorSanitizer (flags
# in a private Makevars used by this run only), then runs the whole test
# suite and the demo under them.  Any sanitizer report fails the run.
# R itself is not instrumented, so the ASan runtime is preloaded.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT

flags="-g -O1 -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cat >"$work/Makevars" <<MAKEVARS
CXXFLAGS = $flags
CXX17FLAGS = $flags
LDFLAGS = -fsanitize=address,undefined
MAKEVARS
mkdir -p "$work/lib"
# built from a copy of its own, so that other checks may build at the same time
bash "$root/tools/source-copy.sh" "$root" "$work/Quendal"
R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --preclean --no-test-load -l "$work/lib" "$work/Quendal" \
  >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }

export LD_PRELOAD
LD_PRELOAD=$(g++ -print-file-name=libasan.so)
# R frees what it allocates at exit only in part: leaks are valgrind's job.
export ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:detect_odr_violation=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export QUENDAL_SANITIZER=asan R_LIBS="$work/lib"

status=0
(cd "$root" && Rscript tools/test.R) >"$work/tests.log" 2>&1 || status=$?
(cd "$work" && Rscript -e 'demo("faithful", package = "Quendal", ask = FALSE, echo = FALSE)') \
  >"$work/demo.log" 2>&1 || status=$?
unset LD_PRELOAD

reports=$(grep -hE "ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer" \
  "$work/tests.log" "$work/demo.log" || true)
grep -E "^testthat: [0-9]+ tests passed" "$work/tests.log" | sed 's/^testthat:/sanitizers, tests:/' || true
if [ -n "$reports" ] || [ $status -ne 0 ]; then
  cat "$work/tests.log" "$work/demo.log"
  echo "sanitizers: FAILED"
  exit 1
fi
echo "sanitizers: no reports (tests and demo under ASan + UBSan)"
