"""Pairing as a phone does it: the number method (commitment, challenge, reveal, the confirmation
number and PIN the computer shows, the PIN typed in) and the QR method (the link's secret and a
nonce), each ending in pair_ok with a token that then opens a new connection with hello.

The phone derives the commitment, the confirmation number and the QR code itself: SHA-256 over the
domain label followed by the inputs, the first four bytes big-endian, modulo 10^digits."""

import asyncio
import base64
import hashlib
import json
import os

from conftest import PC_ADDR, WAIT, connect, discover, phone_addr
from phone import link_fields

MIN_SHOWN = 2.1  # seconds; a PIN counts only once the code was on screen for 2 s


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def digits(label, *parts, count):
    h = hashlib.sha256(label + b"".join(parts)).digest()
    return str(int.from_bytes(h[:4], "big") % 10 ** count).zfill(count)


def cert_hash(phone):
    """The SHA-256 of the certificate this connection's TLS handshake showed."""
    return hashlib.sha256(phone.ws.transport.get_extra_info("ssl_object").getpeercert(binary_form=True)).digest()


class NumberPairing:
    """One number attempt of a phone: its nonce, the computer's, and the numbers both derive."""

    def __init__(self, phone, name="e2e 폰"):
        self.phone = phone
        self.name = name
        self.nonce = os.urandom(32)

    async def start(self, id=1):
        commit = hashlib.sha256(b"qm-pair-commit" + self.nonce).digest()
        await self.phone.send(type="pair_start", id=id, deviceName=self.name, platform="android",
                              commit=b64url(commit), pin=True)
        challenge = await self.phone.recv()
        assert challenge == {"type": "pair_challenge", "id": id, "serverNonce": challenge["serverNonce"],
                             "pinDigits": 5, "sasDigits": 5}, challenge
        self.server_nonce = unb64url(challenge["serverNonce"])
        assert len(self.server_nonce) == 32

    async def reveal(self, service, id=2, count=1):
        """Reveals the nonce; gives the PIN shown beside the confirmation number, once the phone
        has checked that number against its own."""
        await self.phone.send(type="pair_reveal", id=id, phoneNonce=b64url(self.nonce))
        code = service.wait_line("code ", count).split()[1]
        assert len(code) == 10
        sas, pin = code[:5], code[5:]
        assert sas == digits(b"qm-pair-sas", cert_hash(self.phone), self.nonce, self.server_nonce, count=5)
        return pin

    async def enter_the_pin(self, service, id):
        """The whole attempt up to the user's question: the right PIN, once it may count."""
        await self.start()
        pin = await self.reveal(service)
        await asyncio.sleep(MIN_SHOWN)
        await self.phone.send(type="pair_entered", id=id, pin=pin)


def parse_link(line):
    return {key: values[0] for key, values in link_fields(line.split(" ", 1)[1]).items()}


async def expect_paired(phone, service, id, name):
    """pair_ok for message `id`, then the session is served as the new device's."""
    ok = await phone.recv()
    assert ok["type"] == "pair_ok" and ok["id"] == id, ok
    assert len(ok["deviceId"]) == 36 and len(ok["token"]) == 43
    assert ok["pcId"] == service.pc_id()
    # The status pushes, relay first, without a welcome; then requests are served.
    await phone.send(type="ping", id=id + 1)
    kinds = []
    while not kinds or kinds[-1] != "pong":
        kinds.append((await phone.recv())["type"])
    assert kinds[0] == "relay" and "welcome" not in kinds, kinds
    devices = json.loads((service.folder / "devices.json").read_text())
    saved = [d for d in devices if d["deviceId"] == ok["deviceId"]]
    assert len(saved) == 1 and saved[0]["name"] == name
    assert unb64url(saved[0]["tokenHash"]) == hashlib.sha256(unb64url(ok["token"])).digest()
    return ok


def test_number_pairing_gives_a_token_that_hello_accepts(start_service):
    service = start_service("--pairing", "yes", "--open-pairing", "60")

    async def run():
        phone = await connect(service)
        await NumberPairing(phone, name="  e2e\t\t폰 \u200b ").enter_the_pin(service, 3)
        ok = await expect_paired(phone, service, 3, "e2e 폰")
        assert service.wait_line("confirm ") == "confirm e2e 폰 - yes"
        await phone.ws.close()

        again = await connect(service)
        await again.send(type="hello", id=1, proto=1, deviceId=ok["deviceId"], token=ok["token"])
        assert (await again.recv())["type"] == "welcome"
        await again.ws.close()

    asyncio.run(run())


