"""A phone's input reaches the X server: quillmere-serve injects into the X server that DISPLAY
names, and a window on a headless X server of the test's own sees the pointer, the buttons, the
keys and the typed text."""

import asyncio
import select
import threading
import time

import pytest
from Xlib import X, XK
from Xlib import display as xdisplay

from conftest import WAIT, connect, own_x_server

EVENT_MASK = X.KeyPressMask | X.KeyReleaseMask | X.ButtonPressMask | X.ButtonReleaseMask | X.PointerMotionMask


def char_of(keysym):
    if keysym & 0xff000000 == 0x01000000:
        return chr(keysym & 0xffffff)
    if 0x20 <= keysym <= 0x7e or 0xa0 <= keysym <= 0xff:
        return chr(keysym)
    return {XK.XK_Return: "\n", XK.XK_Tab: "\t"}.get(keysym, "")


class Listener:
    """A window over the whole screen with the keyboard focus; a thread writes down its events."""

    def __init__(self, name):
        self.d = xdisplay.Display(name)
        screen = self.d.screen()
        self.win = screen.root.create_window(0, 0, screen.width_in_pixels, screen.height_in_pixels, 0,
                                             screen.root_depth, X.InputOutput, X.CopyFromParent,
                                             override_redirect=1, event_mask=EVENT_MASK)
        self.win.map()
        self.d.sync()
        self.win.set_input_focus(X.RevertToParent, X.CurrentTime)
        self.d.sync()
        self.control = xdisplay.Display(name)
        self.events, self.typed = [], ""
        self.lock = threading.Lock()
        self.stop = False
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while not self.stop:
            if not self.d.pending_events():
                select.select([self.d.fileno()], [], [], 0.05)
                continue
            ev = self.d.next_event()
            with self.lock:
                if ev.type == X.MappingNotify:
                    self.d.refresh_keyboard_mapping(ev)
                elif ev.type in (X.KeyPress, X.KeyRelease):
                    self.events.append(f"key {'down' if ev.type == X.KeyPress else 'up'} {ev.detail}")
                    if ev.type == X.KeyPress:
                        self.typed += char_of(self.d.keycode_to_keysym(ev.detail, 1 if ev.state & X.ShiftMask else 0))
                elif ev.type in (X.ButtonPress, X.ButtonRelease):
                    self.events.append(f"button {'down' if ev.type == X.ButtonPress else 'up'} {ev.detail}")
                elif ev.type == X.MotionNotify:
                    self.events.append(f"motion {ev.root_x},{ev.root_y}")

    def warp(self, x, y):
        self.control.screen().root.warp_pointer(x, y)
        self.control.sync()
        time.sleep(0.05)
        with self.lock:
            self.events, self.typed = [], ""

    def wait(self, enough):
        """The events and the typed text once enough(events, typed) holds (or WAIT passes)."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            with self.lock:
                if enough(self.events, self.typed):
                    break
            time.sleep(0.01)
        time.sleep(0.05)  # events beyond those expected show too
        with self.lock:
            return list(self.events), self.typed

    def close(self):
        self.stop = True
        self.thread.join()
        self.d.close()
        self.control.close()


@pytest.fixture
def x_server():
    """A headless X server of the test's own, named by DISPLAY while the test runs."""
    with own_x_server("1920x1080") as name:
        listener = Listener(name)
        yield listener
        listener.close()


def test_a_phone_moves_clicks_presses_keys_and_types_into_the_x_server(x_server, start_service):
    service = start_service()
    service.port()
    x_server.warp(100, 100)
    text = "안녕 Quillmere"

    async def phone():
        p = await connect(service)
        welcome = await p.hello()
        assert "input" in welcome["features"], service.log()
        await p.send(type="mouse_move", dx=25, dy=-10)
        await p.send(type="mouse_button", button="left", action="press")
        await p.send(type="mouse_button", button="left", action="press")
        await p.send(type="mouse_scroll", steps=-1)
        await p.send(type="key", usage=4, modifiers=2, action="press")
        await p.send(type="mouse_move", dx=-5000, dy=0)  # kept on the screen
        await p.send(type="text", text=text)
        await p.send(type="ping", id=9)
        while (got := await p.recv())["type"] != "pong":
            pass
        await p.ws.close()

    asyncio.run(phone())
    # Shift+A by position, then the text.
    events, typed = x_server.wait(lambda events, typed: typed == "A" + text)
    assert typed == "A" + text
    # The text's keys are spare key codes; the key pressed by position is A (38) with Shift (50).
    pointer_and_keys = [e for e in events if not e.startswith("key") or e.split()[2] in ("38", "50")]
    assert pointer_and_keys == [
        "motion 125,90",
        "button down 1", "button up 1", "button down 1", "button up 1",
        "button down 5", "button up 5",
        "key down 50", "key down 38", "key up 38", "key up 50",
        "motion 0,90",
    ]
