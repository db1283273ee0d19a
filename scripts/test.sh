#!/usr/bin/env bash
# Sets up a fresh machine, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs every test (unit and integration); then builds the fuzz targets with clang and runs each
# for a bounded time (scripts/fuzz.sh), runs the teardown stress test under ThreadSanitizer
# (scripts/stress.sh), and builds and checks the Debian packages (scripts/package.sh). Extra
# arguments go to ctest (e.g. -L unit) and skip the rest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" --sanitize >/dev/null
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
cd "$root/build-asan"
ctest --output-on-failure --timeout 300 -j "$(nproc)" "$@"
if (($# == 0)); then
  "$root/scripts/fuzz.sh" 45
  "$root/scripts/stress.sh"
  "$root/scripts/package.sh"
fi
