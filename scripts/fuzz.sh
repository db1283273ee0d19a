#!/usr/bin/env bash
# Builds the fuzz targets (clang, ASan and UBSan, in build-fuzz/) and runs each for a bounded time,
# starting from its seed corpus in tests/fuzz/<name>_corpus. New inputs go to a scratch copy:
# the repository's corpus changes only by hand. A finding stops the run with the target's report
# and the input that caused it.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [target...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz/tests/fuzz"
seconds=${1:-60}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then targets=(rules host relay); fi
cmake -S "$root" -B "$root/build-fuzz" -G Ninja -DRH_SANITIZE=ON -DRH_BUILD_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$root/build-fuzz" -j "$(nproc)" --target "${targets[@]/%/_fuzz}" >/dev/null
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
pids=()
for name in "${targets[@]}"; do
  mkdir -p "$scratch/$name/corpus" "$scratch/$name/findings"
  cp -r "$root/tests/fuzz/${name}_corpus/." "$scratch/$name/corpus/"
  # The host's target reaches most of the program: libFuzzer's entropic scheduling then spends
  # most of the time weighing its tens of thousands of features, for no better coverage.
  extra=()
  [[ "$name" == host ]] && extra+=(-entropic=0)
  # Two at a time on two cores; each one bounded in time, memory and time per input.
  "$build/${name}_fuzz" "${extra[@]}" -max_total_time="$seconds" -rss_limit_mb=1024 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$scratch/$name/findings/" "$scratch/$name/corpus" >"$scratch/$name/log" 2>&1 &
  pids+=($!)
  if ((${#pids[@]} >= 2)); then wait "${pids[0]}" || true; pids=("${pids[@]:1}"); fi
done
for pid in "${pids[@]}"; do wait "$pid" || true; done
status=0
for name in "${targets[@]}"; do
  if compgen -G "$scratch/$name/findings/*" >/dev/null || ! grep -q "^Done [0-9]* runs" "$scratch/$name/log"; then
    echo "fuzz: ${name}_fuzz found a fault:"
    tail -60 "$scratch/$name/log"
    for finding in "$scratch/$name/findings/"*; do
      [[ -e "$finding" ]] && echo "input ($finding): $(base64 -w0 "$finding")"
    done
    status=1
  else
    echo "fuzz: ${name}_fuzz $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$scratch/$name/log"), $(grep -o 'cov: [0-9]*' "$scratch/$name/log" | tail -1)"
  fi
done
exit $status
