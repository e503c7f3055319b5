#!/bin/sh
# fuzz.sh [SECONDS]: builds the libFuzzer targets and runs each one for SECONDS (default 8) on
# its seed corpus, so a target that no longer builds or crashes quickly fails the run. Any
# crash, leak, time-out or out-of-memory fails it; the logs stay in build-fuzz/smoke/.
set -eu
. "$(dirname "$0")/fuzzlib.sh"
SECONDS_EACH=${1:-8}
fuzz_build
failed=0
for name in $(fuzz_targets); do
  if [ "$name" = vxi11client ] && [ "$(id -u)" -ne 0 ]; then
    echo "fuzz_$name: built, not run (its portmapper binds port 111, which needs root)"
    continue
  fi
  out="$FUZZ_DIR/smoke/$name"
  rm -rf "$out"
  status=0
  fuzz_isolated sh -c '. "$1/scripts/fuzzlib.sh"; fuzz_run "$2" "$3" -max_total_time="$4"' \
    sh "$ROOT" "$name" "$out" "$SECONDS_EACH" || status=$?
  fuzz_summary "$name" "$out" "$status"
  if [ "$status" -ne 0 ] || [ -n "$(ls "$out/artifacts")" ]; then
    tail -40 "$out/log"
    failed=1
  fi
done
exit $failed
