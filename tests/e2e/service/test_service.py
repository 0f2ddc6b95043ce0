"""The service as a phone on the local network meets it: discovery, hello, the listening port,
the limits on connections that have not proved who they are, restarts and an orderly stop."""

import asyncio
import json
import signal
import socket
import ssl
import time

import pytest

from conftest import (DEVICE_ID, TOKEN, b64url, DISCOVERY_PORT, PC_ADDR, PORTS, PUBLIC_PC_ADDR, PUBLIC_PHONE_ADDR,
                      WAIT, bound_socket, client_context, closed_at_once, connect, phone_addr)


def first_answer(source, requests, host=PC_ADDR):
    """Sends the requests in order from one socket, then a valid one; gives the nonce of the first
    answer. When every request before the valid one is dropped, that is the valid one's nonce."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((source, 0))
        s.settimeout(WAIT)
        for request in requests + [{"type": "discover", "proto": 1, "nonce": "valid"}]:
            data = request if isinstance(request, bytes) else json.dumps(request, ensure_ascii=False).encode()
            s.sendto(data, (host, DISCOVERY_PORT))
        answer, sender = s.recvfrom(2048)
        assert sender == (host, DISCOVERY_PORT)
        return json.loads(answer)


def test_discovery_answers_a_phone_of_the_local_network_and_drops_the_rest(service):
    nonce = "폰-" + "n" * 60  # 64 bytes of UTF-8, not 64 characters
    assert len(nonce.encode()) == 64
    answer = first_answer(phone_addr(1), [{"type": "discover", "proto": 1, "nonce": nonce}])
    assert answer == {"type": "announce", "proto": 1, "nonce": nonce, "pcId": service.pc_id(),
                      "name": answer["name"], "os": "linux", "port": service.port()}
    assert answer["name"]

    dropped = [
        {"type": "discover", "proto": 1, "nonce": "n" * 65},
        {"type": "discover", "proto": 2, "nonce": "p2"},
        {"type": "announce", "proto": 1, "nonce": "other kind"},
        b"\xff\xfe not text",
        b"not json",
    ]
    assert first_answer(phone_addr(1), dropped)["nonce"] == "valid"


def test_discovery_ignores_senders_outside_the_local_network(service):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as outside:
        outside.bind((PUBLIC_PHONE_ADDR, 0))
        outside.sendto(json.dumps({"type": "discover", "proto": 1, "nonce": "outside"}).encode(),
                       (PUBLIC_PC_ADDR, DISCOVERY_PORT))
        # The local phone's request, sent after it, is the one answered first anywhere.
        assert first_answer(phone_addr(1), [])["nonce"] == "valid"
        outside.settimeout(0.2)
        with pytest.raises(socket.timeout):
            outside.recvfrom(2048)


def test_a_paired_phone_is_welcomed_and_served(service):
    async def phone():
        p = await connect(service)
        welcome = await p.hello()
        assert welcome["pcId"] == service.pc_id()
        assert welcome["os"] == "linux" and welcome["proto"] == 1
        assert await p.recv() == {"type": "relay", "enabled": False}
        assert await p.recv() == {"type": "direct", "enabled": False}
        await p.send(type="ping", id=5)
        assert await p.recv() == {"type": "pong", "id": 5}
        await p.ws.close()

    asyncio.run(phone())


def test_a_served_phone_is_answered_for_what_this_computer_offers_and_refused_the_rest(service):
    # quillmere-serve here has no screen, input, power host, remote-desktop host or receive folder.
    async def phone():
        p = await connect(service)
        await p.hello()
        assert await p.recv() == {"type": "relay", "enabled": False}
        assert await p.recv() == {"type": "direct", "enabled": False}
        exchanges = [
            ({"type": "view_start", "id": 2, "width": 800, "height": 600, "zoom": 0},
             {"type": "error", "id": 2, "code": "unsupported"}),
            ({"type": "mouse_move", "dx": 1, "dy": 1}, {"type": "error", "id": None, "code": "unsupported"}),
            ({"type": "power", "id": 3, "action": "lock"}, {"type": "error", "id": 3, "code": "unsupported"}),
            ({"type": "rdp_open", "id": 4}, {"type": "rdp_state", "id": 4, "state": "refused", "reason": "off"}),
            ({"type": "file_list", "id": 5}, {"type": "file_error", "id": 5, "reason": "off"}),
            ({"type": "view_stop", "id": 6}, {"type": "view_state", "id": 6, "state": "stopped"}),
            ({"type": "hello", "id": 7, "proto": 1, "deviceId": DEVICE_ID, "token": b64url(TOKEN)},
             {"type": "error", "id": 7, "code": "unsupported"}),
        ]
        for sent, answer in exchanges:
            await p.send(**sent)
            assert await p.recv() == answer, sent
        await p.ws.close()

    asyncio.run(phone())


def test_a_wake_is_answered_and_the_connection_ends(service):
    # The computer has no Wake-on-LAN sender installed, as on the desktop: a paired phone's
    # request is "unsupported" after its credentials are checked.
    async def phone():
        p = await connect(service)
        await p.send(type="wake", id=9, proto=1, deviceId=DEVICE_ID, token=b64url(TOKEN),
                     mac="02:00:00:00:00:99")
        assert await p.until_closed() == [{"type": "error", "id": 9, "code": "unsupported"}]

    asyncio.run(phone())


def test_the_port_falls_through_to_the_first_free_one(start_service, hold_ports):
    hold_ports(PORTS[:4])
    assert start_service().port() == PORTS[4]


def test_a_failed_start_is_retried_after_its_back_off_and_logged_once(start_service, hold_ports):
    holder = hold_ports(PORTS)
    service = start_service()
    # With every port taken each start fails: at once, then after 1 s, then after 2 s. The
    # failure is one line that names the ports, however often it comes.
    service.wait_line("retrying 3")
    log = service.log()
    assert log.count("서버를 열지 못했습니다") == 1, log
    assert "서버를 열지 못했습니다: 포트 47811, 47812, 47813, 47814, 47815을(를) 열 수 없음: " in log, log
    holder.release()
    assert service.port(timeout=WAIT) == PORTS[0]
    assert f"서버를 열었습니다: 포트 {PORTS[0]}" in service.log()


def talking(source, port, within=0.0):
    """A connection from source through its TLS handshake, waiting for its WebSocket upgrade: it
    has spoken, so it keeps its slot. Tried again until `within` seconds have passed."""
    deadline = time.monotonic() + within
    while True:
        s = bound_socket(source, PC_ADDR, port)
        try:
            return client_context().wrap_socket(s, server_hostname="Quillmere PC")
        except OSError:
            s.close()
            if time.monotonic() >= deadline:
                raise AssertionError(f"no connection from {source} was admitted")
            time.sleep(0.05)


def test_connections_that_have_not_proved_themselves_are_limited(service):
    port = service.port()
    held = []
    try:
        # Four from one address wait for their WebSocket upgrade; a fifth is closed at once.
        held += [talking(phone_addr(2), port) for _ in range(4)]
        assert closed_at_once(bound_socket(phone_addr(2), PC_ADDR, port))
        # A slot given back (the peer left, which its session sees soon after) is taken again.
        held.pop().close()
        held.append(talking(phone_addr(2), port, within=WAIT))
        # Sixteen wait in all: from three more addresses, then the seventeenth from a fifth one.
        for n in (3, 4, 5):
            held += [talking(phone_addr(n), port) for _ in range(4)]
        assert closed_at_once(bound_socket(phone_addr(6), PC_ADDR, port))
    finally:
        for s in held:
            s.close()


def test_a_silent_connection_gives_its_slot_to_a_newer_one(service):
    port = service.port()
    held = []
    try:
        # Fifteen that spoke, from four addresses, and one silent from a fifth: every slot is held.
        for n in (2, 3, 4, 5):
            held += [talking(phone_addr(n), port) for _ in range(4 if n < 5 else 3)]
        silent = bound_socket(phone_addr(6), PC_ADDR, port)
        held.append(silent)
        # A newer connection from another address takes the silent one's slot, and keeps it
        # until a still newer one needs it; those that spoke keep theirs.
        newer = bound_socket(phone_addr(7), PC_ADDR, port)
        held.append(newer)
        assert closed_at_once(silent)
        held.append(talking(phone_addr(8), port))
        assert closed_at_once(newer)
        assert closed_at_once(bound_socket(phone_addr(9), PC_ADDR, port))
    finally:
        for s in held:
            s.close()


def test_a_phone_that_authenticates_frees_its_slot_at_once(service):
    async def phones():
        port = service.port()
        held = [talking(phone_addr(7), port) for _ in range(3)]
        try:
            p = await connect(service, source=phone_addr(7))
            await p.hello()
            # Its slot came back at authentication: a fourth waiting one is admitted.
            held.append(talking(phone_addr(7), port))
            await p.ws.close()
        finally:
            for s in held:
                s.close()

    asyncio.run(phones())


def test_an_outside_connection_is_refused_while_no_router_mapping_is_open(service):
    assert closed_at_once(bound_socket(PUBLIC_PHONE_ADDR, PUBLIC_PC_ADDR, service.port()))


def test_stop_says_bye_shutdown_and_ends_the_process(start_service):
    service = start_service()

    async def phone():
        p = await connect(service)
        await p.hello()
        service.proc.send_signal(signal.SIGTERM)
        got = await p.until_closed()
        assert got[-1] == {"type": "bye", "reason": "shutdown"}, got

    asyncio.run(phone())
    assert service.proc.wait(WAIT) == 0


def test_websocket_pings_alone_do_not_keep_a_phone_connected(service):
    async def phone():
        p = await connect(service)
        await p.hello()
        # WebSocket pings (answered by the computer) for longer than the 6 s idle time, and no
        # message: the session ends with bye "timeout".
        started = time.monotonic()
        got = []
        closed = asyncio.create_task(p.until_closed(timeout=WAIT))
        while not closed.done() and time.monotonic() - started < WAIT:
            try:
                await asyncio.wait_for(await p.ws.ping(), 1)
            except Exception:
                break
            await asyncio.sleep(0.5)
        got = await closed
        assert got[-1] == {"type": "bye", "reason": "timeout"}, got
        assert time.monotonic() - started >= 5.5

    asyncio.run(phone())


def tls_socket(service, tls12_suite=None):
    """A TLS connection to the computer from a phone of the local network; with tls12_suite, one
    that speaks TLS 1.2 and offers that suite alone."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    if tls12_suite:
        context.maximum_version = ssl.TLSVersion.TLSv1_2
        context.set_ciphers(tls12_suite)
    return context.wrap_socket(bound_socket(phone_addr(0), PC_ADDR, service.port()))


