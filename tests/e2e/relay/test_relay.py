"""The relay control link and tunnels against the test relay (conftest.py)."""

import asyncio
import signal
import time

import pytest
import websockets

from conftest import WAIT, phone_over


def served_through(relay, service, name):
    """A phone that says hello through a new tunnel is welcomed."""
    sock, _ = relay.incoming(name)

    async def talk():
        phone = await phone_over(sock, service)
        await phone.hello()
        await phone.ws.close()

    asyncio.run(talk())


def test_registers_with_the_certificate_and_relay_key_and_signs_the_challenge(relay, start_service):
    service = start_service()
    service.wait_line("relay online")
    relay.wait(lambda: relay.registrations and relay.registrations[0].register)
    assert relay.problems == []
    assert len(relay.registrations) == 1


@pytest.mark.parametrize("challenge", ["bad-nonce", "wrong-type"])
def test_a_bad_challenge_fails_the_attempt_and_the_back_off_grows(relay, start_service, challenge):
    relay.challenge = challenge
    service = start_service(relay_backoff_ms="150,400,700")
    relay.wait(lambda: len(relay.registrations) >= 5, timeout=WAIT)
    service.wait_line("relay retrying")
    service.wait_log("중계에 붙지 못함: io: challenge가 아님")
    # Five failures in a row are one line while they last.
    assert service.log().count("중계에 붙지 못함") == 1, service.log()
    opened = [r.opened for r in relay.registrations[:5]]
    gaps = [b - a for a, b in zip(opened, opened[1:])]
    # 150, 400, 700, 700 ms: the last entry repeats.
    for gap, expected in zip(gaps, [0.15, 0.4, 0.7, 0.7]):
        assert expected * 0.9 <= gap <= expected + 0.5, gaps
    assert "relay online" not in service.relay_lines()


def test_a_relay_that_never_challenges_costs_one_connect_timeout(relay, start_service):
    relay.challenge = "silent"
    service = start_service(relay_connect_ms="600", relay_backoff_ms="100")
    relay.wait(lambda: len(relay.registrations) >= 2)
    first, second = relay.registrations[:2]
    assert first.ended.done()
    # The relay sees the connection only once it is made, after the service's clock started.
    assert 0.3 <= first.ended.result() - first.opened <= 3
    service.wait_line("relay retrying")
    # The timeout of the whole step is not logged.
    assert "중계에 붙지 못함" not in service.log()


def test_pings_answered_keep_the_link_and_unanswered_ones_drop_it(relay, start_service):
    service = start_service(relay_ping_ms="150", relay_answer_ms="250")
    service.wait_line("relay online")
    relay.wait(lambda: len(relay.registrations[0].pings) >= 4)
    reg = relay.registrations[0]
    gaps = [b - a for a, b in zip(reg.pings, reg.pings[1:])]
    assert all(0.12 <= g <= 0.6 for g in gaps), gaps
    assert len(relay.registrations) == 1 and not reg.ended.done()

    relay.answer_pings = False
    relay.wait(lambda: reg.ended.done())
    service.wait_log("중계가 답하지 않아 다시 붙습니다")
    # The deadline set by the first unanswered ping is not moved by later ones: the link
    # drops within ping + answer of the last answer.
    relay.answer_pings = True
    relay.wait(lambda: len(relay.registrations) >= 2 and relay.registrations[1].register)
    service.wait_line("relay online", count=2)
    assert "relay retrying" in service.relay_lines()


def test_close_4409_warns_emits_seat_taken_and_pauses(relay, start_service):
    service = start_service(relay_seat_pause_ms="1200", relay_backoff_ms="100")
    service.wait_line("relay online")
    relay.close_control(4409)
    service.wait_line("relay seat-taken")
    service.wait_log("같은 인증서의 다른 Quillmere PC가 집 밖 연결 자리를 잡았습니다. 잠시 쉬었다가 다시 시도합니다.")
    relay.wait(lambda: len(relay.registrations) >= 2, timeout=WAIT)
    first, second = relay.registrations[:2]
    assert second.opened - first.ended.result() >= 1.1
    service.wait_line("relay online", count=2)
    service.wait_log("중계에 다시 붙었습니다")


def test_a_connection_that_registered_and_dropped_waits_the_first_back_off(relay, start_service):
    service = start_service(relay_backoff_ms="100,2000")
    service.wait_line("relay online")
    relay.close_control(1001)
    relay.wait(lambda: len(relay.registrations) >= 2)
    first, second = relay.registrations[:2]
    assert second.opened - first.ended.result() < 1.0


def test_removing_the_relay_key_ends_the_link_and_giving_it_back_registers_at_once(relay, start_service):
    service = start_service()
    service.wait_line("relay online")
    reg = relay.registrations[0]
    service.signal(signal.SIGUSR1)
    service.wait_line("remote off")
    relay.wait(lambda: reg.ended.done())
    service.wait_line("relay off")
    time.sleep(0.5)
    assert len(relay.registrations) == 1, "no attempt without a key"
    service.signal(signal.SIGUSR2)
    service.wait_line("remote on")
    relay.wait(lambda: len(relay.registrations) == 2 and relay.registrations[1].register)
    service.wait_line("relay online", count=2)


