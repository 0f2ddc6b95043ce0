"""The desktop application started as a user starts it, on the headless desktop of run.sh: one
instance per user, its log, a phone on loopback that views the screen, moves the pointer and
uploads a file, pairing a new phone by PIN through the alerts, the file-access modes and a
browse folder added through the tray menu, a start that fails on its settings folder, the
tray menu (by either click, also while a window is open), and quitting from the menu or by a signal."""

import asyncio
import base64
import hashlib
import json
import os
import pathlib
import re
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

import pytest
import websockets

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from phone import WAIT, Phone, b64url, client_context, seed_device  # noqa: E402

APP = os.environ["QM_APP"]
SHOTS = pathlib.Path(os.environ["QM_SHOTS"])
FOLDER = pathlib.Path(os.environ["XDG_DATA_HOME"]) / "kr.morrowen.Quillmere-PC"
PORTS = [47811, 47812, 47813, 47814, 47815]
TRAY_ICON = (1268, 14)  # trayer's one icon, at the top right
CENTRE = ("640", "330")  # inside an alert: with no window manager keys go to the window under the pointer
ALERT = "Quillmere PC"
FILE_MENU = ["Down"] * 5 + ["Right"]  # "파일 전송" opened (the P2P row is off with outside connections off, so skipped)
FILE_ROWS = {"off": 0, "read": 1, "write": 2, "both": 3}  # Down presses from its first row
ADD_FOLDER_ROW = 4


def log_text():
    logs = sorted((FOLDER / "logs").glob("quillmere-pc.*.log"))
    return logs[-1].read_text() if logs else ""


def wait_until(check, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = check()
        if got:
            return got
        time.sleep(0.1)
    raise AssertionError(f"{what}; log: {log_text()}")


def listening_port(pid):
    """The first of the service's ports that process `pid` listens on: other tests on this
    machine may run a service on the same ports at the same time."""
    out = subprocess.run(["ss", "-Hltnp"], capture_output=True, text=True, check=True).stdout
    held = {int(m.group(1)) for m in re.finditer(rf":(\d+)\s.*pid={pid},", out)}
    return next((port for port in PORTS if port in held), None)


def pointer():
    out = subprocess.run(["xdotool", "getmouselocation"], capture_output=True, text=True, check=True).stdout
    return tuple(int(v) for v in re.findall(r"[xy]:(\d+)", out))


def shot(name):
    path = SHOTS / name
    subprocess.run(["import", "-window", "root", str(path)], check=True)
    return path


async def connect(port, folder=FOLDER):
    ws = await websockets.connect(f"wss://127.0.0.1:{port}/", ssl=client_context(), server_hostname="Quillmere PC",
                                  open_timeout=WAIT)
    peer = ws.transport.get_extra_info("ssl_object").getpeercert(binary_form=True)
    assert hashlib.sha256(peer).digest() == hashlib.sha256((folder / "cert.der").read_bytes()).digest()
    return Phone(ws)


def clipboard():
    """The CLIPBOARD selection's text, as the application that owns it gives it."""
    from Xlib import X, display as xdisplay
    d = xdisplay.Display()
    try:
        win = d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
        target, prop = d.intern_atom("UTF8_STRING"), d.intern_atom("QM_CLIP")
        win.convert_selection(d.intern_atom("CLIPBOARD"), target, prop, X.CurrentTime)
        d.flush()
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if d.pending_events():
                ev = d.next_event()
                if ev.type == X.SelectionNotify:
                    got = win.get_full_property(prop, X.AnyPropertyType)
                    return got.value.decode() if got else ""
            else:
                time.sleep(0.05)
        raise AssertionError("no clipboard answer")
    finally:
        d.close()


def app_windows():
    """The application's windows on the screen now: its tray icon, alerts and open menus."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--classname", "quillmere"],
                           capture_output=True, text=True)
    return set(found.stdout.split())


def open_menu():
    """Opens the tray menu and waits until it is on the screen. A click that comes before the tray
    host has mapped the icon is lost, so it is clicked again after a while."""
    before = app_windows()
    for _ in range(20):
        subprocess.run(["xdotool", "mousemove", str(TRAY_ICON[0]), str(TRAY_ICON[1]), "click", "3"], check=True)
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            if app_windows() - before:
                return
            time.sleep(0.1)
    raise AssertionError(f"the tray menu never opened; log: {log_text()}")


def menu_pick(keys, picture=None):
    """Opens the tray menu and works it with these keys (the last one picks), with a screenshot
    before the pick."""
    open_menu()
    subprocess.run(["xdotool", "key", "--delay", "200", *keys[:-1]], check=True)
    if picture:
        shot(picture)
    subprocess.run(["xdotool", "key", keys[-1]], check=True)


def saved_settings():
    return json.loads((FOLDER / "settings.json").read_text())


def windows(name):
    """The shown windows of this title: the application's alerts carry its name, Quillmere PC."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(name)}$"],
                           capture_output=True, text=True)
    return found.stdout.split()