@pytest.mark.parametrize("suite,taken", [
    ("ECDHE-ECDSA-AES128-GCM-SHA256", True), ("ECDHE-ECDSA-AES256-GCM-SHA384", True),
    ("ECDHE-ECDSA-CHACHA20-POLY1305", True), ("ECDHE-ECDSA-AES128-SHA", False),
    ("ECDHE-ECDSA-AES256-SHA", False), ("ECDHE-ECDSA-AES128-SHA256", False),
    ("ECDHE-ECDSA-AES256-SHA384", False),
])
def test_tls_1_2_takes_only_the_aead_suites(service, suite, taken):
    try:
        with tls_socket(service, suite) as s:
            assert taken, f"{suite} was taken"
            assert s.version() == "TLSv1.2" and s.cipher()[0] == suite
    except ssl.SSLError:
        assert not taken, f"{suite} was refused"


def http_answer(service, request):
    with tls_socket(service) as s:
        s.sendall(request)
        answer = b""
        while b"\r\n\r\n" not in answer:
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
        return answer.decode("latin-1")


@pytest.mark.parametrize("request_bytes", [
    b"GET / HTTP/1.1\r\nHost: pc\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: pc\r\n\r\n",
], ids=["upgrade", "not an upgrade"])
def test_http_answers_name_no_version(service, request_bytes):
    answer = http_answer(service, request_bytes)
    assert answer.startswith("HTTP/1.1 "), answer
    server = [line for line in answer.split("\r\n") if line.lower().startswith("server:")]
    assert server == ["Server: Quillmere"], answer
