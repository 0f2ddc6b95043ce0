# Sourced by the scripts that run programs on a private headless desktop:
#   source headless_desktop.sh WIDTHxHEIGHT [more Xvfb options]
# Makes a temporary home and runtime folder (`$work`), starts an Xvfb server on a free display and
# a tray host (trayer; none when QM_NO_TRAY_HOST is set), and exports DISPLAY. Appending to `pids` has a process stopped, by its id,
# when the script exits.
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
export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/home/.config \
  XDG_DATA_HOME=$work/home/.local/share
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS XDG_SESSION_TYPE

# A desktop inside a network namespace of its own sets QM_FIRST_DISPLAY: a server that chooses
# its display sees only its own namespace's servers, so it could take a number that one outside
# holds; such a desktop takes the first free display from that number up instead.
start_xvfb() {
  Xvfb "$@" -displayfd 3 -screen 0 "$size" -nolisten tcp "${extra[@]}" 3>"$work/display" 2>"$work/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 200); do
    [ -s "$work/display" ] && return 0
    kill -0 "$xvfb_pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}
size="$1x24"
extra=("${@:2}")
if [ -n "${QM_FIRST_DISPLAY:-}" ]; then
  for n in $(seq "$QM_FIRST_DISPLAY" $((QM_FIRST_DISPLAY + 49))); do
    start_xvfb ":$n" && break
    wait "$xvfb_pid" 2>/dev/null || true
  done
else
  start_xvfb || true
fi
pids+=("$xvfb_pid")
[ -s "$work/display" ] || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=:$(cat "$work/display") QT_QPA_PLATFORM=xcb

if [ -z "${QM_NO_TRAY_HOST:-}" ]; then
  trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 28 \
    >"$work/trayer.log" 2>&1 &
  pids+=("$!")
fi
