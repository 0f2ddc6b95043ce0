"""Soak of the running desktop application: for --minutes (60 by default), a phone on loopback
connects, views the screen, moves the pointer, uploads a file and downloads it back, disconnects
and connects again, over and over,
while the application's resident memory and open files are sampled every --every seconds.
Prints one line per sample and the change from the first sample after --warm-up minutes (the
middle sample in a shorter run) to the last.

Run on the headless desktop of the end-to-end test, with the application built:
    tests/e2e/app/run.sh $PWD/build/default/src/app/quillmere-pc /tmp/shots \\
        /usr/bin/python3 $PWD/bench/app_soak.py --minutes 60"""

import argparse
import asyncio
import base64
import hashlib
import json
import os
import struct
import pathlib
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "e2e"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "e2e" / "app"))
from phone import WAIT, seed_device  # noqa: E402
from test_app import FOLDER, connect, listening_port, next_binary, next_text, wait_until  # noqa: E402

APP = os.environ["QM_APP"]
RECEIVED = pathlib.Path(os.environ["HOME"]) / "Downloads" / "Quillmere"
UPLOAD_BYTES = 256 * 1024
CHUNK = 65536


def sample(pid):
    rss_kb = 0
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            rss_kb = int(line.split()[1])
    return rss_kb, len(os.listdir(f"/proc/{pid}/fd"))


async def download(p, name):
    """The received file's bytes, every chunk acknowledged; view frames still in flight are skipped."""
    await p.send(type="file_get", id=101, name=name)
    ok = await next_text(p, "file_get_ok")
    got = bytearray()
    while True:
        message = await asyncio.wait_for(p.ws.recv(), WAIT)
        if isinstance(message, str):
            if json.loads(message)["type"] == "file_get_end":
                return bytes(got)
            continue
        if not message.startswith(b"QMF1"):
            continue
        transfer, offset = struct.unpack(">IQ", message[4:16])
        assert transfer == ok["transfer"] and offset == len(got)
        got += message[16:]
        await p.send(type="file_ack", transfer=transfer, received=len(got))


async def one_round(port, views):
    """One connection: `views` view starts and stops with pointer moves between frames."""
    p = await connect(port)
    await p.hello()
    frames = 0
    for i in range(views):
        await p.send(type="view_start", id=10 + 2 * i, width=640, height=640, zoom=0)
        for step in range(20):
            await next_binary(p)
            frames += 1
            await p.send(type="mouse_move", dx=5 if step % 2 else -5, dy=0)
        await p.send(type="view_stop", id=11 + 2 * i)
    data = os.urandom(UPLOAD_BYTES)
    await p.send(type="file_put", id=100, name="soak.bin", size=len(data))
    ok = await next_text(p, "file_put_ok")
    for at in range(0, len(data), CHUNK):
        await p.ws.send(b"QMF1" + struct.pack(">IQ", ok["transfer"], at) + data[at:at + CHUNK])
        await next_text(p, "file_ack")
    sha = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    await p.send(type="file_put_end", transfer=ok["transfer"], sha256=sha)
    done = await next_text(p, "file_done")
    assert await download(p, done["name"]) == data
    (RECEIVED / done["name"]).unlink()  # the disk stays as it was
    await p.ws.close()
    return frames


async def soak(port, pid, seconds, every):
    start = time.monotonic()
    next_sample = start
    rounds = frames = 0
    samples = []
    while time.monotonic() - start < seconds:
        frames += await one_round(port, views=3)
        rounds += 1
        if time.monotonic() >= next_sample:
            rss, fds = sample(pid)
            samples.append((time.monotonic() - start, rss, fds))
            print(f"t={samples[-1][0]:7.1f}s rounds={rounds:5d} frames={frames:7d} rss={rss} kB open_files={fds}",
                  flush=True)
            next_sample += every
    return samples, rounds, frames


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", type=float, default=60)
    parser.add_argument("--every", type=float, default=10)
    parser.add_argument("--warm-up", type=float, default=10, help="minutes before the growth is counted")
    args = parser.parse_args()
    seed_device(FOLDER)
    (FOLDER / "settings.json").write_text(json.dumps({"fileAccess": "both"}))
    app = subprocess.Popen([APP])
    try:
        port = wait_until(lambda: listening_port(app.pid), "the application never listened", timeout=20)
        samples, rounds, frames = asyncio.run(soak(port, app.pid, args.minutes * 60, args.every))
        # Allocator pools and caches fill during the first minutes; growth is what comes after.
        warm = next((x for x in samples if x[0] >= args.warm_up * 60), samples[len(samples) // 2])
        last = samples[-1]
        print(f"rounds={rounds} frames={frames}; after warm-up (t={warm[0]:.0f}s) to the end (t={last[0]:.0f}s): "
              f"rss {warm[1]} -> {last[1]} kB ({last[1] - warm[1]:+d}), open files {warm[2]} -> {last[2]} "
              f"({last[2] - warm[2]:+d})")
    finally:
        app.terminate()
        app.wait()


if __name__ == "__main__":
    main()