def copied_text(has):
    """The text of the alert under the pointer as its Ctrl+C copies it (title, blank line,
    message), once it holds `has`: copied again until then, since a window just shown may not
    take keys yet."""
    def copied():
        subprocess.run(["xdotool", "mousemove", *CENTRE, "key", "ctrl+c"], check=True)
        text = clipboard()
        return text if has in text else None
    return wait_until(copied, f"no alert saying {has!r}")


def alert_text(heading):
    """The text of the application's alert in front (see copied_text), once one is shown: the
    clipboard may still hold an earlier alert's text."""
    wait_until(lambda: windows(ALERT), "no alert came")
    return copied_text(heading)


def answer_alert(keys):
    """Works the alert in front with these keys, then waits until the application has acted on
    the answer: it serves the clipboard on the thread that showed the alert, so its answer to
    a clipboard request comes after the alert's work is done."""
    subprocess.run(["xdotool", "mousemove", *CENTRE, "key", "--delay", "100", *keys], check=True)
    wait_until(lambda: not windows(ALERT), "the alert stayed open")
    clipboard()


def start_app(**settings):
    """Starts the application once its settings folder holds the paired phone and these
    settings (over what earlier runs saved)."""
    if not FOLDER.exists():
        seed_device(FOLDER)
        (FOLDER / "settings.json").write_text(json.dumps({"fileAccess": "both"}))
    if settings:
        (FOLDER / "settings.json").write_text(json.dumps({**saved_settings(), **settings}))
    app = subprocess.Popen([APP], stderr=subprocess.PIPE, text=True)
    port = wait_until(lambda: listening_port(app.pid), "the application never listened", timeout=20)
    wait_until(lambda: "다시 시작 뒤 자동 로그인: NotOff" in log_text(), "start-up never finished")
    time.sleep(2)  # the tray host embeds the icon
    return app, port


def quit_from_menu(app):
    menu_pick(["Up", "Return"])  # the last item: "종료"
    assert app.wait(WAIT) == 0, app.stderr.read()


async def next_text(phone, kind):
    """The next text message of this type, skipping frames and status pushes."""
    while True:
        message = await asyncio.wait_for(phone.ws.recv(), WAIT)
        if isinstance(message, str):
            decoded = json.loads(message)
            if decoded["type"] == kind:
                return decoded
            assert decoded["type"] in ("relay", "direct", "rdp", "files", "view_state", "pong"), decoded


async def next_binary(phone):
    while True:
        message = await asyncio.wait_for(phone.ws.recv(), WAIT)
        if isinstance(message, bytes):
            return message


