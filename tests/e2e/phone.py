"""What the end-to-end suites share: quillmere-serve as a process with its output lines and log,
the one paired phone every settings folder holds, and a phone's WebSocket that pins the
computer's certificate (checked by each suite, by hash or bytes).
"""

import asyncio
import base64
import hashlib
import json
import signal
import ssl
import subprocess
import threading
import time
import urllib.parse

import websockets

WAIT = 10  # seconds; bounds every wait so that a fault fails instead of hanging
TOKEN = bytes(range(32))
DEVICE_ID = "e2e-phone"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def link_fields(link):
    """A pairing link's query fields, each with all its values in order."""
    assert link.startswith("quillmere://pair?"), link
    return urllib.parse.parse_qs(link[len("quillmere://pair?"):])


def seed_device(folder):
    """A new settings folder that holds one paired phone."""
    folder.mkdir(mode=0o700)
    device = {"deviceId": DEVICE_ID, "name": "시험 폰", "platform": "test",
              "tokenHash": b64url(hashlib.sha256(TOKEN).digest()), "pairedAt": 1700000000}
    (folder / "devices.json").write_text(json.dumps([device]))


def client_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE  # each suite pins the certificate after the handshake
    return ctx


class Phone:
    """A phone's WebSocket connection, pinned to the computer's certificate."""

    def __init__(self, ws):
        self.ws = ws

    async def send(self, **message):
        await self.ws.send(json.dumps(message, ensure_ascii=False, separators=(",", ":")))

    async def recv(self, timeout=WAIT):
        return json.loads(await asyncio.wait_for(self.ws.recv(), timeout))

    async def hello(self):
        await self.send(type="hello", id=1, proto=1, deviceId=DEVICE_ID, token=b64url(TOKEN))
        welcome = await self.recv()
        assert welcome["type"] == "welcome", welcome
        return welcome

    async def until_closed(self, timeout=WAIT):
        """Every message until the computer closes the connection."""
        got = []
        try:
            while True:
                got.append(json.loads(await asyncio.wait_for(self.ws.recv(), timeout)))
        except websockets.ConnectionClosed:
            return got


class ServeProcess:
    """A running quillmere-serve for a settings folder (`argv`: its whole command line), its
    output lines and its log."""

    def __init__(self, folder, argv, env=None):
        self.folder = folder
        self.stderr_path = folder.parent / "serve.stderr"
        self.stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=self.stderr, text=True, env=env)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def wait_for(self, matches, what, count=1, timeout=WAIT):
        """The count-th output line for which matches(line) holds."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                found = [l for l in self.lines if matches(l)]
                if len(found) >= count:
                    return found[count - 1]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no line {what!r} (got {self.lines}); log: {self.log()}")
                self.cond.wait(left)

    def log(self):
        if not self.stderr.closed:
            self.stderr.flush()
        return self.stderr_path.read_text(errors="replace")

    def stop(self):
        """Its exit code after SIGTERM; one that does not end within WAIT is killed (so that it
        outlives no test) and fails."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"quillmere-serve did not stop on SIGTERM; log: {self.log()}")
        finally:
            self.stderr.close()
