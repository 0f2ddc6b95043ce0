#!/usr/bin/env bash
# Runs the keychain test binary against a real Secret Service: gnome-keyring on a private
# session bus, in a throwaway home. Starts and stops only its own processes.
# Usage: run.sh <test binary>
set -euo pipefail
test_bin=$1

if [ -z "${2:-}" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/home" "$work/run"
  chmod 700 "$work/run"
  export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_DATA_HOME=$work/home/.local/share
  export XDG_CONFIG_HOME=$work/home/.config XDG_CACHE_HOME=$work/home/.cache
  unset DISPLAY WAYLAND_DISPLAY
  # No bus at all: the keychain must say it cannot be used.
  DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus" "$test_bin" --gtest_filter='NoService.*'
  # Before any keyring is made in this home.
  dbus-run-session -- bash "$0" "$test_bin" --no-keyring
  dbus-run-session -- bash "$0" "$test_bin" --inside-bus
  exit 0
fi

if [ "$2" = "--no-keyring" ]; then
  # A service that has never had a keyring; its prompt to make one cannot show without a display.
  gnome-keyring-daemon --foreground --components=secrets </dev/null >/dev/null 2>&1 &
else
  gnome-keyring-daemon --foreground --unlock --components=secrets <<<"test-password" >/dev/null &
fi
daemon=$!
trap 'kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true' EXIT
# The daemon takes its bus name asynchronously.
gdbus wait --session --timeout 10 org.freedesktop.secrets
if [ "$2" = "--no-keyring" ]; then
  "$test_bin" --gtest_filter='NoKeyring.*'
  exit 0
fi
"$test_bin" --gtest_filter='Unlocked.*'
"$test_bin" --gtest_filter='Locked.*'
