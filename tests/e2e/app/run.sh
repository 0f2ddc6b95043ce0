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
source "$here/../../support/headless_desktop.sh" 1280x800 -noreset
mkdir -p "$shots"
unset QUILLMERE_RELAY_URL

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
