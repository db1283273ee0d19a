#!/usr/bin/env bash
# Sets up a fresh machine, builds the program and runs the host. Arguments go to remote-host.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -G Ninja >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target remote-host
exec "$root/build/remote-host" "$@"
