"""A phone moves files through quillmere-serve as the desktop application serves them for a home
folder: it lists the allowed folders, downloads (also resumed), uploads (also resumed on a new
connection), meets wrong digests, taken names, swept partial files and access that changes while
a transfer runs; and an upload survives the service being killed at random moments."""

import asyncio
import base64
import hashlib
import json
import os
import random
import signal
import struct
import time

import websockets

from conftest import WAIT, Service, connect, seed

PART = ".quillmere-part"
CHUNK = 65536
KEY = "e2e-resume-key-0123456789"
STATUS = {"relay", "direct", "rdp"}


def sha(data):
    return hashlib.sha256(data).digest()


def b64sha(data):
    return base64.urlsafe_b64encode(sha(data)).rstrip(b"=").decode()


def chunk_frame(transfer, offset, data):
    return b"QMF1" + struct.pack(">IQ", transfer, offset) + data


def unframe(frame):
    assert frame[:4] == b"QMF1", frame[:4]
    transfer, offset = struct.unpack(">IQ", frame[4:16])
    return transfer, offset, frame[16:]


class Home:
    """A home folder as the desktop application finds it: Documents with a file and a folder,
    and the receive folder Downloads/Quillmere."""

    def __init__(self, root):
        self.root = root
        self.docs = root / "Documents"
        (self.docs / "Photos").mkdir(parents=True)
        self.receive = root / "Downloads" / "Quillmere"
        self.receive.mkdir(parents=True)
        self.access_file = root.parent / "access"

    def options(self):
        return ("--home", str(self.root), "--access-file", str(self.access_file))

    def parts(self):
        return sorted(p.name for p in self.receive.iterdir() if p.name.endswith(PART))


async def next_message(phone, timeout=WAIT):
    """The next message that is not a status push: a dict, or bytes for a binary message."""
    while True:
        message = await asyncio.wait_for(phone.ws.recv(), timeout)
        if isinstance(message, bytes):
            return message
        decoded = json.loads(message)
        if decoded["type"] not in STATUS:
            return decoded


async def served(service, expect_files=None):
    """An authenticated phone; gives it with the first files message."""
    phone = await connect(service)
    await phone.hello()
    files = await next_message(phone)
    assert files["type"] == "files", files
    if expect_files is not None:
        assert files == expect_files
    return phone, files


async def upload(phone, data, start, transfer, stop_at=None):
    """Sends data[start:] in chunks, each answered by its acknowledgement; stops once stop_at
    bytes are acknowledged. Gives the acknowledged count."""
    at = start
    while at < len(data) and (stop_at is None or at < stop_at):
        piece = data[at:at + CHUNK]
        await phone.ws.send(chunk_frame(transfer, at, piece))
        at += len(piece)
        ack = await next_message(phone)
        assert ack == {"type": "file_ack", "transfer": transfer, "received": at}, ack
    return at


async def put(phone, name, data, key=None, id=1, **where):
    request = {"type": "file_put", "id": id, "name": name, "size": len(data), **where}
    if key:
        request["resume"] = key
    await phone.send(**request)
    ok = await next_message(phone)
    assert ok["type"] == "file_put_ok" and ok["id"] == id, ok
    return ok


async def finish(phone, transfer, data):
    await phone.send(type="file_put_end", transfer=transfer, sha256=b64sha(data))
    return await next_message(phone)


async def download(phone, request, ack=True):
    """file_get, then every chunk (acknowledged) up to file_get_end: (ok, bytes, end)."""
    await phone.send(type="file_get", **request)
    ok = await next_message(phone)
    assert ok["type"] == "file_get_ok", ok
    got = b""
    start = ok.get("offset", 0)
    while True:
        message = await next_message(phone)
        if isinstance(message, dict):
            return ok, got, message
        transfer, offset, data = unframe(message)
        assert transfer == ok["transfer"] and offset == start + len(got)
        got += data
        if ack:
            await phone.send(type="file_ack", transfer=transfer, received=offset + len(data))


def start_files(start_service, home, access="both"):
    service = start_service(*home.options(), settings={"fileAccess": access})
    service.port()
    return service


def set_access(service, home, access):
    line = "access " + access
    seen = sum(1 for l in service.lines if l == line)
    home.access_file.write_text(access)
    os.kill(service.pid(), signal.SIGHUP)
    service.wait_for(lambda l: l == line, line, count=seen + 1)


