#!/usr/bin/env bash
# Builds tools/core/standalone.cpp with a plain C++ compiler, the core's
# include directory and nothing of R's, and runs it: the core stays free of
# R, Rcpp and Armadillo, and its sweeps agree with a brute-force sum.
# Closing line: "core without R: ok" (exit 0) or "... FAILED".
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# -Wno-uninitialized: false reports from inside GCC 12's own AVX-512 intrinsics
"${CXX:-g++}" -std=c++17 -O2 -Wall -Wextra -Wno-psabi -Wno-uninitialized -Wno-maybe-uninitialized \
  -I"$root/inst/include" \
  "$root/tools/core/standalone.cpp" -o "$work/standalone"
"$work/standalone"
