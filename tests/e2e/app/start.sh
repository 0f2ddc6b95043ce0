#!/usr/bin/env bash
# The desktop application's starts that fail or cannot show the icon, as a user meets them: on
# a private headless desktop without a tray host and with a temporary home, test_start.py gives
# each start a session bus, a notification daemon and a keyring of its own and starts
# quillmere-pc (argument 1) there. Screenshots go to the folder of argument 2. Stops what it
# started, by process id.
set -euo pipefail

app=$1
shots=$2
here=$(cd "$(dirname "$0")" && pwd)
export QM_NO_TRAY_HOST=1
source "$here/../../support/headless_desktop.sh" 1280x800 -noreset
mkdir -p "$shots"
unset QUILLMERE_RELAY_URL

export QM_APP=$app QM_SHOTS=$shots
cd "$here"
/usr/bin/python3 -m pytest -q -p no:cacheprovider test_start.py
