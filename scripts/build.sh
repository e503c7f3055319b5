#!/bin/sh
# build.sh DIR [extra cmake args...]: configures (once) and builds the project in DIR.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DIR=$1; shift
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
if [ ! -f "$DIR/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$DIR" -G Ninja "$@"
fi
cmake --build "$DIR" -j "$JOBS"