def test_the_phone_lists_the_allowed_folders_and_downloads_also_resumed(start_service, tmp_path):
    home = Home(tmp_path / "home")
    content = random.Random(1).randbytes(300_000)
    (home.docs / "Photos" / "beach.jpg").write_bytes(content)
    (home.docs / "notes.txt").write_text("notes")
    (home.docs / ".hidden").write_text("never listed under a root")
    (home.receive / "received.txt").write_text("from the receive folder")
    service = start_files(start_service, home)

    async def phone_side():
        phone, files = await served(service)
        assert files == {"type": "files", "state": "ready", "roots": ["quillmere", "documents", "downloads"],
                         "resume": True, "access": "both"}
        await phone.send(type="file_list", id=2, root="documents")
        listing = await next_message(phone)
        assert [d["name"] for d in listing["dirs"]] == ["Photos"]
        assert [f["name"] for f in listing["files"]] == ["notes.txt"]
        await phone.send(type="file_list", id=3)
        listing = await next_message(phone)
        assert [f["name"] for f in listing["files"]] == ["received.txt"] and "dirs" not in listing

        where = {"root": "documents", "path": "Photos", "name": "beach.jpg"}
        ok, got, end = await download(phone, {"id": 4, **where})
        assert got == content and end == {"type": "file_get_end", "transfer": ok["transfer"],
                                           "sha256": b64sha(content)}
        # Resumed at an offset: only the rest comes, and the digest still covers the whole file.
        resume = {"offset": 100_000, "size": ok["size"], "modified": ok["modified"]}
        ok2, rest, end2 = await download(phone, {"id": 5, **where, **resume})
        assert ok2["offset"] == 100_000 and ok2["transfer"] == ok["transfer"] + 1
        assert rest == content[100_000:] and end2["sha256"] == b64sha(content)
        # A changed file is not resumed: it starts again at 0.
        ok3, again, _ = await download(phone, {"id": 6, **where, **resume, "size": ok["size"] + 1})
        assert ok3["offset"] == 0 and again == content
        _, plain, _ = await download(phone, {"id": 7, "name": "received.txt"})
        assert plain == b"from the receive folder"
        await phone.send(type="file_get", id=8, name=".hidden", root="documents")
        assert await next_message(phone) == {"type": "file_error", "id": 8, "reason": "not_found"}
        await phone.ws.close()

    asyncio.run(phone_side())


def test_an_upload_resumes_on_a_new_connection_at_its_offset(start_service, tmp_path):
    home = Home(tmp_path / "home")
    data = random.Random(2).randbytes(5 * CHUNK + 123)
    service = start_files(start_service, home)

    async def phone_side():
        phone, _ = await served(service)
        ok = await put(phone, "video.mp4", data, key=KEY, root="documents", path="Photos")
        assert ok["offset"] == 0 and ok["name"] == "video.mp4"
        sent = await upload(phone, data, 0, ok["transfer"], stop_at=2 * CHUNK)
        await phone.ws.close()
        assert home.parts() == [f".video.mp4.{KEY}{PART}"]

        phone, _ = await served(service)
        ok = await put(phone, "another name.mp4", data, key=KEY, id=2, root="documents", path="Photos")
        assert ok["offset"] == sent and ok["name"] == "video.mp4"
        await upload(phone, data, sent, ok["transfer"])
        assert await finish(phone, ok["transfer"], data) == {"type": "file_done", "transfer": ok["transfer"],
                                                             "name": "video.mp4"}
        await phone.ws.close()

    asyncio.run(phone_side())
    assert (home.docs / "Photos" / "video.mp4").read_bytes() == data
    assert home.parts() == []


def test_a_wrong_digest_and_a_taken_name(start_service, tmp_path):
    home = Home(tmp_path / "home")
    (home.receive / "report.pdf").write_text("the first report")
    service = start_files(start_service, home)
    data = b"the second report"

    async def phone_side():
        phone, _ = await served(service)
        ok = await put(phone, "report.pdf", data)
        assert ok["name"] == "report (2).pdf" and "offset" not in ok
        await upload(phone, data, 0, ok["transfer"])
        await phone.send(type="file_put_end", transfer=ok["transfer"], sha256=b64sha(b"other bytes"))
        assert await next_message(phone) == {"type": "file_error", "transfer": ok["transfer"],
                                             "reason": "hash_mismatch"}
        assert home.parts() == [] and not (home.receive / "report (2).pdf").exists()

        ok = await put(phone, "report.pdf", data, id=2)
        await upload(phone, data, 0, ok["transfer"])
        assert (await finish(phone, ok["transfer"], data))["name"] == "report (2).pdf"
        await phone.ws.close()

    asyncio.run(phone_side())
    assert (home.receive / "report.pdf").read_text() == "the first report"
    assert (home.receive / "report (2).pdf").read_bytes() == data


def test_stale_partial_files_are_swept_when_the_server_starts(start_service, tmp_path):
    home = Home(tmp_path / "home")
    day = 86400
    ages = {f".old.bin.{KEY}{PART}": day + 3600, f".new.bin.{KEY}{PART}": day - 3600,
            f".plain.bin{PART}": 0, "kept.txt": 10 * day}
    for name, age in ages.items():
        path = home.receive / name
        path.write_text("x")
        at = time.time() - age
        os.utime(path, (at, at))
    start_files(start_service, home)
    assert sorted(p.name for p in home.receive.iterdir()) == sorted([f".new.bin.{KEY}{PART}", "kept.txt"])


