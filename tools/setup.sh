#!/usr/bin/env bash
# Installs what Quendal needs on a Debian machine, then the package itself.
#
# R, Rcpp, RcppArmadillo, testthat and roxygen2 come from Debian's packages.
# As root the missing ones are installed with apt-get; otherwise the script
# says exactly what to install and stops.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

debian_packages=(r-base-dev r-cran-rcpp r-cran-rcpparmadillo r-cran-testthat r-cran-roxygen2)
r_packages=(Rcpp RcppArmadillo testthat roxygen2)

missing=()
if ! command -v Rscript >/dev/null 2>&1 || ! command -v g++ >/dev/null 2>&1; then
  missing=("${debian_packages[@]}")
else
  for i in "${!r_packages[@]}"; do
    if ! Rscript -e "quit(status = !requireNamespace('${r_packages[$i]}', quietly = TRUE))" \
      >/dev/null 2>&1; then
      missing+=("${debian_packages[$((i + 1))]}")
    fi
  done
  # R's headers for compiled code
  [ -f /usr/share/R/include/R.h ] || missing+=(r-base-dev)
fi

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "setup: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "setup: missing Debian packages: ${missing[*]}" >&2
    echo "setup: install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
fi

# Install the package into the first writable library (a personal one for
# users who cannot write to the site library).
lib=$(Rscript -e 'l <- .libPaths(); w <- l[file.access(l, 2) == 0]; cat(if (length(w)) w[1] else "")')
if [ -z "$lib" ]; then
  lib=$(Rscript -e 'cat(path.expand(Sys.getenv("R_LIBS_USER")))')
  mkdir -p "$lib"
fi
R CMD INSTALL --preclean --no-test-load --library="$lib" . >/tmp/quendal-install.log 2>&1 || {
  cat /tmp/quendal-install.log >&2
  echo "setup: installing the package failed" >&2
  exit 1
}
echo "setup: Quendal installed in $lib"
