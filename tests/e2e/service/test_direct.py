"""A phone outside the home reaching a session through the router port the service maps.

Runs only from tests/e2e/upnp/run.sh, which puts a real router (miniupnpd) between the
computer's namespace and the outside one this suite then runs in (QM_ROUTER_WAN is the
router's public address).
"""

import asyncio
import json
import os
import time

import pytest

from conftest import WAIT, Service, connect, seed

ROUTER_WAN = os.environ.get("QM_ROUTER_WAN")
OUTSIDE_PHONE = os.environ.get("QM_PUBLIC_PHONE_ADDR")

pytestmark = pytest.mark.skipif(not ROUTER_WAN, reason="needs the router of tests/e2e/upnp/run.sh")


def wait_log(service, text, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while text not in service.log():
        assert time.monotonic() < deadline, f"no log line {text!r}: {service.log()}"
        time.sleep(0.05)


def mapped(port):
    """Whether the router's lease file lists a TCP mapping of this external port."""
    path = os.environ["QM_UPNP_LEASES"]
    lines = open(path).read().splitlines() if os.path.exists(path) else []
    return any(line.startswith(f"TCP:{port}:") for line in lines)


def test_an_outside_phone_is_served_through_the_mapped_port_until_the_service_stops(tmp_path):
    folder = tmp_path / "settings"
    seed(folder)
    (folder / "settings.json").write_text(json.dumps({"allowRemote": True, "allowDirect": True}))
    service = Service(folder)
    try:
        port = service.port()
        wait_log(service, f"직접 연결: 공유기에 포트를 열었습니다({ROUTER_WAN}:{port})")

        async def session():
            p = await connect(service, port=port, source=OUTSIDE_PHONE, host=ROUTER_WAN)
            await p.hello()
            await p.send(type="ping", id=7)
            got = []
            while not got or got[-1].get("type") != "pong":
                got.append(await p.recv())
            await p.ws.close()
            return got

        assert mapped(port)
        got = asyncio.run(session())
        assert {"type": "pong", "id": 7} in got
        direct = [m for m in got if m.get("type") == "direct"]
        assert direct and direct[-1]["enabled"] is True, got
    finally:
        assert service.stop() == 0, service.log()
    assert not mapped(port), "the mapping is removed when the service stops"
