#!/usr/bin/env bash
# Runs each test program given on a private headless desktop: an Xvfb server on a free display,
# a tray host (trayer), a private session bus and the dunst notification daemon, with a
# temporary home. Stops what it started, by process id.
set -euo pipefail

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home" "$work/run"
chmod 700 "$work/run"
export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/home/.config
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=("$!")
for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=:$(cat "$work/display") QT_QPA_PLATFORM=xcb

# A tray host for the tray icon.
trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 28 \
  >"$work/trayer.log" 2>&1 &
pids+=("$!")

dbus-run-session -- bash -euo pipefail -c '
  dunst >"$HOME/dunst.log" 2>&1 &
  dunst_pid=$!
  trap "kill $dunst_pid 2>/dev/null || true; wait $dunst_pid 2>/dev/null || true" EXIT
  gdbus wait --session --timeout 10 org.freedesktop.Notifications
  for program in "$@"; do "$program"; done
' desktop-tests "$@"
