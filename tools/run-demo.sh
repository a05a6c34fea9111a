#!/usr/bin/env bash
# Installs what is missing (Debian packages, then Quendal itself when its
# sources changed), then runs the package's demo in the directory it was
# called from, where the demo writes its figure.
set -euo pipefail
here=$(pwd)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/tools/setup.sh"
cd "$here"
Rscript -e 'demo("faithful", package = "Quendal", ask = FALSE, echo = FALSE)'
