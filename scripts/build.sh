#!/usr/bin/env bash
# Configures and builds. Usage: scripts/build.sh [--sanitize] [extra cmake -D options...]
# The plain build goes to build/, the sanitizer build to build-asan/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir="$root/build"
opts=()
if [[ "${1:-}" == "--sanitize" ]]; then
  shift
  dir="$root/build-asan"
  opts+=(-DRH_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
fi
cmake -S "$root" -B "$dir" -G Ninja "${opts[@]}" "$@"
cmake --build "$dir" -j "$(nproc)"
echo "$dir"
