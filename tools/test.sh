#!/bin/sh
# Sets up everything, builds, and runs the whole test suite; then builds the
# native code with AddressSanitizer and UBSan and runs the native tests again,
# and the Windows build's native tests under wine. A failing test run does not
# stop the others: every failure is listed at the end, and the status is 1.
set -e
cd "$(dirname "$0")/.."
tools/install-deps.sh
jobs=$(nproc)
failed=""
# Runs a test step; a failure is remembered, not fatal.
step() {
  name=$1; shift
  if ! "$@"; then failed="$failed $name"; fi
}
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
# The portable runtime, for tests/portable.t (which skips without it).
tools/build-portable.sh || echo "skipped: the portable runtime (tools/build-portable.sh failed)"
# The Windows interpreter, for tests/windows.t (which skips without it).
tools/build-windows.sh || echo "skipped: the Windows interpreter (tools/build-windows.sh failed)"
step tests sh -c "cd build && ctest --output-on-failure -j $jobs --timeout 1200"
cmake -S . -B build-sanitize -DMOX_SANITIZE=ON >/dev/null
cmake --build build-sanitize -j "$jobs" --target native_unit_tests launcher_test_child
# The native stages never free their storage (short-lived processes), so
# leak reports are off.
step sanitizer-tests sh -c "cd build-sanitize && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -j $jobs -R '^(NewFile|DigestCache|EnvStore|CleanRequested|Cases|LocateSelf|PathTail|PathHead|Sha1|UserName|BaseDirectory|MakePrivateDir|RemoveTree|CleanupPrivateDir|SpawnAndWait|ReleaseWatcher|LauncherRun|launcher)'"
# The native stages' shared routines cross-built for Windows, their unit
# tests run under wine (where the cross compiler or wine is missing, skipped).
# Wine runs in a prefix of the build's own, quietly, without offering to
# install its .NET and HTML parts.
if command -v x86_64-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null; then
  export WINEPREFIX="$PWD/build-windows/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake >/dev/null
  cmake --build build-windows -j "$jobs" --target native_unit_tests
  step windows-tests sh -c "cd build-windows && ctest --output-on-failure --timeout 600"
else
  echo "skipped: the Windows build's tests (no mingw-w64 cross compiler or no wine)"
fi
if [ -n "$failed" ]; then
  echo "failed:$failed"
  exit 1
fi