def test_access_changes_cut_the_transfers_they_withdraw(start_service, tmp_path):
    home = Home(tmp_path / "home")
    big = random.Random(3).randbytes(4 * CHUNK)
    (home.receive / "big.bin").write_bytes(big)
    service = start_files(start_service, home)

    async def phone_side():
        phone, _ = await served(service)
        # An upload while writing is withdrawn: cut, its partial file gone, the new state pushed.
        ok = await put(phone, "up.bin", big, key=KEY)
        await upload(phone, big, 0, ok["transfer"], stop_at=CHUNK)
        set_access(service, home, "read")
        assert await next_message(phone) == {"type": "file_error", "transfer": ok["transfer"],
                                             "reason": "not_allowed"}
        assert await next_message(phone) == {"type": "files", "state": "ready", "roots": ["quillmere", "documents", "downloads"],
                                             "resume": True, "access": "read"}
        assert home.parts() == []
        await phone.send(type="file_put", id=2, name="up.bin", size=1)
        assert await next_message(phone) == {"type": "file_error", "id": 2, "reason": "not_allowed"}

        # A download (held by its window, never acknowledged) goes on under "read" and stops
        # when reading is withdrawn.
        await phone.send(type="file_get", id=3, name="big.bin")
        get = await next_message(phone)
        assert get["type"] == "file_get_ok"
        assert isinstance(await next_message(phone), bytes)
        set_access(service, home, "write")
        assert await next_message(phone) == {"type": "file_error", "transfer": get["transfer"],
                                             "reason": "not_allowed"}
        assert (await next_message(phone))["access"] == "write"

        # Files off: everything stops, and requests are answered "off".
        ok = await put(phone, "x.bin", big, id=4)
        set_access(service, home, "off")
        assert await next_message(phone) == {"type": "file_error", "transfer": ok["transfer"], "reason": "off"}
        assert await next_message(phone) == {"type": "files", "state": "off"}
        await phone.send(type="file_list", id=5)
        assert await next_message(phone) == {"type": "file_error", "id": 5, "reason": "off"}
        await phone.ws.close()

    asyncio.run(phone_side())


def test_an_upload_survives_the_service_killed_at_random_moments(start_service, tmp_path):
    """SIGKILL at 20 random points of a 64 MiB upload; each time the service restarts and the
    phone resumes from the offset the service reports."""
    home = Home(tmp_path / "home")
    size = 64 * 1024 * 1024
    rng = random.Random(int(os.environ.get("QM_FAULT_SEED", "20")))
    data = rng.randbytes(size)
    kills = sorted(rng.randrange(1, size) for _ in range(20))
    settings = tmp_path / "settings"
    seed(settings)
    (settings / "settings.json").write_text(json.dumps({"fileAccess": "write"}))
    first = Service(settings, home.options())
    first.port()
    services = [first]
    killed = set()
    resumed_at = []
    began = time.monotonic()

    async def phone_side():
        service = first
        for kill_at in kills + [None]:
            phone, _ = await served(service)
            ok = await put(phone, "big.iso", data, key=KEY)
            resumed_at.append(ok.get("offset", 0))
            assert ok["name"] == "big.iso"
            if kill_at is None:
                await upload(phone, data, ok["offset"], ok["transfer"])
                done = await finish(phone, ok["transfer"], data)
                assert done == {"type": "file_done", "transfer": ok["transfer"], "name": "big.iso"}, done
                await phone.ws.close()
                return
            # Up to the kill point chunk by chunk, then a few more without waiting for their
            # acknowledgements, and the service is killed in the middle of them.
            at = await upload(phone, data, ok["offset"], ok["transfer"], stop_at=kill_at)
            for _ in range(rng.randrange(0, 8)):
                if at >= size:
                    break
                await phone.ws.send(chunk_frame(ok["transfer"], at, data[at:at + CHUNK]))
                at += CHUNK
            await asyncio.sleep(rng.random() * 0.02)
            os.kill(service.pid(), signal.SIGKILL)
            assert service.proc.wait(WAIT) == -signal.SIGKILL
            killed.add(service)
            try:
                await phone.ws.close()
            except (websockets.ConnectionClosed, OSError):
                pass
            service = Service(settings, home.options())
            services.append(service)
            service.port()

    try:
        asyncio.run(phone_side())
    finally:
        for service in services:
            code = service.stop()
            assert service in killed or code == 0, service.log()
    elapsed = time.monotonic() - began
    assert (home.receive / "big.iso").stat().st_size == size
    assert sha((home.receive / "big.iso").read_bytes()) == sha(data)
    assert home.parts() == []
    assert resumed_at[0] == 0 and all(0 <= r <= size for r in resumed_at)
    print(f"\nfault: {len(kills)} kills in {elapsed:.1f} s; kill offsets {kills}; resumed at {resumed_at}")