def test_the_application_serves_a_phone_and_quits_from_its_menu():
    app, port = start_app()
    try:

        # A second start waits about 3 s and leaves quietly.
        started = time.monotonic()
        second = subprocess.run([APP], capture_output=True, text=True, timeout=WAIT)
        took = time.monotonic() - started
        assert second.returncode == 0 and second.stdout == "" and second.stderr == ""
        assert 2.9 <= took <= 6, took

        async def phone():
            p = await connect(port)
            await p.hello()
            await p.send(type="view_start", id=2, width=640, height=640, zoom=0)
            frame = await next_binary(p)
            assert frame[:4] == b"QMV1"
            before = pointer()
            await p.send(type="mouse_move", dx=25, dy=-10)
            await asyncio.sleep(0.5)
            after = pointer()
            assert (after[0] - before[0], after[1] - before[1]) == (25, -10), (before, after)
            await p.send(type="view_stop", id=3)

            # An upload lands in the receive folder.
            data = os.urandom(100_000)
            await p.send(type="file_put", id=4, name="사진.jpg", size=len(data))
            ok = await next_text(p, "file_put_ok")
            for at in range(0, len(data), 65536):
                await p.ws.send(b"QMF1" + struct.pack(">IQ", ok["transfer"], at) + data[at:at + 65536])
                await next_text(p, "file_ack")
            sha = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            await p.send(type="file_put_end", transfer=ok["transfer"], sha256=sha)
            done = await next_text(p, "file_done")
            assert done["name"] == "사진.jpg"
            received = pathlib.Path(os.environ["HOME"]) / "Downloads" / "Quillmere" / "사진.jpg"
            assert received.read_bytes() == data
            await p.ws.close()

        asyncio.run(phone())

        # The start-up lines, in order, then one probe line per folder tried.
        text = wait_until(lambda: log_text().count("파일 전송: \"") >= 6 and log_text(), "the probe never reported")
        order = ["Quillmere PC 시작, 설정 폴더 " + str(FOLDER), "블루투스 주소: None",
                 "다시 실행했을 때 창을 띄우는 신호를 들을 수 없습니다", "Store 판(포장된 상태): false",
                 "다시 시작 뒤 자동 로그인: NotOff", "파일 전송: \""]
        at = [text.find(line) for line in order]
        assert all(i >= 0 for i in at) and at == sorted(at), (at, text.splitlines())
        assert "같은 네트워크 받기: Open" in text

        # The tray menu, then its last item: quit.
        open_menu()
        assert shot("tray-menu.png").stat().st_size > 0
        subprocess.run(["xdotool", "key", "Escape"], check=True)
        wait_until(lambda: len(app_windows()) == 1, "the tray menu stayed open")  # the icon alone

        # Quitting while a phone is connected: the service says goodbye before the process ends.
        seen = []

        async def connected_phone(ready):
            p = await connect(port)
            await p.hello()
            ready.set()
            seen.extend(await p.until_closed(timeout=WAIT))

        ready = threading.Event()
        holder = threading.Thread(target=lambda: asyncio.run(connected_phone(ready)))
        holder.start()
        assert ready.wait(WAIT)
        quit_from_menu(app)
        holder.join(WAIT)
        assert not holder.is_alive()
        assert {"type": "bye", "reason": "shutdown"} in [{k: m.get(k) for k in ("type", "reason")} for m in seen], seen

        # The log tells what happened: each connection and its end, the view, the file, and the
        # quit as the last line.
        text = log_text()
        for line in ["폰 연결: 시험 폰 (집 안, 127.0.0.1)", "화면 보기 시작: 시험 폰 (JPEG)", "화면 보기 끝: 시험 폰 (폰이 멈춤)",
                     "폰에서 파일 받음: 사진.jpg (100000바이트, 시험 폰)", "폰 연결 끊김: 시험 폰 (폰이 연결을 닫음)",
                     "폰 연결 끊김: 시험 폰 (서버를 멈춤)"]:
            assert line in text, text
        assert text.rstrip().endswith("Quillmere PC 종료"), text
    finally:
        if app.poll() is None:
            app.kill()
            app.wait()


def digits(label, *parts, count):
    h = hashlib.sha256(label + b"".join(parts)).digest()
    return str(int.from_bytes(h[:4], "big") % 10 ** count).zfill(count)


