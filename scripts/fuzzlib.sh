# Shared by fuzz.sh and fuzz-campaign.sh: builds the libFuzzer targets in $FUZZ_DIR (clang,
# every library instrumented) and runs one target on its seed corpus. Sourced, not run.
ROOT=${ROOT:-$(cd "$(dirname "$0")/.." && pwd)}
FUZZ_DIR=${FUZZ_DIR:-$ROOT/build-fuzz}
export ROOT FUZZ_DIR

# Only the targets and the libraries they call: the window and the tests are not fuzzed.
fuzz_build() {
  if [ ! -f "$FUZZ_DIR/CMakeCache.txt" ]; then
    CC=clang CXX=clang++ cmake -S "$ROOT" -B "$FUZZ_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DQUELLIX_BUILD_FUZZ=ON -DQUELLIX_BUILD_TESTS=OFF -DQUELLIX_BUILD_SIM=OFF \
      -DQUELLIX_BUILD_BENCHMARKS=OFF
  fi
  cmake --build "$FUZZ_DIR" --target fuzz_targets -j "${JOBS:-$(sh "$ROOT/scripts/cpus.sh")}"
}

# Every target, one name a line (fuzz_x.cpp gives x).
fuzz_targets() {
  for f in "$ROOT"/fuzz/fuzz_*.cpp; do basename "$f" .cpp | sed 's/^fuzz_//'; done
}

# fuzz_run NAME OUTDIR LIBFUZZER-OPTIONS...: new inputs and artifacts go to OUTDIR, the
# repository's corpus is only read. The log is OUTDIR/log.
fuzz_run() {
  name=$1; out=$2; shift 2
  mkdir -p "$out/corpus" "$out/artifacts"
  dict=""
  [ -f "$ROOT/fuzz/dict/$name.dict" ] && dict="-dict=$ROOT/fuzz/dict/$name.dict"
  # Inputs are small; the survey target takes whole instrument reads. Longer lists of numbers
  # reach no new code and only slow the list target down.
  maxlen=4096
  case $name in surveyplan|surveyreader) maxlen=307200 ;; esac
  [ "$name" = scpilists ] && maxlen=512
  # shellcheck disable=SC2086
  "$FUZZ_DIR/fuzz/fuzz_$name" -max_len=$maxlen -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/" $dict "$@" "$out/corpus" "$ROOT/fuzz/corpus/$name" > "$out/log" 2>&1
}

# One summary line of a finished run.
fuzz_summary() {
  name=$1; out=$2; status=$3
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/log" | tail -1)
  cov=$(grep -E '^#[0-9]+' "$out/log" | sed -n 's/.* cov: \([0-9]*\) ft: \([0-9]*\).*/cov \1 ft \2/p' | tail -1)
  found=$(ls "$out/artifacts" | wc -l)
  echo "fuzz_$name: status $status, ${runs:-0} runs, ${cov:-no coverage line}, $found artifacts"
}

# Runs a command in a private network namespace when possible: port 111 and the loopback
# addresses of the socket targets are then the run's own.
fuzz_isolated() {
  if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
    unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
  else
    "$@"
  fi
}
