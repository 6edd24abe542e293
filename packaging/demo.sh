#!/usr/bin/env bash
# The demo: a data home with a demo TavrinOS image, the host with the real guest where KVM can
# run it and the simulated one elsewhere (the host's "auto" machine),
# tavrinctl's menu in this terminal and, where a display is available, tavrin-tray on the
# desktop. Usage: packaging/demo.sh BUILD_DIR
set -euo pipefail
BUILD=$(cd "${1:?usage: demo.sh BUILD_DIR}" && pwd)
DATA=${TAVRIN_DEMO_HOME:-$BUILD/demo-home}
HOST="$BUILD/Tavrin.app/Contents/Library/LoginItems/Tavrin Host.app/Contents/MacOS/Tavrin Host"
CTL="$BUILD/bin/tavrinctl"
TRAY="$BUILD/bin/tavrin-tray"

if [ ! -f "$DATA/os/disk.img" ]; then
  "$BUILD/bin/tavrin-guest" make-image "$DATA/os" --version 1.0.0 --offer 1.1.0 --memory-mib 512
fi
mkdir -p "$DATA/logs"

if "$CTL" status >/dev/null 2>&1; then
  echo "A Tavrin Host is already running for $(id -un); showing its menu."
  exec "$CTL"
fi

"$HOST" --tavrin-data-home "$DATA" >>"$DATA/logs/host.out" 2>&1 &
HOST_PID=$!
for _ in $(seq 100); do
  "$CTL" status >/dev/null 2>&1 && break
  kill -0 "$HOST_PID" 2>/dev/null || { echo "Tavrin Host did not start; see $DATA/logs/host.log" >&2; exit 1; }
  sleep 0.1
done

# The tray lives on with the desktop session (it waits for a host when none runs); a second
# one ends at once by itself.
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x "$TRAY" ]; then
  setsid "$TRAY" >>"$DATA/logs/tray.out" 2>&1 </dev/null &
  echo "tavrin-tray shows the host's menu in the desktop's tray too."
fi

# Ctrl-C ends the menu, not this script: the guest and the host are still stopped below.
trap 'true' INT
echo "Tavrin Host runs (pid $HOST_PID) on $DATA; its log is $DATA/logs/host.log."
"$CTL" || true

# Leaving the menu any other way than Quit still stops the guest and the host.
if "$CTL" status >/dev/null 2>&1; then
  echo "Stopping TavrinOS and Tavrin Host…"
  "$CTL" post quit 2>/dev/null || kill -TERM "$HOST_PID" 2>/dev/null || true
fi
wait "$HOST_PID" 2>/dev/null || true
echo "Tavrin Host has ended."
