#!/usr/bin/env bash
# The ./run demo: a demo data home with a demo OS image, the bundled host started on it
# (which boots tavrin-guest), and its log. Ctrl-C powers the guest off and ends the host.
#   packaging/demo.sh BUILD_DIR        (TAVRIN_DEMO_HOME moves the demo folder; default .demo)
set -euo pipefail
BUILD=$(cd "${1:?usage: demo.sh BUILD_DIR}" && pwd)
ROOT=$(cd "$(dirname "$0")/.." && pwd)
DEMO=${TAVRIN_DEMO_HOME:-$ROOT/.demo}
DATA=$DEMO/data
HOST="$BUILD/Tavrin.app/Contents/Library/LoginItems/Tavrin Host.app/Contents/MacOS/Tavrin Host"
GUEST="$BUILD/bin/tavrin-guest"
RUNTIME=${XDG_RUNTIME_DIR:-/tmp/tavrin-runtime-$(id -u)}

mkdir -p "$DATA"
if [ ! -e "$DATA/os/disk.img" ]; then
  "$GUEST" make-image "$DATA/os" --version 1.0.0
fi

"$HOST" --tavrin-data-home "$DATA" 2>/dev/null &
HOST_PID=$!

state() { sed -n 's/.*"state": *"\([A-Za-z]*\)".*/\1/p' "$DATA/host-status.json" 2>/dev/null; }

# The guest's vsock folder is the one whose owner is this host.
vsock_folder() {
  local d
  for d in "$RUNTIME"/tavrin-vm-*; do
    [ -f "$d/owner" ] && [ "$(cat "$d/owner")" = "$HOST_PID" ] && { echo "$d"; return; }
  done
}

finish() {
  trap - EXIT INT TERM
  local folder
  folder=$(vsock_folder || true)
  if [ -n "$folder" ] && [ -S "$folder/vsock.sock" ]; then
    echo "== powering TavrinOS off"
    printf 'CONNECT 9100\npoweroff\n' | socat -t 2 - "UNIX-CONNECT:$folder/vsock.sock" >/dev/null 2>&1 || true
    for _ in $(seq 1 100); do
      case "$(state)" in starting|running|stopping) sleep 0.1 ;; *) break ;; esac
    done
  fi
  kill -TERM "$HOST_PID" 2>/dev/null || true
  wait "$HOST_PID" 2>/dev/null || true
  [ -n "${TAIL_PID:-}" ] && kill "$TAIL_PID" 2>/dev/null || true
  echo "== host ended; status: $(state)"
}
trap finish EXIT INT TERM

for _ in $(seq 1 100); do
  [ -n "$(state)" ] && break
  sleep 0.1
done
echo "== data home: $DATA"
echo "== host-status.json:"
cat "$DATA/host-status.json" 2>/dev/null || true
echo
echo "== logs/host.log and logs/console.log (Ctrl-C to stop)"
tail -n +1 -F "$DATA/logs/host.log" "$DATA/logs/console.log" 2>/dev/null &
TAIL_PID=$!
wait "$HOST_PID" || true
