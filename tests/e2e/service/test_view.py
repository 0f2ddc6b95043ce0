"""A phone views the computer's screen (quillmere-serve's moving test pattern: a bar that moves
for 1 s, then stands still for 2 s): motion frames while it moves, one sharp frame once it has
settled, nothing while it stands still, and nothing after view_stop."""

import asyncio
import struct
import subprocess
import time

import websockets

from conftest import WAIT, connect

MOTION, SHARP = 0, 1


def header(frame):
    magic, sequence, width, height, px, py, flags = struct.unpack(">4sIHHHHB", frame[:17])
    assert frame[17:20] == b"\0\0\0"
    return magic, sequence, width, height, px, py, flags


def decoded_size(jpeg):
    """The picture's size as djpeg reads it."""
    out = subprocess.run(["djpeg", "-pnm"], input=jpeg, capture_output=True, check=True).stdout
    fields = out.split(maxsplit=3)
    assert fields[0] == b"P6"
    return int(fields[1]), int(fields[2])


async def frames_for(phone, seconds):
    """(arrival time, frame) of every binary message for that long. The phone pings every second,
    as a phone that stays connected does; other text messages fail."""
    got = []
    until = time.monotonic() + seconds
    next_ping = time.monotonic()
    while (left := until - time.monotonic()) > 0:
        if time.monotonic() >= next_ping:
            await phone.send(type="ping", id=1)
            next_ping += 1.0
        try:
            message = await asyncio.wait_for(phone.ws.recv(), min(left, max(next_ping - time.monotonic(), 0.01)))
        except asyncio.TimeoutError:
            continue
        if isinstance(message, str):
            assert message == '{"type":"pong","id":1}', message
            continue
        got.append((time.monotonic(), message))
    return got


def test_a_phone_sees_motion_then_one_sharp_frame_then_nothing(start_service):
    service = start_service("--test-screen")

    async def phone():
        p = await connect(service)
        await p.hello()
        assert (await p.recv())["type"] == "relay"
        assert (await p.recv())["type"] == "direct"
        await p.send(type="view_start", id=9, width=640, height=640, zoom=0)
        assert await p.recv() == {"type": "view_state", "id": 9, "state": "streaming"}
        frames = await frames_for(p, 7.0)  # two cycles of the pattern and more

        headers = [header(f) for _, f in frames]
        assert all(h[0] == b"QMV1" for h in headers)
        sequences = [h[1] for h in headers]
        assert sequences[0] == 1 and sequences == sorted(set(sequences))
        # 1280 x 720 scaled into 640 x 640: 640 x 360, the pointer in the middle.
        assert {h[2:6] for h in headers} == {(640, 360, 320, 180)}

        # Each still phase: the motion frames end, one sharp frame follows after the screen has
        # settled, then nothing until the bar moves again.
        kinds = [h[6] for h in headers]
        sharp_at = [i for i, k in enumerate(kinds) if k == SHARP]
        assert len(sharp_at) >= 2, kinds
        for i in sharp_at:
            if i == 0 or i + 1 == len(frames):
                continue
            assert kinds[i - 1] == MOTION and kinds[i + 1] == MOTION, kinds
            assert frames[i][0] - frames[i - 1][0] >= 0.25
            assert frames[i + 1][0] - frames[i][0] >= 1.2  # the still phase
        moving_run = kinds[sharp_at[0] + 1:sharp_at[1]]
        assert 10 <= len(moving_run) <= 27 and set(moving_run) == {MOTION}  # at most one per 40 ms

        assert decoded_size(frames[sharp_at[0]][1][20:]) == (640, 360)
        assert decoded_size(frames[sharp_at[0] + 1][1][20:]) == (640, 360)

        await p.send(type="view_stop", id=10)
        while True:
            message = await asyncio.wait_for(p.ws.recv(), WAIT)
            if isinstance(message, str) and '"pong"' not in message:
                break
        assert message == '{"type":"view_state","id":10,"state":"stopped"}'
        assert await frames_for(p, 1.0) == []
        await p.ws.close()

    asyncio.run(phone())
