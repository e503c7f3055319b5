#!/bin/sh
# VXI-11 link time of one large reply (1.7 MB by default) for the program's client, pyvisa-py and
# lxi-tools, all against the rpcgen/libtirpc server registered with rpcbind, in one run, inside a
# network namespace of its own (root). Usage: peers.sh BUILD_DIR [BYTES] [REPEATS]
# lxi-tools takes one process per run, so its per-query time is the difference between a run of
# REPEATS+1 queries and a run of one, divided by REPEATS (start-up and linking cancel out).
set -eu
BUILD=$(cd "$1" && pwd); BYTES=${2:-1700000}; REPEATS=${3:-20}
HERE=$(cd "$(dirname "$0")" && pwd)
SERVER=$BUILD/tests/interop/vxi11_rpcgen_server
CLIENT=$BUILD/benchmarks/vxi11/bm_vxi11client
for f in "$SERVER" "$CLIENT"; do [ -x "$f" ] || { echo "missing $f (build it first)"; exit 1; }; done
command -v lxi >/dev/null || { echo "lxi-tools missing"; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root (network namespace, rpcbind)"; exit 1; }
RPCBIND=$(command -v rpcbind || echo /usr/sbin/rpcbind)
NS=quellix-bm-$$; T=$(mktemp -d)
cleanup() {
  [ -s "$T/srv.pid" ] && kill "$(cat "$T/srv.pid")" 2>/dev/null || true
  [ -s "$T/rpcbind.pid" ] && kill "$(cat "$T/rpcbind.pid")" 2>/dev/null || true
  sleep 1; ip netns del "$NS" 2>/dev/null || true; rm -rf "$T"
}
trap cleanup EXIT
ip netns add "$NS"
ip netns exec "$NS" ip link set lo up
ip netns exec "$NS" sh -c "echo \$\$ > $T/rpcbind.pid; mount -t tmpfs tmpfs /run && mkdir -p /run/rpcbind \
  && chown _rpc /run/rpcbind && exec $RPCBIND -f" > "$T/rpcbind.log" 2>&1 &
i=0; until ip netns exec "$NS" rpcinfo -p 127.0.0.1 >/dev/null 2>&1; do
  i=$((i+1)); [ $i -lt 50 ] || { echo "rpcbind did not start"; exit 1; }; sleep 0.1; done
ip netns exec "$NS" sh -c "echo \$\$ > $T/srv.pid; exec $SERVER 127.0.0.1 0 --register --big-bytes $BYTES" > "$T/srv.out" &
i=0; until grep -q LISTENING "$T/srv.out" 2>/dev/null; do
  i=$((i+1)); [ $i -lt 50 ] || { echo "server did not start"; exit 1; }; sleep 0.1; done
in_ns() { ip netns exec "$NS" "$@"; }
now() { date +%s.%N; }
lxi_run() { # N queries in one interactive session; prints the wall seconds
  start=$(now)
  yes 'BIG?' | head -n "$1" | in_ns lxi scpi --address 127.0.0.1 --timeout 30 --interactive > "$T/lxi.out" 2>&1
  end=$(now); awk "BEGIN { print $end - $start }"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ROUNDS=${ROUNDS:-5}
echo "reply $BYTES bytes, $REPEATS queries per client and round, $ROUNDS rounds (clients take turns in each)"
: > "$T/rounds"
for r in $(seq "$ROUNDS"); do
  own=$(in_ns "$CLIENT" 127.0.0.1 'BIG?' "$REPEATS" | cut -d' ' -f2)
  py=$(in_ns /usr/bin/python3 "$HERE/pyvisa_read.py" TCPIP::127.0.0.1::inst0::INSTR 'BIG?' "$REPEATS" | cut -d' ' -f2)
  one=$(lxi_run 1)
  many=$(lxi_run $((REPEATS + 1)))
  echo "$own $py $(awk "BEGIN { print $many - $one }")" >> "$T/rounds"
done
lines=$(grep -c 0123456789 "$T/lxi.out" || true)
[ "$lines" -ge "$REPEATS" ] || { echo "lxi did not return the replies ($lines)"; cat "$T/lxi.out" | head -c 300; exit 1; }
col() { awk -v c="$1" '{ print $c }' "$T/rounds" | median; }
ratios() { awk -v a="$1" -v b="$2" '{ print $a / $b }' "$T/rounds" | median; }
per() { awk "BEGIN { printf \"%.3f\", 1000 * $1 / $REPEATS }"; }
printf 'program    %8s ms per query (median of rounds)\n' "$(per "$(col 1)")"
printf 'pyvisa-py  %8s ms per query\n' "$(per "$(col 2)")"
printf 'lxi-tools  %8s ms per query\n' "$(per "$(col 3)")"
printf 'program / lxi-tools  %.3f   median of the rounds'"'"' ratios (goal <= 0.8)\n' "$(ratios 1 3)"
printf 'program / pyvisa-py  %.3f\n' "$(ratios 1 2)"
