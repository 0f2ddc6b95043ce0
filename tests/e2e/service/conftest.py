"""The service under test and a phone that talks to it.

run.sh starts this suite inside the phone's network namespace; the service runs in the
computer's namespace (QM_PC_NS) as quillmere-serve, with a settings folder of its own that holds
one paired phone. The phone pins the computer's certificate by its SHA-256, as phones do.
"""

import contextlib
import hashlib
import json
import os
import pathlib
import socket
import subprocess
import sys

import pytest
import websockets

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
from phone import DEVICE_ID, TOKEN, WAIT, Phone, ServeProcess, b64url, client_context, seed_device  # noqa: E402,F401

SERVE = os.environ["QM_SERVE"]
PC_NS = os.environ["QM_PC_NS"]
PC_ADDR = os.environ["QM_PC_ADDR"]
PUBLIC_PC_ADDR = os.environ["QM_PUBLIC_PC_ADDR"]
PUBLIC_PHONE_ADDR = os.environ["QM_PUBLIC_PHONE_ADDR"]
PHONE_PREFIX = os.environ["QM_PHONE_PREFIX"]

# The first display the suite's own X servers try (see Xvfb).
FIRST_DISPLAY = 500


class Xvfb:
    """A headless X server of the test's own with one screen of `size` ("1920x1080"), on display
    `number` (a free one when None); ready once constructed."""

    def __init__(self, size, number=None, free_number=None):
        """With free_number, the first free display from that number up: the suite runs in a
        network namespace, where a server that chooses its own display sees only this
        namespace's servers and could take a number that one outside holds."""
        for candidate in ([number] if free_number is None else range(free_number, free_number + 50)):
            read, write = os.pipe()
            place = [] if candidate is None else [f":{candidate}"]
            self.proc = subprocess.Popen(["Xvfb", *place, "-displayfd", str(write), "-screen", "0", size + "x24",
                                          "-nolisten", "tcp"], pass_fds=(write,), stderr=subprocess.DEVNULL)
            os.close(write)
            with os.fdopen(read) as numbers:
                line = numbers.readline().strip()
            if line:
                self.number = int(line)
                self.name = f":{self.number}"
                return
            self.proc.wait(WAIT)
        raise AssertionError("no Xvfb could start")

    def kill(self):
        """Ends the server at once, as a crash would: its clients' connections break."""
        self.proc.kill()
        self.proc.wait(WAIT)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(WAIT)


@contextlib.contextmanager
def named_display(name):
    """DISPLAY names `name` inside the block."""
    saved = os.environ.get("DISPLAY")
    os.environ["DISPLAY"] = name
    try:
        yield name
    finally:
        if saved is None:
            del os.environ["DISPLAY"]
        else:
            os.environ["DISPLAY"] = saved


@contextlib.contextmanager
def own_x_server(size):
    """A headless X server of the test's own with one screen of `size`, named by DISPLAY while it
    runs; yields its name."""
    server = Xvfb(size, free_number=FIRST_DISPLAY)
    try:
        with named_display(server.name):
            yield server.name
    finally:
        server.stop()


PORTS = [47811, 47812, 47813, 47814, 47815]
DISCOVERY_PORT = 47810


def phone_addr(n):
    """The phone side's address number n (0 to 19)."""
    return PHONE_PREFIX + str(10 + n)


def in_pc(*argv):
    """A command line run inside the computer's namespace."""
    return ["ip", "netns", "exec", PC_NS, *argv]


class Service(ServeProcess):
    """A running quillmere-serve: its port, settings folder and logs; `options` go to its command line."""

    def __init__(self, folder, options=()):
        super().__init__(folder, in_pc(SERVE, "--settings", str(folder), "--keychain-file",
                                       str(folder.parent / "keychain"), *options))

    def wait_line(self, prefix, count=1, timeout=WAIT):
        """The count-th output line that starts with prefix."""
        return self.wait_for(lambda l: l.startswith(prefix), prefix, count, timeout)

    def port(self, count=1, timeout=WAIT):
        return int(self.wait_line("listening ", count, timeout).split()[1])

    def cert_sha256(self):
        return hashlib.sha256((self.folder / "cert.der").read_bytes()).digest()

    def pc_id(self):
        return json.loads((self.folder / "identity.json").read_text())["pcId"]

    def pid(self):
        """The id of quillmere-serve itself (ip netns exec runs it in its own place)."""
        return self.proc.pid


def seed(folder):
    """A settings folder that holds one paired phone."""
    seed_device(folder)


@pytest.fixture
def start_service(tmp_path):
    """Starts quillmere-serve on a fresh settings folder; stopped (and checked) at the end."""
    started = []

    def start(*options, settings=None):
        seed(tmp_path / "settings")
        if settings is not None:
            (tmp_path / "settings" / "settings.json").write_text(json.dumps(settings))
        service = Service(tmp_path / "settings", options)
        started.append(service)
        return service

    yield start
    for service in started:
        assert service.stop() == 0, service.log()


@pytest.fixture
def service(start_service):
    service = start_service()
    service.port()
    return service


class Holder:
    """Sockets bound in the computer's namespace, to take its ports away from the service."""

    def __init__(self, ports):
        code = ("import socket,sys\n"
                "s=[socket.socket() for _ in sys.argv[1:]]\n"
                "[x.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1) or x.bind(('0.0.0.0',int(p))) or x.listen()"
                " for x,p in zip(s,sys.argv[1:])]\n"
                "print('ready',flush=True)\nsys.stdin.read()\n")
        self.proc = subprocess.Popen(in_pc("/usr/bin/python3", "-c", code, *map(str, ports)),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "ready"

    def release(self):
        self.proc.stdin.close()
        self.proc.wait(WAIT)


@pytest.fixture
def hold_ports():
    holders = []

    def hold(ports):
        holder = Holder(ports)
        holders.append(holder)
        return holder

    yield hold
    for holder in holders:
        if holder.proc.poll() is None:
            holder.release()


def bound_socket(source, host, port):
    s = socket.create_connection((host, port), timeout=WAIT, source_address=(source, 0))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


async def connect(service, port=None, source=None, host=PC_ADDR):
    port = port or service.port()
    sock = bound_socket(source or phone_addr(0), host, port)
    ws = await websockets.connect(f"wss://{host}:{port}/", ssl=client_context(), sock=sock,
                                  server_hostname="Quillmere PC", open_timeout=WAIT)
    peer = ws.transport.get_extra_info("ssl_object").getpeercert(binary_form=True)
    assert hashlib.sha256(peer).digest() == service.cert_sha256(), "not the computer's certificate"
    return Phone(ws)


def closed_at_once(sock, within=2.0):
    """Whether the computer closes a connection that sent nothing, well before any deadline."""
    sock.settimeout(within)
    try:
        return sock.recv(1) == b""
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False


def discover(source, nonce, proto=1, kind="discover", host=PC_ADDR, timeout=1.0):
    """Sends one datagram and gives the answer, or None when none comes within timeout."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((source, 0))
        s.settimeout(timeout)
        s.sendto(json.dumps({"type": kind, "proto": proto, "nonce": nonce}, ensure_ascii=False).encode(),
                 (host, DISCOVERY_PORT))
        try:
            data, _ = s.recvfrom(2048)
        except socket.timeout:
            return None
        return json.loads(data)