def test_a_new_phone_pairs_by_pin_through_the_dialogs():
    app, port = start_app()
    try:
        menu_pick(["Down", "Return"], "menu-new-phone.png")  # "새 폰 연결": no private address here, so number pairing opens
        time.sleep(1)

        async def phone():
            p = await connect(port)
            nonce = os.urandom(32)
            await p.send(type="pair_start", id=1, deviceName="새 시험 폰", platform="android",
                         commit=b64url(hashlib.sha256(b"qm-pair-commit" + nonce).digest()), pin=True)
            challenge = await p.recv()
            assert challenge["type"] == "pair_challenge", challenge
            server_nonce = base64.urlsafe_b64decode(challenge["serverNonce"] + "=")
            await p.send(type="pair_reveal", id=2, phoneNonce=b64url(nonce))
            # The user reads the numbers off the code alert (here: copied from it).
            text = await asyncio.to_thread(copied_text, "폰에 이 숫자를 모두 입력해 주세요")
            shot("pairing-dialog.png")
            found = re.search(r"(\d{5}) (\d{5})", text)
            assert found, text
            sas, pin = found.groups()
            cert = p.ws.transport.get_extra_info("ssl_object").getpeercert(binary_form=True)
            assert sas == digits(b"qm-pair-sas", hashlib.sha256(cert).digest(), nonce, server_nonce, count=5)
            await asyncio.sleep(2.5)  # a PIN counts once the code was shown for 2 s
            await p.send(type="pair_entered", id=3, pin=pin)
            await asyncio.to_thread(copied_text, "폰에서 숫자가 확인되었습니다")
            shot("pairing-confirm.png")
            subprocess.run(["xdotool", "mousemove", *CENTRE, "key", "Tab", "space"], check=True)  # "연결 허용"
            ok = await p.recv()
            assert ok["type"] == "pair_ok", ok
            await p.ws.close()
            secrets.extend([sas, pin, ok["token"], b64url(nonce)])

            again = await connect(port)
            await again.send(type="hello", id=1, proto=1, deviceId=ok["deviceId"], token=ok["token"])
            assert (await again.recv())["type"] == "welcome"
            await again.ws.close()

        secrets = []
        asyncio.run(phone())
        # The connection help that came with the number window went with it.
        wait_until(lambda: not windows(ALERT), "the connection help stayed open after the phone paired")
        quit_from_menu(app)
        # The pairing is one line with its method and outcome; nothing of its secrets is logged.
        text = log_text()
        assert "짝 맺기(숫자): 새 시험 폰, 짝 맺음" in text, text
        messages = [line.split(": ", 1)[-1] for line in text.splitlines()]
        assert len(secrets) == 4
        assert not [m for m in messages if any(s in m for s in secrets)], text
    finally:
        if app.poll() is None:
            app.kill()
            app.wait()


def menu_shown():
    """Whether the application's tray menu is on the screen: a window of the application that
    is shown past the window manager, as popups are (its alerts are not)."""
    from Xlib import X, display as xdisplay
    d = xdisplay.Display()
    try:
        for win in d.screen().root.query_tree().children:
            attributes = win.get_attributes()
            if attributes.map_state != X.IsViewable or not attributes.override_redirect:
                continue
            if "quillmere-pc" in (win.get_wm_class() or ()) and win.get_geometry().width > 1:
                return True
        return False
    finally:
        d.close()


def test_a_left_click_opens_the_menu_and_it_quits_while_a_window_is_open():
    app, port = start_app()
    try:
        menu_pick(["Down", "Return"])  # "새 폰 연결": the number pairing's help opens
        wait_until(lambda: windows(ALERT), "the connection help never opened")
        subprocess.run(["xdotool", "mousemove", str(TRAY_ICON[0]), str(TRAY_ICON[1]), "click", "1"], check=True)
        wait_until(menu_shown, "a left click on the icon opened no menu")
        shot("menu-over-help.png")
        subprocess.run(["xdotool", "key", "Up", "Return"], check=True)  # the last item: "종료"
        assert app.wait(WAIT) == 0, app.stderr.read()
        assert not windows(ALERT)
    finally:
        if app.poll() is None:
            app.kill()
            app.wait()


async def files_message(port):
    """The file state a phone that connects now is told."""
    p = await connect(port)
    await p.hello()
    got = await next_text(p, "files")
    await p.ws.close()
    return got


WRITE_QUESTION = "폰에서 이 PC의 내 폴더(데스크탑, 문서 등)에\n파일을 넣을 수 있습니다."

# In order, from "read": the mode picked in the menu, the keys that answer the confirmation
# (none: there is none) and the mode saved after the step.
FILE_MODE_STEPS = [
    ("write", ["Escape"], "read"),  # leaving a mode that does not write asks first
    ("both", ["Return"], "read"),  # the focused button: "아니오"
    ("both", ["Tab", "space"], "both"),  # "허용"
    ("write", None, "write"),  # from a writing mode: saved at once
    ("off", None, "off"),
    ("write", ["Tab", "space"], "write"),  # from off it asks again
]


