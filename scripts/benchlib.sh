# Sourced by the scripts that drive the bench and the window (demo, screenshots).
# Each caller sets WORK (a scratch directory) and calls stop_started on exit.

XVFB_PID= SIM_PID= APP_PID=

# test_address BLOCK HOST: the loopback address BLOCK.HOST under the base that QUELLIX_TEST_NET
# moves (127.0 by default, 127.1, 127.2, ...), so two runs on one machine never meet; the same
# rule as tests/support/testnet.h.
test_address() {
    n=$(test_net_byte) || return 1
    echo "127.$n.$1.$2"
}

# test_display OFFSET: the X display number for OFFSET (0 to 99) under the same base.
test_display() {
    n=$(test_net_byte) || return 1
    echo $((100 + 100 * n + $1))
}

test_net_byte() {
    base=${QUELLIX_TEST_NET:-127.0}
    case "$base" in
        # expr exits 1 when the sum is 0, which is the default base
        127.[0-9] | 127.[0-9][0-9] | 127.[0-9][0-9][0-9]) n=$(expr "${base#127.}" + 0) || true ;;
        *) n=256 ;;
    esac
    [ "$n" -le 255 ] || { echo "QUELLIX_TEST_NET must be 127.N with N from 0 to 255, not '$base'" >&2; return 1; }
    echo "$n"
}

# stop_started: ends what these functions (and the caller, through APP_PID) started, by PID.
stop_started() {
    for pid in $APP_PID $SIM_PID $XVFB_PID; do kill "$pid" 2>/dev/null || true; done
    for pid in $APP_PID $SIM_PID $XVFB_PID; do wait "$pid" 2>/dev/null || true; done
}

# start_bench SIM ARGS...: starts the bench, waits for its ready line; sets SIM_PID, READY, PTY.
start_bench() {
    sim=$1; shift
    mkfifo "$WORK/ready"
    "$sim" "$@" >"$WORK/ready" 2>"$WORK/sim.log" &
    SIM_PID=$!
    READY=""
    read -r READY <"$WORK/ready" || true
    case "$READY" in
        "QUELLIX-SIM READY"*) ;;
        *) echo "the bench did not start: $(cat "$WORK/sim.log")" >&2; return 1 ;;
    esac
    PTY=$(echo "$READY" | sed -n 's/.* pty=\([^ ]*\).*/\1/p')
}

# start_xvfb FIRST_DISPLAY GEOMETRY: a private X server on the first free display from
# FIRST_DISPLAY; sets DISPLAY_NUM and XVFB_PID.
start_xvfb() {
    DISPLAY_NUM=$1
    while [ -e "/tmp/.X$DISPLAY_NUM-lock" ]; do DISPLAY_NUM=$((DISPLAY_NUM + 1)); done
    Xvfb ":$DISPLAY_NUM" -screen 0 "$2" -nolisten tcp >"$WORK/xvfb.log" 2>&1 &
    XVFB_PID=$!
    i=0
    until [ -e "/tmp/.X11-unix/X$DISPLAY_NUM" ]; do
        i=$((i + 1)); [ $i -le 50 ] || { echo "Xvfb did not start" >&2; return 1; }
        sleep 0.1
    done
}

# write_host_setting DIR ADDR: a settings store in DIR (for XDG_CONFIG_HOME) holding the host.
write_host_setting() {
    mkdir -p "$1/Quellix"
    printf '[vna]\nhost=%s\n' "$2" >"$1/Quellix/Quellix-Asst.conf"
}

# wait_for PATTERN SECONDS: until a line of the run log $LOG matches.
wait_for() {
    n=0
    until grep -q "$1" "$LOG" 2>/dev/null; do
        n=$((n + 1)); [ $n -le $(($2 * 10)) ] || { echo "no '$1' in $LOG" >&2; exit 1; }
        sleep 0.1
    done
}

# shoot NAME: the whole screen of $DISPLAY as $OUT/NAME.png.
shoot() {
    import -window root "$OUT/$1.png"
    echo "$OUT/$1.png"
}

# screenshot_session FIRST_DISPLAY: what every screenshot script needs before its first window:
# the built $ASST and $SIM, the X tools, $OUT, a scratch $WORK removed at exit, a private X
# server at 1280x900 as $DISPLAY.
screenshot_session() {
    [ -x "$ASST" ] && [ -x "$SIM" ] || { echo "build quellix-asst and quellix-sim in $BUILD first" >&2; exit 2; }
    for tool in Xvfb import xdotool; do
        command -v $tool >/dev/null || { echo "needs $tool" >&2; exit 2; }
    done
    mkdir -p "$OUT"
    WORK=$(mktemp -d)
    trap 'stop_started; rm -rf "$WORK"' EXIT INT TERM
    start_xvfb "$1" 1280x900x24
    export DISPLAY=":$DISPLAY_NUM"
}
