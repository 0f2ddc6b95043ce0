"""A test relay, the service that registers with it, and a phone that reaches the service
through it.

Everything runs on 127.0.0.1 inside the namespace run.sh made. The relay speaks TLS with a
certificate from a test authority made here; quillmere-serve trusts that authority through
SSL_CERT_FILE (its relay roots are the system's default verify paths). The relay checks every
registration byte for byte and its signature, answers pings or stays silent, closes with 4409
when told, opens tunnels and pipes each one to a socket pair whose other end the phone uses.
"""

import asyncio
import base64
import datetime
import ipaddress
import json
import os
import pathlib
import socket
import ssl
import threading
import sys
import time

import pytest
import websockets
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from phone import WAIT, Phone, ServeProcess, b64url, client_context, seed_device  # noqa: E402,F401

SERVE = os.environ["QM_SERVE"]
RELAY_KEY = bytes(range(100, 132))
LABEL = b"quillmere-relay-register-v01"
BASE = "/quillmere/relay/v1"


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def make_authority(folder):
    """A test authority (ca.pem) and the relay's certificate for 127.0.0.1 signed by it."""
    now = datetime.datetime.utcnow()
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Quillmere test relay authority")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                       content_commitment=False, key_encipherment=False, data_encipherment=False,
                                       key_agreement=False, encipher_only=False, decipher_only=False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    (folder / "ca.pem").write_bytes(ca.public_bytes(serialization.Encoding.PEM))
    (folder / "relay.pem").write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    (folder / "relay.key").write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                                         serialization.PrivateFormat.PKCS8,
                                                         serialization.NoEncryption()))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(folder / "relay.pem", folder / "relay.key")
    return folder / "ca.pem", ctx


class Registration:
    """One control connection as the relay saw it."""

    def __init__(self, ws, opened):
        self.ws = ws
        self.opened = opened          # monotonic time of the connection
        self.register = None          # the register text, as received
        self.pings = []               # monotonic times of the pings
        self.confirms = []            # session names confirmed
        self.ended = asyncio.get_running_loop().create_future()


