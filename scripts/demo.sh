#!/usr/bin/env bash
# Tries the whole service on this machine: sets the machine up, builds the relay and the host,
# starts remote-relay on a loopback port with the controller page and remote-host registered with
# it, and prints the device ID and the address to open in a browser. Ctrl-C stops both.
# Usage: scripts/demo.sh [PORT]   (default 8780; 0 takes any free port)
# REMOTE_DEMO_BUILD=DIR uses the programs already built in DIR (a build tree of this project)
# instead of setting up and building build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
port=${1:-8780}
[[ "$port" =~ ^[0-9]+$ ]] || { echo "usage: scripts/demo.sh [PORT]" >&2; exit 2; }
if [[ -z "${DISPLAY:-}" ]]; then
  echo "demo: remote-host shares an X11 desktop; run this inside one (DISPLAY is not set)" >&2
  exit 1
fi

build=${REMOTE_DEMO_BUILD:-}
if [[ -z "$build" ]]; then
  build="$root/build"
  "$root/scripts/setup.sh"
  launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$root" -B "$build" -G Ninja "${launcher[@]}" >/dev/null
  cmake --build "$build" -j "$(nproc)" --target remote-relay remote-host
fi

work=$(mktemp -d)
relay_pid=""
host_pid=""
stop() {
  trap - EXIT INT TERM
  [[ -n "$host_pid" ]] && kill "$host_pid" 2>/dev/null || true
  [[ -n "$relay_pid" ]] && kill "$relay_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap stop EXIT
trap 'echo; echo "demo: stopping"; exit 0' INT TERM

"$build/server/remote-relay" --listen "127.0.0.1:$port" --web "$root/web" >"$work/relay.out" 2>"$work/relay.log" &
relay_pid=$!
listening=""
for _ in $(seq 100); do
  listening=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$work/relay.out")
  [[ -n "$listening" ]] && break
  kill -0 "$relay_pid" 2>/dev/null || break
  sleep 0.1
done
if [[ -z "$listening" ]]; then
  echo "demo: remote-relay did not start:" >&2
  cat "$work/relay.log" >&2
  exit 1
fi
port=$listening

"$build/remote-host" --relay "ws://127.0.0.1:$port/browser/v2/socket" &
host_pid=$!
cat <<TEXT

The relay listens on 127.0.0.1:$port (its log: $work/relay.log).
In the host's window (岚舟澄屿 · 远程中心) set the connection password with "设置 / 更改密码" and start
the service with "启动服务" if it is paused. Tick "允许键盘与鼠标控制" to let the page type and click.
Waiting for the host to register…
TEXT

device=""
while [[ -z "$device" ]]; do
  kill -0 "$relay_pid" 2>/dev/null || { echo "demo: remote-relay stopped" >&2; exit 1; }
  kill -0 "$host_pid" 2>/dev/null || { echo "demo: remote-host stopped" >&2; exit 1; }
  device=$(sed -n 's/.*(device \([0-9]\{10\}\)): registered$/\1/p' "$work/relay.log" | tail -n 1)
  [[ -n "$device" ]] || sleep 0.5
done
cat <<TEXT

Device ID:  $device
Open:       http://127.0.0.1:$port/?device=$device
Sign in there with the password you set; the host asks you to allow the connection unless
"无人值守" is ticked. Ctrl-C stops the relay and the host.
TEXT

# Until Ctrl-C, or until one of the two ends.
while kill -0 "$relay_pid" 2>/dev/null && kill -0 "$host_pid" 2>/dev/null; do
  sleep 1
done
echo "demo: $(kill -0 "$relay_pid" 2>/dev/null && echo remote-host || echo remote-relay) stopped"
