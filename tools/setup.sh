#!/usr/bin/env bash
# Installs what Quendal needs on a Debian machine, then the package itself,
# with its vignette.
#
#   bash tools/setup.sh            what the demo needs: R with its compilers,
#                                  Rcpp, RcppArmadillo, cli and generics, and
#                                  knitr, rmarkdown and pandoc for the vignette
#   bash tools/setup.sh --tests    the same and testthat, for the test suite
#   bash tools/setup.sh --check    what tools/check-package.sh needs to build
#                                  the tarball and check it: the above and
#                                  qpdf, which R CMD check --as-cran wants for
#                                  the built vignette; Quendal itself is not
#                                  installed, since R CMD check installs its
#                                  own copy
#
# Missing Debian packages are installed with apt-get when run as root;
# otherwise the script names them and stops.  Quendal is then installed into
# the first writable R library (a personal one for users who cannot write to
# the site library), unless the copy already there was built from the same
# sources: a fingerprint of everything that goes into the installed package,
# and of the R, Rcpp and RcppArmadillo versions and the user's Makevars, is
# kept in <library>/Quendal/source.md5 after each successful installation.
# The package is compiled and installed from a copy of the sources, the
# vignette is built with that installed copy, and the package is installed
# once more with the built vignette (the compiled code is reused), so that
# vignette("getting-started", package = "Quendal") works.  If the vignette
# does not build, the set-up fails and says so.
#
# apt-get's and R CMD INSTALL's output go to a private log, removed on
# success; on failure its end is printed and the whole of it kept.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

tests=false
check=false
for arg in "$@"; do
  case $arg in
    --tests) tests=true ;;
    --check) tests=true; check=true ;;
    *) echo "usage: bash tools/setup.sh [--tests | --check]" >&2; exit 2 ;;
  esac
done

# R packages needed and the Debian packages that provide them
r_packages=(Rcpp RcppArmadillo cli generics future future.apply nlme progressr knitr rmarkdown)
$tests && r_packages+=(testthat)
debian_package() {
  case $1 in
    Rcpp) echo r-cran-rcpp ;;
    cli) echo r-cran-cli ;;
    generics) echo r-cran-generics ;;
    future) echo r-cran-future ;;
    future.apply) echo r-cran-future.apply ;;
    nlme) echo r-cran-nlme ;;
    progressr) echo r-cran-progressr ;;
    RcppArmadillo) echo r-cran-rcpparmadillo ;;
    testthat) echo r-cran-testthat ;;
    knitr) echo r-cran-knitr ;;
    rmarkdown) echo r-cran-rmarkdown ;;
  esac
}

log=$(mktemp "${TMPDIR:-/tmp}/quendal-setup.XXXXXX")  # mode 600
build=
keep_log=false
cleanup() {
  $keep_log || rm -f "$log"
  [ -z "$build" ] || rm -rf "$build"
}
trap cleanup EXIT

fail() {  # says what failed, then prints the end of the log and keeps it
  echo "setup: $1" >&2
  if [ -s "$log" ]; then
    echo "setup: the end of the output:" >&2
    tail -n 60 "$log" | sed 's/^/  /' >&2
    keep_log=true
    echo "setup: the whole output is in $log" >&2
  fi
  exit 1
}

# Prints three lines: the R packages that are missing, the library to install
# into, and the versions of what the compiled code is built with.
probe() {
  R_PACKAGES="${r_packages[*]}" Rscript -e '
    need <- strsplit(Sys.getenv("R_PACKAGES"), " ")[[1]]
    missing <- need[!nzchar(vapply(need, function(p) system.file(package = p), ""))]
    cat(paste(missing, collapse = " "), "\n", sep = "")
    libs <- .libPaths()
    writable <- libs[file.access(libs, 2) == 0]
    cat(if (length(writable)) writable[1] else path.expand(Sys.getenv("R_LIBS_USER")), "\n", sep = "")
    version <- function(p) tryCatch(format(packageVersion(p)), error = function(e) "none")
    cat(R.version.string, "Rcpp", version("Rcpp"), "RcppArmadillo", version("RcppArmadillo"), "\n")' \
    2>>"$log"
}

# Which Debian packages are missing
missing=()
if ! command -v Rscript >/dev/null 2>&1; then
  missing=(r-base-dev)
  for p in "${r_packages[@]}"; do missing+=("$(debian_package "$p")"); done
else
  if command -v dpkg-query >/dev/null 2>&1; then
    # R's headers, compilers and make
    dpkg-query -W -f='${Status}' r-base-dev 2>/dev/null | grep -q "ok installed" || missing+=(r-base-dev)
  elif ! command -v g++ >/dev/null 2>&1 || ! command -v make >/dev/null 2>&1; then
    missing+=(r-base-dev)
  fi
  probe_out=$(probe) || fail "R does not start"
  for p in $(sed -n 1p <<<"$probe_out"); do missing+=("$(debian_package "$p")"); done