class Relay:
    """The test relay on 127.0.0.1, run on its own event loop thread.

    `challenge`: "good", "bad-nonce", "wrong-type" or "silent" (never sends one).
    `answer_pings`: whether a ping gets a text answer.
    `register_reply`: send "registered" after a good registration.
    """

    def __init__(self, tls, cert_der):
        self.tls = tls
        self.cert_der = cert_der  # the computer's certificate, once known
        self.challenge = "good"
        self.answer_pings = True
        self.register_reply = True
        self.before_ready = []   # texts sent on a tunnel before "ready"
        self.send_ready = True
        self.registrations = []
        self.problems = []       # what a registration got wrong
        self.tunnels = {}        # session name -> future of the relay's end of the phone's socket pair
        self.cond = threading.Condition()
        self.loop = asyncio.new_event_loop()
        started = threading.Event()
        threading.Thread(target=self._run, args=(started,), daemon=True).start()
        assert started.wait(WAIT)

    def _run(self, started):
        asyncio.set_event_loop(self.loop)

        async def serve():
            self.server = await websockets.serve(self._handle, "127.0.0.1", 0, ssl=self.tls,
                                                 max_size=2 ** 21, ping_interval=None)
            self.port = self.server.sockets[0].getsockname()[1]
            started.set()

        self.loop.run_until_complete(serve())
        self.loop.run_forever()

    def url(self):
        return f"wss://127.0.0.1:{self.port}{BASE}"

    def call(self, coro, timeout=WAIT):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def wait(self, what, timeout=WAIT):
        """Waits until what() (called under the relay's lock) is true."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while not what():
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"relay: condition not met; registrations {len(self.registrations)},"
                                         f" problems {self.problems}")
                self.cond.wait(left)

    def _changed(self):
        with self.cond:
            self.cond.notify_all()

    async def _handle(self, ws, path):
        if path == BASE + "/pc":
            await self._control(ws)
        elif path.startswith(BASE + "/pc/session/"):
            await self._tunnel(ws, path[len(BASE + "/pc/session/"):])

    async def _control(self, ws):
        reg = Registration(ws, time.monotonic())
        with self.cond:
            self.registrations.append(reg)
            self.cond.notify_all()
        try:
            if self.challenge == "silent":
                await ws.wait_closed()
                return
            nonce = os.urandom(32 if self.challenge != "bad-nonce" else 31)
            kind = "challenge" if self.challenge != "wrong-type" else "dare"
            await ws.send(compact({"type": kind, "nonce": b64url(nonce)}))
            text = await ws.recv()
            reg.register = text
            self._check_register(text, nonce)
            self._changed()
            if not self.register_reply:
                await ws.wait_closed()
                return
            # Something else first: it is to be ignored.
            await ws.send(compact({"type": "notice"}))
            await ws.send(compact({"type": "registered"}))
            async for message in ws:
                value = json.loads(message)
                if value == {"type": "ping"}:
                    assert message == '{"type":"ping"}'
                    reg.pings.append(time.monotonic())
                    if self.answer_pings:
                        await ws.send("pong, not even JSON")
                elif value.get("type") == "confirm":
                    assert message == compact({"session": value["session"], "type": "confirm"}), message
                    reg.confirms.append(value["session"])
                self._changed()
        except websockets.ConnectionClosed:
            pass
        finally:
            if not reg.ended.done():
                reg.ended.set_result(time.monotonic())
            self._changed()

    def _check_register(self, text, nonce):
        value = json.loads(text)
        expected = compact({"cert": value.get("cert"), "confirms": True, "relayKey": b64url(RELAY_KEY),
                            "sig": value.get("sig"), "type": "register"})
        if text != expected:
            self.problems.append(f"register text {text!r}")
            return
        cert_der = unb64url(value["cert"])
        if self.cert_der and cert_der != self.cert_der():
            self.problems.append("not the computer's certificate")
        public_key = x509.load_der_x509_certificate(cert_der).public_key()
        try:
            public_key.verify(unb64url(value["sig"]), LABEL + nonce, ec.ECDSA(hashes.SHA256()))
        except Exception as e:  # noqa: BLE001 - any failure is a problem to report
            self.problems.append(f"bad signature: {e!r}")

    async def _tunnel(self, ws, name):
        with self.cond:
            waiting = self.tunnels.get(name)
        for text in self.before_ready:
            await ws.send(text)
        if not self.send_ready:
            await ws.wait_closed()
            return
        await ws.send(compact({"type": "ready"}))
        mine, theirs = socket.socketpair()
        reader, writer = await asyncio.open_connection(sock=mine)
        tunnel = Tunnel(ws, reader, writer)
        if waiting is not None and not waiting.done():
            waiting.set_result((theirs, tunnel))
        await tunnel.pump()

    async def _incoming(self, name, view=None):
        future = self.loop.create_future()
        with self.cond:
            self.tunnels[name] = future
            reg = self.registrations[-1]
        notice = {"type": "incoming", "session": name}
        if view is not None:
            notice["view"] = view
        await reg.ws.send(compact(notice))
        return await asyncio.wait_for(future, WAIT)

    def incoming(self, name, view=None):
        """Sends an incoming notice; gives the phone's socket and the tunnel once it is ready."""
        return self.call(self._incoming(name, view))

    def notice(self, text):
        """Sends a text on the newest control connection."""
        self.call(self.registrations[-1].ws.send(text))

    def close_control(self, code):
        self.call(self.registrations[-1].ws.close(code))

    def narrow_windows(self):
        """Connections accepted from now on get a small receive buffer and a small segment size,
        so that the computer's kernel holds only some 100 KB for a tunnel the relay stops reading
        (loopback would otherwise buffer megabytes)."""
        for sock in self.server.sockets:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 1024)

    def stop(self):
        async def down():
            self.server.close()
            await self.server.wait_closed()

        self.call(down())
        self.loop.call_soon_threadsafe(self.loop.stop)


