#!/usr/bin/env bash
# Sets everything up, then runs the package's test suite.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash tools/setup.sh
Rscript tools/test.R
