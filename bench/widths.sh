#!/usr/bin/env bash
# The kernels' speed on processors with AVX2 only, measured on one with
# AVX-512: builds the package from this tree a second time with the
# eight-lane paths left out (QUENDAL_NO_AVX512, through a private Makevars,
# never src/Makevars) into a library of its own, then prints
# bench/posterior-width.R for both builds.
#   bash bench/widths.sh LIB [AVX2_LIB]
# LIB holds this tree's package as installed; AVX2_LIB (a temporary
# directory by default) receives the build without AVX-512.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
lib=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
avx2=${2:-$work/lib}
mkdir -p "$avx2"
echo "CPPFLAGS = -DQUENDAL_NO_AVX512" >"$work/Makevars"
# from a copy, so that no object files are left in the tree
mkdir -p "$work/src" && (cd "$root" && git ls-files -z | xargs -0 cp --parents -t "$work/src")
R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --no-test-load -l "$avx2" "$work/src" \
  >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
cd "$root"
grep -q avx512f /proc/cpuinfo && echo "AVX-512 (this processor):" || echo "this processor has no AVX-512:"
Rscript bench/posterior-width.R "$lib"
echo "AVX2 only (QUENDAL_NO_AVX512):"
Rscript bench/posterior-width.R "$avx2"
