#!/usr/bin/env bash
# Sets up a fresh machine, builds the programs and runs the whole service on this machine: the
# relay on a loopback port with the controller page and the host registered with it, and prints
# the address to open (scripts/demo.sh; the arguments go to it: [PORT]).
# scripts/run.sh --host-only [ARGS...] builds and runs the host alone, with the relay that
# /etc/remote-host/relay.conf names (or the one it was built for); ARGS go to remote-host.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ "${1:-}" != "--host-only" ]]; then
  exec "$root/scripts/demo.sh" "$@"
fi
shift
"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -G Ninja >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target remote-host
exec "$root/build/remote-host" "$@"
