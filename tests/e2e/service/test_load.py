"""Floods of connections that never prove themselves: a paired phone keeps being served, and is
welcomed at once while silent connections hold every waiting slot; the service's memory and open
files afterwards."""

import asyncio
import multiprocessing
import os
import sys
import time

import pytest
import websockets

from conftest import PC_ADDR, WAIT, connect, phone_addr

FLOOD = 1000          # connections in all
AT_ONCE = 40          # open at the same time
ATTACKERS = (8, 9)    # the addresses they come from: at most 4 wait per address
TLS_START = bytes.fromhex("160301020001") + bytes(60)  # the start of a ClientHello, then nothing


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def open_files(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


async def one_bad_connection(n, port):
    """Opens a connection, sends nothing or half a TLS handshake, and goes away."""
    try:
        reader, writer = await asyncio.open_connection(
            PC_ADDR, port, local_addr=(phone_addr(ATTACKERS[n % len(ATTACKERS)]), 0))
    except OSError:
        return
    if n % 2:
        writer.write(TLS_START)
    await asyncio.sleep(0.02)
    writer.close()
    try:
        await writer.wait_closed()
    except OSError:
        pass


async def flood(port):
    gate = asyncio.Semaphore(AT_ONCE)

    async def bounded(n):
        async with gate:
            await one_bad_connection(n, port)

    await asyncio.gather(*(bounded(n) for n in range(FLOOD)))


async def served_phone(service, stop):
    """Connects, says hello and pings, over and over; gives the longest round in seconds."""
    longest = 0.0
    rounds = 0
    while not stop.is_set() or rounds == 0:
        started = time.monotonic()
        p = await connect(service)
        await p.hello()
        await p.recv()  # relay
        await p.recv()  # direct
        await p.send(type="ping", id=rounds)
        assert await p.recv() == {"type": "pong", "id": rounds}
        await p.ws.close()
        longest = max(longest, time.monotonic() - started)
        rounds += 1
    return longest, rounds


def settle(pid, level, timeout=WAIT):
    """Waits until the open files are back at `level`; gives the count seen last."""
    deadline = time.monotonic() + timeout
    while open_files(pid) > level and time.monotonic() < deadline:
        time.sleep(0.05)
    return open_files(pid)


def test_a_flood_of_silent_and_broken_connections_leaves_the_phone_served_and_nothing_behind(service):
    port = service.port()
    pid = service.pid()

    async def warm_up():  # one full session first, so that its one-time allocations are counted
        p = await connect(service)
        await p.hello()
        await p.ws.close()

    asyncio.run(warm_up())
    time.sleep(0.3)
    files_before, rss_before = open_files(pid), rss_kib(pid)

    async def both():
        stop = asyncio.Event()
        phone = asyncio.create_task(served_phone(service, stop))
        started = time.monotonic()
        await flood(port)
        took = time.monotonic() - started
        stop.set()
        return took, await phone

    # Two floods: the first may leave the allocator holding freed memory; a leak would grow on.
    figures = []
    for _ in range(2):
        took, (longest, rounds) = asyncio.run(both())
        figures.append((took, longest, rounds, settle(pid, files_before), rss_kib(pid)))
    for n, (took, longest, rounds, files, rss) in enumerate(figures, 1):
        print(f"\nflood {n}: {FLOOD} connections in {took:.1f} s; phone: {rounds} rounds, longest "
              f"{longest * 1000:.0f} ms; open files {files_before} -> {files}; RSS {rss_before} -> {rss} KiB",
              file=sys.stderr)

    for took, longest, rounds, files, rss in figures:
        assert longest < 6.0  # the phone is served within its idle time all along
        assert files == files_before
    assert figures[0][4] < rss_before + 8 * 1024
    assert figures[1][4] < figures[0][4] + 1024  # no growth from one flood to the next


# Silent floods: connections that send nothing, from the addresses of the phone side but the
# phone's own (address 0). Each runs in a process of its own, bounded in count and time.
WAVE = 1000                     # opened at once and held: seven addresses
WAVE_FROM = range(1, 8)
REOPENED = 16                   # each opened again as soon as the computer closes it: four addresses
REOPENED_FROM = range(1, 5)
FLOOD_OPENS = 100_000           # at most this many connections per flood
FLOOD_SECONDS = 90              # and no longer than this
ROUNDS = 3                      # welcomes of the phone under each flood
KEPT_OUT = 15.0                 # a phone not welcomed after this long is kept out
RETRY_PAUSE = 0.05              # between the phone's tries
# A phone that must wait for a silent connection's handshake deadline is refused and tries again
# for about 10 s; one that takes a silent slot is welcomed at its first try (the time it took is
# printed: tens of milliseconds, at most about 0.12 s with every core of the machine busy).


async def held_silent(n, port, addresses, counts, until):
    """One connection from the n-th of `addresses` that sends nothing, counted while it is open;
    returns once the computer closed it, or at `until`. False when it could not be opened."""
    opened, holding = counts
    try:
        reader, writer = await asyncio.open_connection(
            PC_ADDR, port, local_addr=(phone_addr(addresses[n % len(addresses)]), 0))
    except OSError:
        return False
    opened.value += 1
    holding.value += 1
    try:
        await asyncio.wait_for(reader.read(1), max(0.0, until - time.monotonic()))
    except (OSError, asyncio.TimeoutError):
        pass
    holding.value -= 1
    writer.close()
    return True


def silent_flood(kind, port, counts):
    """The body of a flood's process: `kind` "wave" or "reopened"; `counts`: the connections it
    opened in all and those open now. It ends at its time bound, or when it is stopped."""
    opened, _ = counts
    until = time.monotonic() + FLOOD_SECONDS

    async def reopening(n):
        while opened.value < FLOOD_OPENS and time.monotonic() < until:
            if not await held_silent(n, port, REOPENED_FROM, counts, until):
                await asyncio.sleep(RETRY_PAUSE)

    async def run():
        if kind == "wave":
            await asyncio.gather(*(held_silent(n, port, WAVE_FROM, counts, until) for n in range(WAVE)))
        else:
            await asyncio.gather(*(reopening(n) for n in range(REOPENED)))

    asyncio.run(run())


async def time_to_welcome(service):
    """Seconds from the phone's first try to its welcome, trying again whenever its connection is
    closed, and the number of tries; no time when it was kept out."""
    started = time.monotonic()
    tries = 0
    while time.monotonic() - started < KEPT_OUT:
        tries += 1
        try:
            p = await connect(service)
            await p.hello()
        except (OSError, asyncio.TimeoutError, websockets.WebSocketException):
            await asyncio.sleep(RETRY_PAUSE)
            continue
        took = time.monotonic() - started
        await p.ws.close()
        return took, tries
    return None, tries


@pytest.mark.parametrize("kind", ["wave", "reopened"])
def test_silent_connections_holding_every_slot_do_not_keep_the_phone_out(service, kind):
    port = service.port()
    # Written by the flood's process only; read here.
    counts = (multiprocessing.Value("l", 0, lock=False), multiprocessing.Value("l", 0, lock=False))
    opened, holding = counts
    flood = multiprocessing.Process(target=silent_flood, args=(kind, port, counts))
    flood.start()
    try:
        # The phone starts once the flood has opened as many as there are waiting slots.
        deadline = time.monotonic() + WAIT
        while opened.value < REOPENED and time.monotonic() < deadline:
            time.sleep(0.01)
        assert opened.value >= REOPENED, "the flood did not start"
        rounds = []
        for _ in range(ROUNDS):
            took, tries = asyncio.run(time_to_welcome(service))
            rounds.append((took, tries, opened.value, holding.value))
    finally:
        flood.terminate()
        flood.join(WAIT)
    shown = ", ".join("kept out" if took is None else f"{took * 1000:.0f} ms" for took, *_ in rounds)
    print(f"\n{kind} flood: welcome after {shown}; tries {[r[1] for r in rounds]}; flood connections "
          f"opened {[r[2] for r in rounds]}, open {[r[3] for r in rounds]}", file=sys.stderr)
    for took, tries, _, held in rounds:
        assert took is not None, f"the phone was kept out for {KEPT_OUT} s ({tries} tries)"
        assert tries == 1, f"the phone was welcomed after {took:.1f} s, at try {tries}"
        assert held > 0, "the flood held no connection when the phone was welcomed"
