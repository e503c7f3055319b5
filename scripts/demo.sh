#!/bin/sh
# The main job: a headless calibration against the simulated bench, with its log.
#   sh scripts/demo.sh              calibrate the bench's active channel (ports 1,2)
#   sh scripts/demo.sh --selftest   the console self-test (VNA link and module) instead
#   sh scripts/demo.sh --gui        the main window against the bench (needs a display or xvfb-run)
# The log is printed and kept in out/demo.log; a calibration's record folder goes to out/records.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
MODE=${1:---calibrate}
sh scripts/setup.sh
# The first build takes minutes, so its progress shows; later ones have little or nothing to do.
echo "demo: building in build/"
sh scripts/build.sh build -DCMAKE_BUILD_TYPE=Debug
mkdir -p out
. scripts/benchlib.sh
ADDR=${QUELLIX_DEMO_ADDR:-$(test_address 0 77)}

SIMOPTS="--addr $ADDR --scpi-port 5025 --module-pty"
# The window shows a run over several items best on a two-channel instrument.
[ "$MODE" = "--gui" ] && SIMOPTS="$SIMOPTS --preset generic-2ch"
# VXI-11 needs port 111 on the bench's address, which only root may bind.
[ "$(id -u)" -eq 0 ] && SIMOPTS="$SIMOPTS --vxi11 --portmapper"
WORK=$(mktemp -d)
trap 'stop_started; rm -rf "$WORK"' EXIT INT TERM
# shellcheck disable=SC2086
start_bench ./build/sim/quellix-sim $SIMOPTS
echo "bench: $READY"

# Shows the output as it comes and keeps it, with the program's own exit status (not tee's).
logged() {
    { "$@"; echo $? >"$WORK/status"; } 2>&1 | tee out/demo.log
    return "$(cat "$WORK/status")"
}
# Said before the run, so that the program's own last line (the result) ends the output.
echo "log: out/demo.log"
[ "$MODE" = "--calibrate" ] && echo "record: a folder under out/records"
set +e
case "$MODE" in
  --selftest)
    QUELLIX_EXTRA_PORTS=$PTY logged ./build/app/quellix-asst --selftest "$ADDR" "" --coeff ;;
  --gui)
    : >out/demo.log
    # A settings folder of its own: the demo neither reads nor changes the user's saved address.
    write_host_setting "$WORK/config" "$ADDR"
    XDG_CONFIG_HOME="$WORK/config" QUELLIX_EXTRA_PORTS=$PTY QUELLIX_LOG="$ROOT/out/demo.log" \
        ./build/app/quellix-asst --host "$ADDR" ;;
  *)
    logged ./build/app/quellix-asst --selftest "$ADDR" "" --calibrate --serial "$PTY" --record out/records ;;
esac
STATUS=$?
set -e
exit $STATUS