def test_a_writing_file_mode_is_saved_only_once_the_user_allows_it():
    app, port = start_app(fileAccess="read")
    try:
        for step, (mode, keys, saved) in enumerate(FILE_MODE_STEPS):
            before = (FOLDER / "settings.json").read_bytes()
            menu_pick(FILE_MENU + ["Down"] * FILE_ROWS[mode] + ["Return"], f"file-mode-{step}-{mode}.png")
            if keys is None:
                wait_until(lambda: saved_settings()["fileAccess"] == saved, f"step {step}: {mode} was not saved")
                assert not windows(ALERT), f"step {step}: a confirmation came"
                continue
            text = alert_text(WRITE_QUESTION)
            assert text.endswith("허용하시겠어요?"), text
            shot(f"file-mode-{step}-{mode}-asked.png")
            answer_alert(keys)
            if saved == mode:
                wait_until(lambda: saved_settings()["fileAccess"] == saved, f"step {step}: {mode} was not saved")
            else:
                assert (FOLDER / "settings.json").read_bytes() == before, f"step {step}: refused, yet saved"

        # The running service took the last mode.
        assert asyncio.run(files_message(port))["access"] == "write"
        menu_pick(FILE_MENU + ["Escape"], "file-mode-last.png")  # the submenu shows the saved mode checked
        subprocess.run(["xdotool", "key", "Escape"], check=True)
        quit_from_menu(app)
        assert saved_settings()["fileAccess"] == "write"
    finally:
        if app.poll() is None:
            app.kill()
            app.wait()


PICKER = "휴대폰이 둘러볼 폴더 고르기"


def paste_checked(text, tries=5):
    """Puts text into the field that has the focus through the clipboard and reads it back
    (select all, copy). Typing is no way in: xdotool types a character that is not on the keyboard
    by remapping a spare key, and under load the application may read the key before the new
    mapping, so a syllable is lost."""
    for _ in range(tries):
        # xclip owns the clipboard until the field's copy below takes it over.
        owner = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-in"],
                                 stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            owner.stdin.write(text.encode())
            owner.stdin.close()
            wait_until(lambda: clipboard() == text, "xclip never offered the text")
            subprocess.run(["xdotool", "mousemove", "640", "400", "key", "ctrl+a", "ctrl+v"], check=True)
            subprocess.run(["xdotool", "key", "ctrl+a", "ctrl+c"], check=True)
            wait_until(lambda: owner.poll() is not None or clipboard() != text, "the field never copied")
        finally:
            if owner.poll() is None:
                owner.kill()
            owner.wait()
        if clipboard() == text:
            return
    raise AssertionError(f"the field never held {text!r}; log: {log_text()}")


def pick_folder(path, picture):
    """Adds a browse folder from the menu: the folder picker opens, the path is typed into it and
    accepted."""
    menu_pick(FILE_MENU + ["Down"] * ADD_FOLDER_ROW + ["Return"])
    wait_until(lambda: windows(PICKER), "the folder picker never opened")
    paste_checked(path)
    shot(picture)
    subprocess.run(["xdotool", "key", "Return"], check=True)
    wait_until(lambda: not windows(PICKER), "the folder picker stayed open")


async def folder_listing(port, root):
    """A phone that connects now, once it is offered this root: the names it lists there."""
    p = await connect(port)
    await p.hello()
    while root not in (await next_text(p, "files")).get("roots", []):
        pass
    await p.send(type="file_list", id=2, root=root)
    listing = await next_text(p, "file_list_ok")
    await p.ws.close()
    return [entry["name"] for entry in listing.get("dirs", []) + listing.get("files", [])]


