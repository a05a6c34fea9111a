#!/usr/bin/env bash
# Builds the source tarball, vignette included, and runs R CMD check
# --as-cran on it, offline.  The PDF manual is skipped (it needs LaTeX);
# everything else is checked.  Fails unless the check ends with "Status: OK":
# any ERROR, WARNING or NOTE fails it.
#
# First installs what building and checking need and is missing (testthat,
# knitr, rmarkdown, pandoc and qpdf besides R, Rcpp and RcppArmadillo) with
# apt-get when run as root, quietly, by tools/setup.sh --check; otherwise
# it names the Debian packages and stops.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/tools/setup.sh" --check
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
R CMD build "$root" >build.log 2>&1 || { cat build.log; exit 1; }
export _R_CHECK_CRAN_INCOMING_REMOTE_=FALSE _R_CHECK_SYSTEM_CLOCK_=0
status=0
R CMD check --as-cran --no-manual Quendal_*.tar.gz >check.log 2>&1 || status=$?
grep -E "^\* checking .*\.\.\. (NOTE|WARNING|ERROR)|^Status:" check.log || true
if [ $status -ne 0 ] || grep -qE "^Status: .*(ERROR|WARNING|NOTE)" check.log; then
  cat check.log
  exit 1
fi
