#!/usr/bin/env bash
# Runs the heavy tests that the test command leaves out (the files
# tests/testthat/test-heavy-*.R): a build of the package with
# -O3 -march=native that must give the same bits (about two minutes of
# compiling, near 1 GB), and arguments too long for 32-bit indices
# (a 4 GB vector).  Installs what is missing first, as the test command does.
# Its closing line is "heavy tests: N passed, N failed, N skipped"; the exit
# status is non-zero when any of them fails.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash tools/setup.sh --tests
Rscript tools/test.R --heavy
