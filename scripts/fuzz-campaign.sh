#!/bin/sh
# fuzz-campaign.sh [RUNS] [SLOW_SECONDS] [JOBS]: a long campaign. The pure parsers run RUNS
# inputs each (default 10 million), the socket, pseudo-terminal and file targets SLOW_SECONDS each
# (default 1800); JOBS targets at a time (default 4). Corpora, artifacts and logs go to
# build-fuzz/campaign/<target>/; one summary line per target at the end.
set -eu
. "$(dirname "$0")/fuzzlib.sh"
RUNS=${1:-10000000}
SLOW=${2:-1800}
JOBS=${3:-4}
fuzz_build
CAMPAIGN="$FUZZ_DIR/campaign"
mkdir -p "$CAMPAIGN"
for name in $(fuzz_targets); do
  case $name in
    scpisocket|siglentprobe|serialcal|modulewaits|vxi11client|snapshot|surveyreader|calrecord)
      echo "$name -max_total_time=$SLOW" ;;
    *) echo "$name -runs=$RUNS" ;;
  esac
done | xargs -P "$JOBS" -L 1 sh -c '
  . "$0/scripts/fuzzlib.sh"
  status=0
  fuzz_isolated sh -c ". \"\$1/scripts/fuzzlib.sh\"; fuzz_run \"\$2\" \"\$3\" \"\$4\"" \
    sh "$0" "$1" "'"$CAMPAIGN"'/$1" "$2" || status=$?
  fuzz_summary "$1" "'"$CAMPAIGN"'/$1" "$status" | tee "'"$CAMPAIGN"'/$1/summary"' "$ROOT"
