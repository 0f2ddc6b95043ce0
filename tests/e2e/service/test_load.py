"""A flood of connections that never prove themselves, against a paired phone that keeps being
served, and the service's memory and open files afterwards."""

import asyncio
import os
import sys
import time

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
