#!/usr/bin/env bash
# The desktop application as a user starts it: on a private headless desktop (Xvfb, a tray host,
# a session bus with an unlocked gnome-keyring and the dunst notification daemon) with a
# temporary home, test_app.py starts quillmere-pc (argument 1) and a Python phone on loopback.
# Screenshots go to the folder of argument 2. Further arguments name another program to run
# there instead of the tests (bench/app_soak.py). Stops what it started, by process id.
set -euo pipefail

app=$1
shots=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home" "$work/run" "$shots"
chmod 700 "$work/run"
export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS XDG_SESSION_TYPE QUILLMERE_RELAY_URL

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
pids+=("$!")
for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=:$(cat "$work/display") QT_QPA_PLATFORM=xcb

trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 28 \
  >"$work/trayer.log" 2>&1 &
pids+=("$!")

export QM_APP=$app QM_SHOTS=$shots
dbus-run-session -- bash -euo pipefail -c '
  printf "%s" test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  gdbus wait --session --timeout 10 org.freedesktop.secrets
  dunst >"$HOME/dunst.log" 2>&1 &
  dunst_pid=$!
  trap "kill $dunst_pid 2>/dev/null || true; wait $dunst_pid 2>/dev/null || true" EXIT
  gdbus wait --session --timeout 10 org.freedesktop.Notifications
  here=$1
  shift
  if [ $# -gt 0 ]; then "$@"; exit; fi
  cd "$here"
  /usr/bin/python3 -m pytest -q -p no:cacheprovider test_app.py
' desktop-app "$here" "$@"
