#!/bin/sh
# build.sh DIR [extra cmake args...]: configures (once) and builds the project in DIR.
# The arguments take effect at the first configure only; a build type that differs from the one
# DIR was configured with is refused rather than silently ignored.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DIR=$1; shift
JOBS=${JOBS:-$(sh "$ROOT/scripts/cpus.sh")}
if [ -f "$DIR/CMakeCache.txt" ]; then
  configured=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$DIR/CMakeCache.txt")
  for arg in "$@"; do
    case $arg in
      -DCMAKE_BUILD_TYPE=*)
        wanted=${arg#-DCMAKE_BUILD_TYPE=}
        if [ "$wanted" != "$configured" ]; then
          echo "build.sh: $DIR is configured as '$configured', not '$wanted'; use another folder or delete $DIR" >&2
          exit 1
        fi ;;
    esac
  done
else
  cmake -S "$ROOT" -B "$DIR" -G Ninja "$@"
fi
cmake --build "$DIR" -j "$JOBS"
