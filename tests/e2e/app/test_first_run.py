"""The desktop application's first start on a computer with a private address (first_run.sh):
with no phone paired it opens the QR window by itself; the QR code read off the screen names the
computer's address, port and certificate; a phone that pairs with the link's secret is confirmed
through the real dialog and served. The window does not come back on the next start, even with
no phone paired, while "새 폰 연결" still opens it."""

import asyncio
import base64
import hashlib
import json
import os
import re
import socket
import subprocess
import time

from test_app import (CENTRE, FOLDER, connect, copied_text, digits, menu_pick, quit_from_menu, shot, start_app,
                      wait_until)
from phone import b64url, link_fields  # noqa: E402 (test_app puts it on the path)

LAN_ADDR = os.environ["QM_LAN_ADDR"]
TICKS = 7  # seconds: two of the application's 3 s ticks, the first of which opens the first-run window


def qr_links(picture):
    """The texts of the QR codes on the screen now; the screenshot is kept as `picture`."""
    done = subprocess.run(["zbarimg", "--quiet", "--raw", "-Sdisable", "-Sqrcode.enable", str(shot(picture))],
                          capture_output=True, text=True)
    assert done.returncode in (0, 4), done.stderr  # 4: no code found
    return done.stdout.splitlines()


def settings():
    path = FOLDER / "settings.json"
    return json.loads(path.read_text()) if path.exists() else {}


def check_link(link, port):
    """The link names this computer: its one private address, the port it listens on, the
    SHA-256 of its certificate and its name; it carries a 16-byte secret."""
    fields = link_fields(link)
    cert = hashlib.sha256((FOLDER / "cert.der").read_bytes()).digest()
    assert {key: fields.get(key) for key in ("v", "h", "p", "c", "n")} == {
        "v": ["1"], "h": [LAN_ADDR], "p": [str(port)], "c": [b64url(cert)], "n": [socket.gethostname()]}, link
    assert len(fields["k"]) == 1 and len(fields["k"][0]) == 22, link
    return fields["k"][0]


async def pair_by_qr(port, secret, name):
    """Pairs as a phone that scanned the link: the code the phone derives must be the one the
    confirmation shows; the confirmation is accepted there. Returns pair_ok."""
    p = await connect(port)
    nonce = os.urandom(32)
    await p.send(type="pair_qr", id=1, deviceName=name, platform="android", secret=secret, nonce=b64url(nonce))
    text = await asyncio.to_thread(copied_text, "확인 숫자")
    shot("first-run-confirm.png")
    cert = p.ws.transport.get_extra_info("ssl_object").getpeercert(binary_form=True)
    key = base64.urlsafe_b64decode(secret + "==")
    code = digits(b"qm-pair-qr", hashlib.sha256(cert).digest(), key, nonce, count=4)
    assert re.search(r"확인 숫자\s+(\d{4})", text).group(1) == code, text
    assert f'"{name}"' in text, text
    subprocess.run(["xdotool", "mousemove", *CENTRE, "key", "Tab", "space"], check=True)  # "연결 허용"
    ok = await p.recv()
    assert ok["type"] == "pair_ok" and ok["id"] == 1, ok
    # The same connection is now served as the new phone's.
    await p.send(type="ping", id=2)
    while (await p.recv())["type"] != "pong":
        pass
    await p.ws.close()
    return ok


async def hello_is_welcome(port, ok):
    p = await connect(port)
    await p.send(type="hello", id=1, proto=1, deviceId=ok["deviceId"], token=ok["token"])
    welcome = await p.recv()
    await p.ws.close()
    return welcome["type"] == "welcome"


async def qr_refused(port, secret):
    p = await connect(port)
    await p.send(type="pair_qr", id=1, deviceName="늦은 폰", platform="ios", secret=secret, nonce=b64url(os.urandom(32)))
    answer = await p.recv()
    await p.ws.close()
    return answer


def stopped(app):
    if app.poll() is None:
        app.kill()
        app.wait()


def test_the_first_start_opens_the_qr_window_once_and_pairs_a_phone_through_it():
    FOLDER.mkdir(mode=0o700)  # an empty settings folder: no phone paired, no settings
    app, port = start_app()
    try:
        links = wait_until(lambda: qr_links("first-run-qr.png"), "the first-run QR window never opened")
        assert len(links) == 1, links
        secret = check_link(links[0], port)
        assert f"주소: {LAN_ADDR}" in copied_text("QR 코드")
        wait_until(lambda: settings().get("firstQrShown") is True, "the first-run window was not recorded")

        ok = asyncio.run(pair_by_qr(port, secret, "첫 QR 폰"))
        wait_until(lambda: not qr_links("first-run-paired.png"), "the QR window stayed open after pairing")
        devices = json.loads((FOLDER / "devices.json").read_text())
        assert [(d["deviceId"], d["name"]) for d in devices] == [(ok["deviceId"], "첫 QR 폰")]
        assert asyncio.run(hello_is_welcome(port, ok))
        quit_from_menu(app)
    finally:
        stopped(app)

    # The next start, with the phone gone so that only the saved flag keeps the window shut.
    (FOLDER / "devices.json").unlink()
    app, port = start_app()
    try:
        deadline = time.monotonic() + TICKS
        while time.monotonic() < deadline:
            assert not qr_links("second-start.png"), "the first-run QR window opened again"
            time.sleep(0.5)

        menu_pick(["Down", "Return"])  # "새 폰 연결"
        links = wait_until(lambda: qr_links("new-phone-qr.png"), "새 폰 연결 opened no QR window")
        secret = check_link(links[0], port)
        # Closing the window ("닫기") ends the QR pairing: its secret is refused.
        subprocess.run(["xdotool", "mousemove", *CENTRE, "key", "Return"], check=True)
        wait_until(lambda: not qr_links("new-phone-closed.png"), "the QR window did not close")
        answer = asyncio.run(qr_refused(port, secret))
        assert answer == {"type": "pair_denied", "id": 1, "reason": "closed"}, answer
        quit_from_menu(app)
    finally:
        stopped(app)
