"""A phone views the real screen: quillmere-serve captures the X server that DISPLAY names (a
headless one of the test's own, with a known picture on it and the pointer placed) and sends it
as JPEG and as H.264, which djpeg and ffmpeg decode into that picture with the arrow drawn in."""

import asyncio
import subprocess

import pytest
from Xlib import display as xdisplay

from conftest import connect, own_x_server
from test_view import frames_for, header

RED, BLUE, GREEN, BLACK = (255, 0, 0), (0, 0, 255), (0, 255, 0), (0, 0, 0)
KEY_FRAME = 2
# Points of the 640 x 360 picture of the 1280 x 720 screen and the colour each must show: the
# red left half, the blue right half, the green square, and the inside of the arrow below the
# pointer's tip at (100, 300).
SAMPLES = [((50, 50), RED), ((600, 50), BLUE), ((500, 250), GREEN), ((300, 100), RED), ((110, 322), BLACK)]


@pytest.fixture
def x_screen():
    """A 1280 x 720 Xvfb of the test's own showing the picture, the pointer at (200, 600)."""
    with own_x_server("1280x720") as name:
        d = xdisplay.Display(name)
        screen = d.screen()
        root = screen.root
        pixmap = root.create_pixmap(1280, 720, screen.root_depth)
        for colour, rect in ((0xff0000, (0, 0, 640, 720)), (0x0000ff, (640, 0, 640, 720)),
                             (0x00ff00, (900, 400, 200, 200))):
            pixmap.fill_rectangle(pixmap.create_gc(foreground=colour), *rect)
        root.change_attributes(background_pixmap=pixmap)
        root.clear_area()
        root.warp_pointer(200, 600)
        d.sync()
        yield name
        d.close()


def view(service, codec):
    """The frames of a view of at most 640 x 640 for two seconds."""
    async def phone():
        p = await connect(service)
        welcome = await p.hello()
        assert "view_h264" in welcome["features"], service.log()
        assert (await p.recv())["type"] == "relay"
        assert (await p.recv())["type"] == "direct"
        await p.send(type="view_start", id=3, width=640, height=640, zoom=0, codec=codec)
        assert await p.recv() == {"type": "view_state", "id": 3, "state": "streaming"}
        frames = [f for _, f in await frames_for(p, 2.0)]
        await p.ws.close()
        return frames

    return asyncio.run(phone())


def check_picture(rgb, width):
    for (x, y), want in SAMPLES:
        at = (y * width + x) * 3
        got = tuple(rgb[at:at + 3])
        assert all(abs(g - w) <= 40 for g, w in zip(got, want)), (x, y, got, want)


def test_the_phone_sees_the_x_screen_as_jpeg(x_screen, start_service):
    service = start_service()
    service.port()
    frames = view(service, "jpeg")
    assert frames, service.log()
    for frame in frames:
        magic, _, width, height, px, py, _ = header(frame)
        assert (magic, width, height, px, py) == (b"QMV1", 640, 360, 100, 300)
        out = subprocess.run(["djpeg", "-pnm"], input=frame[20:], capture_output=True, check=True).stdout
        fields = out.split(maxsplit=3)
        assert fields[:3] == [b"P6", b"640", b"360"]
        check_picture(fields[3][len(b"255") + 1:], 640)


def test_the_phone_sees_the_x_screen_as_h264(x_screen, start_service, tmp_path):
    service = start_service()
    service.port()
    frames = view(service, "h264")
    assert frames, service.log()
    headers = [header(f) for f in frames]
    assert {(h[0], h[2], h[3], h[4], h[5]) for h in headers} == {(b"QMH1", 640, 360, 100, 300)}
    assert headers[0][6] & KEY_FRAME, "the stream starts with a keyframe"
    stream = tmp_path / "view.h264"
    stream.write_bytes(b"".join(f[20:] for f in frames))
    decoded = subprocess.run(["ffmpeg", "-v", "error", "-i", str(stream), "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                             capture_output=True, check=True)
    assert decoded.stderr == b""
    size = 640 * 360 * 3
    assert len(decoded.stdout) == size * len(frames)
    for i in range(len(frames)):
        check_picture(decoded.stdout[i * size:(i + 1) * size], 640)
