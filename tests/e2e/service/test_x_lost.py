"""The X server goes away during a view: quillmere-serve keeps answering the phone, its view
waits for a server and streams again once one is back on the same display, its input reaches
the new server, and it still stops on SIGTERM."""

import asyncio
import json
import os
import signal
import subprocess
import time

import pytest
from Xlib import display as xdisplay

from conftest import WAIT, Xvfb, connect, named_display

SIZE = "1280x720"
# Displays of this test's servers: above those Xvfb picks by itself (the lowest whose socket is
# free in its network namespace; the suites run in several, which share /tmp/.X11-unix), so that
# no other server takes the display while this test restarts its own.
DISPLAYS = range(600, 700)
# SIGTERM ends the service within this many seconds.
STOP_SECONDS = 5
# Rounds of input and a ping after the loss: a session runs on either of the runtime's threads.
ROUNDS = 10


class OneDisplay:
    """Xvfbs of the test's own, one after another on the same display."""

    def __init__(self):
        number = next(n for n in DISPLAYS
                      if not os.path.exists(f"/tmp/.X{n}-lock") and not os.path.exists(f"/tmp/.X11-unix/X{n}"))
        self.server = Xvfb(SIZE, number)

    def kill(self):
        self.server.kill()

    def restart(self):
        self.server = Xvfb(SIZE, self.server.number)
        return self.server


@pytest.fixture
def x_server():
    """An Xvfb of the test's own, named by DISPLAY; the test may kill it and start the next."""
    display = OneDisplay()
    with named_display(display.server.name):
        yield display
    display.server.stop()


async def until(phone, wanted):
    """Messages until one for which wanted(message) holds (a frame as bytes, text decoded);
    gives that one. Each wait for a message is bounded."""
    while True:
        message = await asyncio.wait_for(phone.ws.recv(), WAIT)
        if isinstance(message, str):
            message = json.loads(message)
        if wanted(message):
            return message


def view_state(state, id=None):
    return lambda m: m == {"type": "view_state", "id": id, "state": state}


def is_frame(m):
    return isinstance(m, bytes)


async def ping(phone, id):
    await phone.send(type="ping", id=id)
    await until(phone, lambda m: m == {"type": "pong", "id": id})


async def send_input(phone):
    """Keys, pointer moves, buttons, the wheel, a media key and text: messages without an answer."""
    await phone.send(type="key", usage=4, modifiers=2, action="press")
    await phone.send(type="mouse_move", dx=25, dy=-10)
    await phone.send(type="mouse_button", button="left", action="press")
    await phone.send(type="mouse_scroll", steps=-1)
    await phone.send(type="media", usage=0xCD, action="press")
    await phone.send(type="text", text="안녕 Quillmere")
    await phone.send(type="key", usage=5, modifiers=0, action="down")


async def viewing(service):
    """A phone with a JPEG view that has shown one frame."""
    p = await connect(service)
    await p.hello()
    await p.send(type="view_start", id=3, width=640, height=640, zoom=0, codec="jpeg")
    await until(p, view_state("streaming", 3))
    await until(p, is_frame)
    return p


async def pointer_reaches(name, x, y):
    """Whether the pointer of the X server `name` comes to (x, y) within WAIT."""
    d = xdisplay.Display(name)
    deadline = time.monotonic() + WAIT
    try:
        while time.monotonic() < deadline:
            at = d.screen().root.query_pointer()
            if (at.root_x, at.root_y) == (x, y):
                return True
            await asyncio.sleep(0.01)
        return False
    finally:
        d.close()


def warp(name, x, y):
    d = xdisplay.Display(name)
    d.screen().root.warp_pointer(x, y)
    d.sync()
    d.close()


def stops_on_sigterm(service):
    service.proc.send_signal(signal.SIGTERM)
    try:
        return service.proc.wait(STOP_SECONDS) == 0
    except subprocess.TimeoutExpired:
        return False


def test_a_lost_x_server_leaves_the_session_answering_and_a_new_view_sees_the_next_one(x_server, start_service):
    service = start_service()
    service.port()

    async def phone():
        p = await viewing(service)
        x_server.kill()
        await until(p, view_state("unavailable"))
        # Input goes nowhere now, and the session answers what comes after it (rounds, so that
        # both of the runtime's threads post input).
        for round in range(ROUNDS):
            await send_input(p)
            await ping(p, 10 + round)
        await p.send(type="view_stop", id=4)
        await until(p, view_state("stopped", 4))
        await send_input(p)
        await ping(p, 5)

        # A new server on the same display: a new view shows it and input reaches it.
        server = x_server.restart()
        await p.send(type="view_start", id=7, width=640, height=640, zoom=0, codec="jpeg")
        await until(p, view_state("streaming", 7))
        await until(p, is_frame)
        warp(server.name, 100, 100)
        await p.send(type="mouse_move", dx=30, dy=20)
        assert await pointer_reaches(server.name, 130, 120)
        await p.ws.close()

    asyncio.run(phone())
    assert stops_on_sigterm(service), service.log()


def test_a_running_view_waits_for_the_x_server_and_streams_again_when_one_is_back(x_server, start_service):
    service = start_service()
    service.port()

    async def phone():
        p = await viewing(service)
        x_server.kill()
        await until(p, view_state("unavailable"))
        await send_input(p)
        await ping(p, 4)
        x_server.restart()
        # The view's next retry finds the new server.
        await until(p, view_state("streaming"))
        await until(p, is_frame)
        await p.ws.close()

    asyncio.run(phone())
    assert stops_on_sigterm(service), service.log()
