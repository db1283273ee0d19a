#!/usr/bin/env bash
# Ends thousands of pairings at random moments on real threads under ThreadSanitizer: the
# teardown stress test and the serial queues' tests, built alone in build-tsan/.
# Usage: scripts/stress.sh [pairings, default 2000]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build-tsan"
cmake -S "$root" -B "$dir" -G Ninja -DRH_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$dir" -j "$(nproc)" --target teardown_stress_test runtime_test >/dev/null
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
RH_STRESS_PAIRINGS="${1:-2000}" "$dir/tests/unit/host/teardown_stress_test" --gtest_brief=1
"$dir/tests/unit/platform/runtime_test" --gtest_brief=1
