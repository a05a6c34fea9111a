#!/usr/bin/env bash
# Sets everything up, then runs the package's demo in the directory it was
# called from (where the demo writes its figure).
set -euo pipefail
here=$(pwd)
cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash tools/setup.sh
cd "$here"
Rscript -e 'demo("faithful", package = "Quendal", ask = FALSE, echo = FALSE)'