def test_a_phone_reaches_a_full_session_through_a_tunnel_and_hello_is_confirmed(relay, start_service):
    service = start_service()
    service.wait_line("relay online")
    # A notice with an unusable name takes nothing.
    relay.notice('{"type":"incoming","session":"bad name"}')
    relay.notice('{"type":"incoming","session":7}')
    relay.before_ready = ['{"type":"wait"}']
    sock, tunnel = relay.incoming("Sess-1_ok", view={"bytesPerSec": 500000, "maxSide": 720})
    service.wait_log("이상한 session 이름을 무시합니다")

    async def talk():
        phone = await phone_over(sock, service)
        welcome = await phone.hello()
        pushes = [await phone.recv() for _ in range(2)]
        await phone.ws.close()
        return welcome, pushes

    welcome, pushes = asyncio.run(talk())
    assert welcome["type"] == "welcome"
    assert {"type": "relay", "enabled": True, "key": pushes[0]["key"]} == pushes[0], pushes
    relay.wait(lambda: relay.registrations[0].confirms == ["Sess-1_ok"])
    # Every chunk the computer sent fits in 32 KiB.
    assert tunnel.to_phone_sizes and max(tunnel.to_phone_sizes) <= 32768


def test_the_session_ending_closes_the_tunnel_with_1000(relay, start_service):
    service = start_service()
    service.wait_line("relay online")
    sock, tunnel = relay.incoming("bye-test")

    async def talk():
        phone = await phone_over(sock, service)
        await phone.hello()
        await phone.send(type="bye", id=2)
        try:
            while True:
                await phone.recv()
        except Exception:  # noqa: BLE001 - the connection ends
            pass

    asyncio.run(talk())
    relay.wait(lambda: tunnel.close_code is not None)
    assert tunnel.close_code == 1000


def test_a_binary_message_before_ready_fails_the_attach_and_frees_the_slot(relay, start_service):
    service = start_service()
    service.wait_line("relay online")
    relay.before_ready = [b"\x00\x01"]
    relay.send_ready = False
    for i in range(5):  # more than the four relayed slots
        relay.notice(f'{{"type":"incoming","session":"early-{i}"}}')
    # At least four attempts fail (the fifth notice may find every slot taken); each gives its
    # slot back, so a tunnel after them attaches.
    service.wait_log("전달 연결을 열지 못함: io: 맞붙기 전의 바이너리", count=4)
    time.sleep(0.3)
    relay.before_ready = []
    relay.send_ready = True
    served_through(relay, service, "after")


def test_no_ready_within_the_connect_timeout_fails_the_attach_and_frees_the_slot(relay, start_service):
    service = start_service(relay_connect_ms="500")
    service.wait_line("relay online")
    relay.send_ready = False
    for i in range(4):  # every relayed slot
        relay.notice(f'{{"type":"incoming","session":"slow-{i}"}}')
    service.wait_log("전달 연결을 열지 못함: 시간 초과", count=4)
    relay.send_ready = True
    served_through(relay, service, "after")


def welcomed(service, sock):
    """A phone welcomed through the tunnel whose relay end is sock, once the service says so."""
    async def connect():
        phone = await phone_over(sock, service)
        await phone.hello()
        await asyncio.to_thread(service.wait_line, "phone connected e2e-phone")
        return phone

    return connect()


@pytest.mark.parametrize("ending", ["text", "close"])
def test_the_relay_ending_an_attached_tunnel_ends_the_session_in_it(relay, start_service, ending):
    service = start_service()
    service.wait_line("relay online")
    sock, tunnel = relay.incoming(f"end-by-{ending}")

    async def talk():
        phone = await welcomed(service, sock)
        await asyncio.to_thread(relay.call, tunnel.end(ending))
        await asyncio.to_thread(service.wait_line, "phone disconnected e2e-phone")
        await phone.until_closed()
        return phone.ws.close_code

    # The session's own goodbye has nowhere to go: the phone's stream just ends.
    assert asyncio.run(talk()) == 1006
    relay.wait(lambda: tunnel.close_code is not None)
    if ending == "text":
        assert tunnel.close_code == 1006, "the computer answers a text with no message of its own"


def test_a_relay_that_stops_reading_a_tunnel_has_it_ended_within_the_send_bound(relay, start_service):
    send_bound = 1.5
    service = start_service(relay_send_ms=str(int(send_bound * 1000)))
    service.wait_line("relay online")
    relay.narrow_windows()
    sock, tunnel = relay.incoming("stalled")

    async def talk():
        phone = await welcomed(service, sock)
        stopped = await asyncio.to_thread(relay.call, tunnel.stop_reading())

        async def ping():
            # Each WebSocket ping makes the session send a pong that the relay no longer takes;
            # some 1,200 of them fill every buffer on the way, and the ones after them keep the
            # session's input full, so the tunnel ends while the session has stopped reading.
            try:
                for i in range(4000):
                    await phone.ws.ping(i.to_bytes(4, "big") * 31)
                    if i % 100 == 0:
                        await asyncio.sleep(0)
            except websockets.ConnectionClosed:
                pass

        def disconnected():
            service.wait_line("phone disconnected e2e-phone")
            return time.monotonic()

        pinging = asyncio.ensure_future(ping())
        ended = await asyncio.to_thread(disconnected)
        pinging.cancel()
        await asyncio.to_thread(relay.call, tunnel.resume_reading())
        await phone.until_closed()
        return ended - stopped

    took = asyncio.run(talk())
    assert send_bound * 0.9 <= took <= send_bound + 1.5, took
    relay.wait(lambda: tunnel.close_code is not None)
    assert tunnel.close_code == 1006, "a tunnel whose send timed out ends without a close message"