class Tunnel:
    """The relay's side of one tunnel: the computer's WebSocket and the phone's socket."""

    def __init__(self, ws, reader, writer):
        self.ws = ws
        self.reader = reader
        self.writer = writer
        self.to_phone_sizes = []   # sizes of the binary messages from the computer
        self.close_code = None     # the code of the tunnel's end, once it ended (1006: no close frame)

    async def stop_reading(self):
        """The relay takes nothing more from the computer (the TLS layer buffers at most 4 KiB);
        gives the time it stopped."""
        self.ws.transport.set_read_buffer_limits(high=4096)
        self.ws.transport.pause_reading()
        return time.monotonic()

    async def resume_reading(self):
        self.ws.transport.resume_reading()

    async def end(self, how):
        """Ends the attached tunnel from the relay's side: "text" sends a text message, "close"
        a close message."""
        if how == "text":
            await self.ws.send(compact({"type": "gone"}))
        else:
            await self.ws.close(4000)

    async def pump(self):
        async def to_phone():
            try:
                async for message in self.ws:
                    assert isinstance(message, bytes)
                    self.to_phone_sizes.append(len(message))
                    self.writer.write(message)
                    await self.writer.drain()
            except websockets.ConnectionClosed:
                pass
            self.close_code = self.ws.close_code
            self.writer.close()

        async def to_pc():
            while True:
                data = await self.reader.read(65536)
                if not data:
                    return
                await self.ws.send(data)

        down = asyncio.ensure_future(to_phone())
        up = asyncio.ensure_future(to_pc())
        await asyncio.wait([down, up], return_when=asyncio.FIRST_COMPLETED)
        await asyncio.wait([down], timeout=WAIT)
        up.cancel()


class Service(ServeProcess):
    """A running quillmere-serve whose relay is the test relay."""

    def __init__(self, folder, ca, options):
        env = dict(os.environ, SSL_CERT_FILE=str(ca))
        env.pop("SSL_CERT_DIR", None)
        super().__init__(folder, [SERVE, "--settings", str(folder), "--keychain-file",
                                  str(folder.parent / "keychain"), *options], env)

    def wait_line(self, line, count=1, timeout=WAIT):
        """Waits for the count-th output line equal to line."""
        return self.wait_for(lambda l: l == line, line, count, timeout)

    def relay_lines(self):
        with self.cond:
            return [l for l in self.lines if l.startswith("relay ")]

    def wait_log(self, text, count=1, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while self.log().count(text) < count:
            if time.monotonic() > deadline:
                raise AssertionError(f"no log line {text!r}; log: {self.log()}")
            time.sleep(0.02)

    def cert_der(self):
        return (self.folder / "cert.der").read_bytes()

    def signal(self, number):
        self.proc.send_signal(number)



def seed(folder):
    """A settings folder with one paired phone, access from outside on and a relay key."""
    seed_device(folder)
    (folder / "settings.json").write_text(json.dumps({"allowRemote": True}))
    (folder / "relay.json").write_text(json.dumps({"key": b64url(RELAY_KEY)}))


# Short time limits for every rule; each test may override some.
FAST = {"--relay-ping-ms": "200", "--relay-answer-ms": "300", "--relay-seat-pause-ms": "1500",
        "--relay-connect-ms": "1000", "--relay-send-ms": "1000", "--relay-backoff-ms": "100,300,600"}


@pytest.fixture
def relay(tmp_path):
    ca, tls = make_authority(tmp_path)
    relay = Relay(tls, None)
    relay.ca = ca
    yield relay
    relay.stop()


@pytest.fixture
def start_service(tmp_path, relay):
    """Starts quillmere-serve towards the test relay; stopped (and checked) at the end."""
    started = []

    def start(**overrides):
        seed(tmp_path / "settings")
        options = dict(FAST, **{"--" + k.replace("_", "-"): v for k, v in overrides.items()})
        argv = ["--relay-url", relay.url()]
        for flag, value in options.items():
            argv += [flag, value]
        service = Service(tmp_path / "settings", relay.ca, argv)
        started.append(service)
        relay.cert_der = service.cert_der
        return service

    yield start
    for service in started:
        assert service.stop() == 0, service.log()


async def phone_over(sock, service):
    ws = await websockets.connect("wss://quillmere-pc/", ssl=client_context(), sock=sock,
                                  server_hostname="Quillmere PC", open_timeout=WAIT, max_size=2 ** 20)
    peer = ws.transport.get_extra_info("ssl_object").getpeercert(binary_form=True)
    assert peer == service.cert_der(), "not the computer's certificate"
    return Phone(ws)
