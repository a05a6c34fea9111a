#!/usr/bin/env bash
# Installs what is missing (Debian packages, then Quendal itself when its
# sources changed), then runs the test suite against the installed package.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash tools/setup.sh --tests
Rscript tools/test.R
