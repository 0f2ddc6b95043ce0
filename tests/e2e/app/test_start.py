"""The application's starts that fail, or that cannot show the icon, as a user meets them on the
headless desktop of start.sh (which has no tray host). Each start gets a session bus of its own
(no service is started on demand) with the dunst notification daemon, a record of the
notifications posted on it, and the keyring the case needs: unlocked, locked, missing or none."""

import asyncio
import os
import pathlib
import re
import signal
import subprocess
import sys
import tempfile

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from phone import WAIT, seed_device  # noqa: E402
from test_app import CENTRE, alert_text, connect, listening_port, wait_until, windows  # noqa: E402

APP = os.environ["QM_APP"]
SHOTS = pathlib.Path(os.environ["QM_SHOTS"])
HEADING = "설정 폴더를 열 수 없어 시작하지 못했습니다."

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class Desktop:
    """A session on its own bus: the environment a program started in it gets, the processes
    started for it (stopped in reverse order, by process id) and the notifications posted."""

    def __init__(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(dir=os.environ["HOME"]))
        self.run = self.dir / "run"
        self.run.mkdir(mode=0o700)
        self.env = {**os.environ, "HOME": str(self.dir), "XDG_RUNTIME_DIR": str(self.run),
                    "XDG_DATA_HOME": str(self.dir / "data"), "XDG_CONFIG_HOME": str(self.dir / "config")}
        self.folder = self.dir / "data" / "kr.morrowen.Quillmere-PC"
        self.monitor_log = self.dir / "notify.log"
        self.processes = []

    def begin(self, keyring):
        config = self.dir / "bus.conf"
        config.write_text(BUS_CONFIG.format(dir=self.dir))
        bus = self.start(["dbus-daemon", "--config-file", str(config), "--nofork", "--print-address=1"],
                         stdout=subprocess.PIPE, text=True)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        with open(self.monitor_log, "w") as out:
            self.start(["dbus-monitor", "interface='org.freedesktop.Notifications',member='Notify'"], stdout=out)
        wait_until(lambda: "NameAcquired" in self.monitor_log.read_text(), "dbus-monitor never connected")
        self.start(["dunst"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wait_for_name("org.freedesktop.Notifications")
        if keyring is not None:
            self.start_keyring(keyring)

    def start(self, argv, **kwargs):
        process = subprocess.Popen(argv, env=self.env, **kwargs)
        self.processes.append(process)
        return process

    def wait_for_name(self, name):
        subprocess.run(["gdbus", "wait", "--session", "--timeout", str(WAIT), name], env=self.env, check=True)

    def start_keyring(self, state):
        """gnome-keyring: "unlocked" (its login keyring made and unlocked with a password),
        "locked" (the same, then locked) or "missing" (no keyring at all)."""
        daemon = ["gnome-keyring-daemon", "--foreground", "--components=secrets"]
        if state == "missing":
            self.start(daemon, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        else:
            keyring = self.start(daemon + ["--unlock"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            keyring.stdin.write(b"test-password")
            keyring.stdin.close()
        self.wait_for_name("org.freedesktop.secrets")
        if state == "locked":
            subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets",
                            "--object-path", "/org/freedesktop/secrets",
                            "--method", "org.freedesktop.Secret.Service.Lock",
                            "['/org/freedesktop/secrets/collection/login']"],
                           env=self.env, check=True, capture_output=True)

    def notifications(self):
        """(summary, body) of each notification posted so far."""
        calls = self.monitor_log.read_text().split("method call ")[1:]
        found = []
        for call in calls:
            strings = re.findall(r'^\s+string "(.*)"$', call, re.M)
            if "member=Notify" in call.splitlines()[0] and len(strings) >= 4:
                found.append((strings[2], strings[3]))
        return found

    def log_text(self):
        logs = sorted((self.folder / "logs").glob("quillmere-pc.*.log"))
        return logs[-1].read_text() if logs else ""

    def stop(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
            process.wait(WAIT)


@pytest.fixture
def desktop(request):
    made = []

    def make(keyring=None):
        made.append(Desktop())
        made[-1].begin(keyring)
        return made[-1]

    yield make
    for each in made:
        each.stop()


@pytest.mark.parametrize("env, line, notice", [
    pytest.param({"DISPLAY": None}, "no X display (DISPLAY is not set)",
                 "X 디스플레이가 없어 시작하지 못했습니다. X11 데스크탑 세션에서 실행해 주세요.", id="no display"),
    pytest.param({"DISPLAY": os.environ["DISPLAY"] + ".9"}, "cannot open the X display",
                 "X 디스플레이에 연결할 수 없어 시작하지 못했습니다. X11 데스크탑 세션에서 실행해 주세요.",
                 id="a display that cannot be opened"),
    pytest.param({"XDG_SESSION_TYPE": "wayland"}, "this is a Wayland session",
                 "Wayland 세션에서는 시작할 수 없습니다. X11(Xorg) 세션으로 로그인해 주세요.", id="Wayland"),
])
def test_a_desktop_that_cannot_be_served_is_refused_on_stderr_and_in_a_notification(desktop, env, line, notice):
    session = desktop()
    run_env = {k: v for k, v in {**session.env, **env}.items() if v is not None}
    done = subprocess.run([APP], env=run_env, capture_output=True, text=True, timeout=WAIT)
    assert done.returncode == 1
    assert done.stderr.count("\n") == 1 and line in done.stderr and "X11" in done.stderr, done.stderr
    wait_until(lambda: ("Quillmere PC", notice) in session.notifications(), f"no notification: {session.notifications()}")
    assert not session.folder.exists(), "a refused start touches no settings folder"


def tray_icon_docked():
    """True when the application's icon sits in the tray host's panel."""
    panels = subprocess.run(["xdotool", "search", "--name", "^panel$"], capture_output=True, text=True).stdout.split()
    for panel in panels:
        tree = subprocess.run(["xwininfo", "-tree", "-id", panel], capture_output=True, text=True).stdout
        if '"quillmere-pc"' in tree:
            return True
    return False


def test_without_a_tray_host_it_serves_phones_says_so_and_the_icon_comes_with_a_tray(desktop):
    session = desktop("unlocked")
    seed_device(session.folder)
    app = subprocess.Popen([APP], env=session.env, stderr=subprocess.PIPE, text=True)
    trayer = None
    try:
        notice = "패널에 트레이가 없어 아이콘을 보일 수 없습니다. 폰 연결은 받고 있으며, 트레이가 생기면 아이콘이 나타납니다."
        wait_until(lambda: ("Quillmere PC", notice) in session.notifications(), "no notification about the tray")
        assert "warning quillmere_pc: 패널에 트레이가 없어 아이콘을 보일 수 없습니다" in session.log_text()
        port = wait_until(lambda: listening_port(app.pid), "the application never listened")

        async def phone():
            p = await connect(port, session.folder)
            await p.hello()
            await p.ws.close()

        asyncio.run(phone())
        assert not tray_icon_docked()  # this desktop had no tray until now

        trayer = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                                   "120", "--heighttype", "pixel", "--height", "28"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(tray_icon_docked, "the icon never came into the tray")
        subprocess.run(["import", "-window", "root", str(SHOTS / "tray-arrived.png")], check=True)

        app.send_signal(signal.SIGTERM)
        assert app.wait(WAIT) == 0
        stderr = app.stderr.read()
        assert stderr.count("Quillmere PC: the panel has no system tray") == 1, stderr
    finally:
        if app.poll() is None:
            app.kill()
            app.wait()
        if trayer is not None:
            trayer.terminate()
            trayer.wait(WAIT)


@pytest.mark.parametrize("keyring, help_text", [
    pytest.param("locked", "시스템 키링(키 모음)이 잠겨 있어 이 PC의 열쇠를 꺼낼 수 없습니다.\n"
                 "데스크탑에 암호로 로그인하면 로그인 키링이 풀립니다. 또는 \"암호 및 키\"(Seahorse) 같은 키링 관리자에서 "
                 "기본 키링을 풀고 다시 실행해 주세요.", id="locked"),
    pytest.param("missing", "시스템 키링(키 모음)에 기본 키링이 없습니다.\n"
                 "\"암호 및 키\"(Seahorse) 같은 키링 관리자에서 키링을 만들어 기본으로 정하고 다시 실행해 주세요.",
                 id="no default keyring"),
    pytest.param(None, "시스템 키링(키 모음) 서비스가 실행되고 있지 않습니다.\n"
                 "gnome-keyring 같은 키링 서비스가 도는 데스크탑 세션에서 실행해 주세요.", id="no keyring service"),
])
def test_a_keyring_that_cannot_be_used_is_named_in_the_start_alert(desktop, keyring, help_text):
    session = desktop(keyring)
    app = subprocess.Popen([APP], env=session.env, stderr=subprocess.PIPE, text=True)
    try:
        text = alert_text(HEADING)
        assert text == f"Quillmere PC\n\n{HEADING}\n\n{session.folder}\n{help_text}", text
        subprocess.run(["import", "-window", "root", str(SHOTS / f"keyring-{keyring or 'no-service'}.png")], check=True)
        assert listening_port(app.pid) is None
        subprocess.run(["xdotool", "mousemove", *CENTRE, "key", "Return"], check=True)  # "확인"
        assert app.wait(WAIT) == 1, app.stderr.read()
        assert not windows("Quillmere PC")
        # The service's own words stay in the log.
        assert "error quillmere_pc: 시작하지 못했습니다: keychain " in session.log_text()
    finally:
        if app.poll() is None:
            app.kill()
            app.wait()
