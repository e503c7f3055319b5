#!/bin/sh
# Runs every test on a fresh Debian 12 machine: installs what is missing, builds the
# project three times (plain against Qt 5, plain against Qt 6, and Qt 5 with
# AddressSanitizer + UndefinedBehaviorSanitizer), runs CTest on each, builds and briefly runs
# the fuzz targets, and checks that the Windows-only console code and the Windows form of the
# link's stoppable connect compile with MinGW-w64.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
sh scripts/setup.sh
JOBS=${JOBS:-$(sh "$ROOT/scripts/cpus.sh")}
# Most tests spend their time in mandated instrument waits, not on the CPU.
CTEST_JOBS=${CTEST_JOBS:-$(( JOBS < 4 ? 4 : JOBS ))}

echo "== build (Debug, Qt 5)"
sh scripts/build.sh build -DCMAKE_BUILD_TYPE=Debug
echo "== tests (Debug, Qt 5)"
ctest --test-dir build --output-on-failure -j "$CTEST_JOBS"

echo "== demo (the README's main job ends with the calibration's OK line)"
demo_isolated() {
  if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
    unshare -n sh -c 'ip link set lo up && exec sh scripts/demo.sh'
  else
    sh scripts/demo.sh
  fi
}
demo_last=$(demo_isolated | tail -n 1)
case "$demo_last" in
  "result: OK "*) ;;
  *) echo "the demo ended with '$demo_last', not the calibration's OK line" >&2; exit 1 ;;
esac

echo "== build (Debug, Qt 6)"
sh scripts/build.sh build-qt6 -DCMAKE_BUILD_TYPE=Debug -DQUELLIX_QT_MAJOR=6
echo "== tests (Debug, Qt 6)"
ctest --test-dir build-qt6 --output-on-failure -j "$CTEST_JOBS"

echo "== build (ASan + UBSan)"
CC=clang CXX=clang++ sh scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug \
  -DQUELLIX_BUILD_BENCHMARKS=OFF \
  "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined" \
  "-DCMAKE_C_FLAGS=-fsanitize=address,undefined -fno-omit-frame-pointer" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined"
echo "== tests (ASan + UBSan)"
ctest --test-dir build-asan --output-on-failure -j "$CTEST_JOBS"

echo "== fuzz targets (a few seconds each on their seed corpora)"
sh scripts/fuzz.sh 6

echo "== Windows-only console code compiles (MinGW-w64)"
x86_64-w64-mingw32-g++ -std=c++17 -Wall -Wextra -Werror -I. -c app/console_win.cpp -o /tmp/console_win.o
x86_64-w64-mingw32-g++ -std=c++17 -Wall -Wextra -Werror -I. -c app/interruptstop_win.cpp -o /tmp/interruptstop_win.o
x86_64-w64-mingw32-g++ -std=c++17 -Wall -Wextra -Werror -I. -c link/stoppableconnect.cpp -o /tmp/stoppableconnect_win.o
x86_64-w64-mingw32-windres app/quellix.rc -O coff -o /tmp/quellix_rc.o --include-dir app
echo "== all tests passed"