fi
# Programs: rmarkdown turns the vignette into HTML with pandoc, and
# R CMD check --as-cran warns when qpdf is missing
check_programs=(pandoc)
$check && check_programs+=(qpdf)
for p in ${check_programs[@]+"${check_programs[@]}"}; do
  command -v "$p" >/dev/null 2>&1 || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
    echo "setup: Quendal needs these Debian packages: ${missing[*]}" >&2
    echo "setup: install them with: sudo apt-get install --no-install-recommends ${missing[*]}" >&2
    echo "setup: then run this command again" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]} with apt-get"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >>"$log" 2>&1 || fail "apt-get update failed"
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >>"$log" 2>&1 \
    || fail "apt-get install failed"
  probe_out=$(probe) || fail "R does not start"
  still=$(sed -n 1p <<<"$probe_out")
  [ -z "$still" ] || fail "R still does not find $still after apt-get"
  for p in ${check_programs[@]+"${check_programs[@]}"}; do
    command -v "$p" >/dev/null 2>&1 || fail "$p is still missing after apt-get"
  done
fi
$check && exit 0

lib=$(sed -n 2p <<<"$probe_out")
tools=$(sed -n 3p <<<"$probe_out")

# The files and directories that R CMD INSTALL puts into the installed
# package (tests are run from the source tree, not installed).
contents=()
for p in DESCRIPTION NAMESPACE LICENSE LICENCE configure configure.win cleanup cleanup.win \
         R src inst demo data exec man po vignettes; do
  [ -e "$p" ] && contents+=("$p")
done

fingerprint() {  # of the package sources in directory $1
  {
    echo "$tools"
    makevars=${R_MAKEVARS_USER:-${HOME:-}/.R/Makevars}
    [ -f "$makevars" ] && cat "$makevars"
    (cd "$1" && find "${contents[@]}" -type f \
       ! -path 'src/*.o' ! -path 'src/*.so' ! -path 'src/*.dll' ! -path 'src/symbols.rds' -print0 \
       | LC_ALL=C sort -z | xargs -0 md5sum)
  } | md5sum | cut -d ' ' -f 1
}

stamp="$lib/Quendal/source.md5"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$(fingerprint "$root")" ]; then
  echo "setup: Quendal is up to date in $lib"
  exit 0
fi

echo "setup: installing Quendal into $lib"
mkdir -p "$lib"
# Build from a copy: the sources can change while it compiles, object files
# stay out of the working tree, and the fingerprint is that of what was built.
build=$(mktemp -d)
mkdir "$build/Quendal"
cp -R "${contents[@]}" "$build/Quendal/"
rm -f "$build"/Quendal/src/*.o "$build"/Quendal/src/*.so "$build"/Quendal/src/*.dll
built=$(fingerprint "$build/Quendal")
R CMD INSTALL --no-test-load --library="$lib" "$build/Quendal" >>"$log" 2>&1 \
  || fail "installing the package failed"

# The vignette, built with the copy just installed.  A built vignette goes
# into inst/doc, as R CMD build puts it, and the second installation, which
# finds the compiled code up to date, installs it and its index.
if [ -d vignettes ]; then
  echo "setup: building the vignette"
  (cd "$build/Quendal" && R_LIBS="$lib${R_LIBS:+:$R_LIBS}" Rscript -e '
    built <- tools::buildVignettes(dir = ".", tangle = TRUE, quiet = TRUE)
    outputs <- unlist(built$outputs)
    if (length(outputs) == 0L) stop("no vignette was built")
    made <- file.path("vignettes", c(basename(outputs), basename(unlist(built$sources))))
    dir.create(file.path("inst", "doc"), recursive = TRUE, showWarnings = FALSE)
    copied <- file.copy(c(made, built$docs), file.path("inst", "doc"), overwrite = TRUE)
    if (!all(copied)) stop("could not copy ", paste(c(made, built$docs)[!copied], collapse = ", "))') \
    >>"$log" 2>&1 || fail "building the vignette failed; Quendal is installed without it, and the next run tries again"
  R CMD INSTALL --no-test-load --library="$lib" "$build/Quendal" >>"$log" 2>&1 \
    || fail "installing the package with its vignette failed"
  R_LIBS="$lib${R_LIBS:+:$R_LIBS}" Rscript -e '
    v <- vignette(package = "Quendal")$results
    if (!"getting-started" %in% v[, "Item"]) stop("the vignette is not installed")' >>"$log" 2>&1 \
    || fail "the vignette did not install"
fi
echo "$built" >"$stamp"
