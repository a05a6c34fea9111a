#!/usr/bin/env bash
# Copies the package sources of directory $1 into directory $2 (created),
# without version control, object files or built outputs: a check builds
# from its own copy, so that several may build at once and none leaves
# object files in the working tree.
set -euo pipefail
from=$1
to=$2
mkdir -p "$to"
(cd "$from" && tar cf - --exclude=.git --exclude='*.o' --exclude='*.so' --exclude='*.Rcheck' \
   --exclude='Quendal_*.tar.gz' .) | (cd "$to" && tar xf -)