def test_qr_pairing_from_the_printed_link_uses_its_secret_up(start_service):
    service = start_service("--pairing", "yes", "--open-qr", "60")

    async def run():
        fields = parse_link(service.wait_line("qr "))
        assert fields["h"] == PC_ADDR and int(fields["p"]) == service.port()
        assert unb64url(fields["c"]) == service.cert_sha256()
        # The link names this computer as the application's does, and as discovery announces it.
        assert fields["n"] == discover(phone_addr(0), "qr-name")["name"]
        secret = unb64url(fields["k"])
        assert len(secret) == 16

        phone = await connect(service)
        nonce = os.urandom(32)
        await phone.send(type="pair_qr", id=5, deviceName="QR 폰", platform="ios", secret=fields["k"],
                         nonce=b64url(nonce))
        await expect_paired(phone, service, 5, "QR 폰")
        code = digits(b"qm-pair-qr", cert_hash(phone), secret, nonce, count=4)
        assert service.wait_line("confirm ") == f"confirm QR 폰 {code} yes"
        await phone.ws.close()

        second = await connect(service)
        await second.send(type="pair_qr", id=1, deviceName="또 다른 폰", platform="ios", secret=fields["k"],
                          nonce=b64url(os.urandom(32)))
        assert await second.recv() == {"type": "pair_denied", "id": 1, "reason": "closed"}
        await second.ws.close()

    asyncio.run(run())


def test_a_wrong_pin_is_rejected_and_closes_the_number_window(start_service):
    service = start_service("--pairing", "yes", "--open-pairing", "60")

    async def run():
        phone = await connect(service)
        attempt = NumberPairing(phone)
        await attempt.start()
        pin = await attempt.reveal(service)
        await asyncio.sleep(MIN_SHOWN)
        wrong = str((int(pin) + 1) % 100000).zfill(5)
        await phone.send(type="pair_entered", id=3, pin=wrong)
        assert await phone.recv() == {"type": "pair_denied", "id": 3, "reason": "rejected"}
        # The connection stays for another start, which finds the window closed.
        await phone.send(type="pair_start", id=4, deviceName="폰", platform="android",
                         commit=b64url(bytes(32)), pin=True)
        assert await phone.recv() == {"type": "pair_denied", "id": 4, "reason": "closed"}
        await phone.ws.close()

    asyncio.run(run())
    assert all(not line.startswith("confirm ") for line in service.lines)


def test_a_declined_confirmation_is_rejected_with_the_id_of_the_pin(start_service):
    service = start_service("--pairing", "no", "--open-pairing", "60")

    async def run():
        phone = await connect(service)
        await NumberPairing(phone, name="거절될 폰").enter_the_pin(service, 7)
        assert await phone.recv() == {"type": "pair_denied", "id": 7, "reason": "rejected"}
        assert service.wait_line("confirm ") == "confirm 거절될 폰 - no"
        await phone.ws.close()

    asyncio.run(run())
    assert "거절될 폰" not in (service.folder / "devices.json").read_text()


def test_a_qr_pairing_preempts_a_number_pairing_waiting_for_its_pin(start_service):
    service = start_service("--pairing", "yes", "--open-pairing", "60", "--open-qr", "60")

    async def run():
        fields = parse_link(service.wait_line("qr "))
        number_phone = await connect(service)
        attempt = NumberPairing(number_phone, name="숫자 폰")
        await attempt.start()
        await attempt.reveal(service, id=2)

        qr_phone = await connect(service, source=phone_addr(1))
        await qr_phone.send(type="pair_qr", id=9, deviceName="QR 폰", platform="android", secret=fields["k"],
                            nonce=b64url(os.urandom(32)))
        # The number attempt gives way, with the id of its latest message; the QR one completes.
        assert await number_phone.recv() == {"type": "pair_denied", "id": 2, "reason": "busy"}
        await expect_paired(qr_phone, service, 9, "QR 폰")
        await number_phone.ws.close()
        await qr_phone.ws.close()

    asyncio.run(run())
    confirms = [line for line in service.lines if line.startswith("confirm ")]
    assert len(confirms) == 1 and confirms[0].startswith("confirm QR 폰 "), confirms


def test_five_failed_attempts_lock_pairing_out(start_service):
    service = start_service("--pairing", "yes", "--open-pairing", "60")

    async def run():
        phone = await connect(service)
        for n in range(5):
            attempt = NumberPairing(phone)
            await attempt.start(id=10 * n + 1)
            # A nonce that does not match the commitment: rejected, a failure counted.
            await phone.send(type="pair_reveal", id=10 * n + 2, phoneNonce=b64url(os.urandom(32)))
            assert await phone.recv() == {"type": "pair_denied", "id": 10 * n + 2, "reason": "rejected"}
        await phone.send(type="pair_start", id=99, deviceName="폰", platform="android",
                         commit=b64url(os.urandom(32)), pin=True)
        assert await phone.recv() == {"type": "error", "id": 99, "code": "rate_limited"}
        await phone.ws.close()

    asyncio.run(run())
    assert all(not line.startswith("code ") for line in service.lines)