def test_a_folder_added_through_the_picker_is_saved_and_offered_to_the_phone():
    share = pathlib.Path(os.environ["HOME"]) / "공유 폴더"
    (share / "앨범").mkdir(parents=True, exist_ok=True)
    (share / "목록.txt").write_text("목록")
    app, port = start_app(fileAccess="both", browseFolders=[])
    try:
        pick_folder(str(share), "folder-picker.png")
        wait_until(lambda: saved_settings()["browseFolders"] == [str(share)], "the folder was not saved")
        assert asyncio.run(folder_listing(port, "folder:공유 폴더")) == ["앨범", "목록.txt"]
        menu_pick(FILE_MENU + ["Escape"], "folder-in-menu.png")  # the folder's row, with its ×
        subprocess.run(["xdotool", "key", "Escape"], check=True)

        # Refused folders: the alert says why and nothing is saved.
        before = (FOLDER / "settings.json").read_bytes()
        for step, (path, why) in enumerate([("/", "디스크 전체는 더할 수 없습니다. 그 안의 폴더를 골라 주세요."),
                                            (str(share) + "/", "이미 더한 폴더입니다.")]):
            pick_folder(path, f"folder-refused-{step}-picker.png")
            assert alert_text(why) == f"Quillmere PC\n\n{why}"
            shot(f"folder-refused-{step}.png")
            answer_alert(["Return"])  # "확인"
            assert (FOLDER / "settings.json").read_bytes() == before, path
        quit_from_menu(app)
    finally:
        if app.poll() is None:
            app.kill()
            app.wait()


def test_a_settings_folder_that_cannot_be_opened_is_shown_and_the_application_ends():
    # The computer id's file is a folder: it can be neither read nor replaced.
    data = pathlib.Path(tempfile.mkdtemp(dir=os.environ["HOME"]))
    folder = data / FOLDER.name
    (folder / "identity.json").mkdir(parents=True)
    app = subprocess.Popen([APP], env={**os.environ, "XDG_DATA_HOME": str(data)}, stderr=subprocess.PIPE, text=True)
    try:
        text = alert_text("설정 폴더를 열 수 없어 시작하지 못했습니다.")
        assert text == (f"Quillmere PC\n\n설정 폴더를 열 수 없어 시작하지 못했습니다.\n\n{folder}\n"
                        f"read {folder / 'identity.json'}: Is a directory"), text
        shot("start-failed.png")
        assert listening_port(app.pid) is None
        subprocess.run(["xdotool", "mousemove", *CENTRE, "key", "Return"], check=True)  # its one button, "확인"
        assert app.wait(WAIT) == 1, app.stderr.read()
        assert not windows(ALERT)
    finally:
        if app.poll() is None:
            app.kill()
            app.wait()


# A logout (SIGTERM), Ctrl+C (SIGINT) and a closed terminal (SIGHUP) quit as the menu does; a
# second signal that comes while the quit runs (the phone was just told goodbye) does not cut it
# short.
@pytest.mark.parametrize("signals", [[signal.SIGTERM], [signal.SIGINT], [signal.SIGHUP], [signal.SIGTERM, signal.SIGINT]],
                         ids=["SIGTERM", "SIGINT", "SIGHUP", "SIGTERM then SIGINT"])
def test_a_quit_signal_says_goodbye_to_phones_and_exits_cleanly(signals):
    app, port = start_app()
    try:
        seen, closed = [], []
        ready, bye = threading.Event(), threading.Event()

        async def connected_phone():
            p = await connect(port)
            await p.hello()
            ready.set()
            try:
                while True:
                    seen.append(json.loads(await asyncio.wait_for(p.ws.recv(), WAIT)))
                    if seen[-1]["type"] == "bye":
                        bye.set()
            except websockets.ConnectionClosed:
                closed.append(p.ws.close_code)

        holder = threading.Thread(target=lambda: asyncio.run(connected_phone()))
        holder.start()
        assert ready.wait(WAIT)
        app.send_signal(signals[0])
        assert bye.wait(WAIT), seen
        for number in signals[1:]:
            app.send_signal(number)
        assert app.wait(WAIT) == 0, app.stderr.read()
        holder.join(WAIT)
        assert not holder.is_alive()
        assert {"type": "bye", "reason": "shutdown"} in [{k: m.get(k) for k in ("type", "reason")} for m in seen], seen
        assert closed and closed[0] != 1006, closed  # a closing handshake, not a dropped connection
        assert f"{signals[0].name} 신호로 종료합니다" in log_text()
    finally:
        if app.poll() is None:
            app.kill()
            app.wait()
