#!/usr/bin/env bash
# Runs each test program given on a private headless desktop: an Xvfb server on a free display,
# a tray host (trayer), a private session bus and the dunst notification daemon, with a
# temporary home. Stops what it started, by process id.
set -euo pipefail

source "$(dirname "$0")/../../tests/support/headless_desktop.sh" 1280x1024

dbus-run-session -- bash -euo pipefail -c '
  dunst >"$HOME/dunst.log" 2>&1 &
  dunst_pid=$!
  trap "kill $dunst_pid 2>/dev/null || true; wait $dunst_pid 2>/dev/null || true" EXIT
  gdbus wait --session --timeout 10 org.freedesktop.Notifications
  for program in "$@"; do "$program"; done
' desktop-tests "$@"
