#!/usr/bin/env bash
# Sets everything up, then runs the package's demo.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash tools/setup.sh
Rscript -e 'demo("faithful", package = "Quendal", ask = FALSE, echo = FALSE)'
