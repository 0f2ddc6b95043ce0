"""Remote desktop as the service offers it on this computer: its host offers none, so every
opening is refused before a connection is tried, with the reason the setting gives."""

import asyncio

import pytest

from conftest import connect


@pytest.mark.parametrize("allowed, reason", [(True, "unsupported"), (False, "off")])
def test_every_opening_is_refused_with_the_reason_of_the_setting(start_service, allowed, reason):
    service = start_service(settings={"allowRdp": allowed})
    service.port()

    async def phone():
        p = await connect(service)
        await p.hello()
        assert await p.recv() == {"type": "relay", "enabled": False}
        assert await p.recv() == {"type": "direct", "enabled": False}
        for id in (3, 4):
            await p.send(type="rdp_open", id=id)
            assert await p.recv() == {"type": "rdp_state", "id": id, "state": "refused", "reason": reason}
        await p.ws.close()

    asyncio.run(phone())
