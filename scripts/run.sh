#!/usr/bin/env bash
# Sets up a fresh machine, builds and runs the host. Arguments go to remote-host.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" >/dev/null
exec "$root/build/remote-host" "$@"
