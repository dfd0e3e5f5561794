#!/usr/bin/env python3
"""Time requests for the wire tests, as an instrument's client sends them.

  ntp_probe.py ask SERVER --source ADDR [--count N] [--every S] [--timeout S]
      asks N times, S seconds apart, from ADDR; prints one line:
      "answered=A kissed=K silent=Q median_delay_ms=D median_offset_us=O largest_delay_ms=L"
      (delay and offset as a client works them out from the four stamps)
  ntp_probe.py flood SERVER --source ADDR --rate R --seconds S
      sends R requests a second for S seconds and reads what comes back;
      prints "sent=N answered=A kissed=K"
  ntp_probe.py raw SERVER --source ADDR --hex BYTES [--timeout S]
      sends BYTES (hex) once; prints "answered" or "silent"
  ntp_probe.py burst SERVER --sources ADDR,ADDR,... --count N
      sends N requests from each source, one source after the other in
      turn, as fast as it can, and reads the answers until none has come
      for a second; prints "sent=N answered=A kissed=K seconds=S
      per_second=P" (S from the first request to the last answer)
"""
import argparse
import select
import socket
import statistics
import struct
import time

NTP_EPOCH = 2208988800


def stamp(ns):
    """An NTP timestamp for nanoseconds since 1970."""
    seconds, rest = divmod(ns, 1_000_000_000)
    return struct.pack("!II", (seconds + NTP_EPOCH) % 2**32, rest * 2**32 // 1_000_000_000)


def seconds_of(b):
    """Seconds since 1970 of an NTP timestamp (this era)."""
    s, f = struct.unpack("!II", b)
    return s - NTP_EPOCH + f / 2**32


def request(version=4):
    return bytes([version << 3 | 3, 0, 6, 0]) + bytes(36) + stamp(time.time_ns())


def opened(source):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((source, 0))
    return s


def read_answer(s, sent, timeout):
    """The answer to `sent` within timeout: ('answer'|'kiss', delay) or None."""
    end = time.monotonic() + timeout
    while True:
        left = end - time.monotonic()
        if left <= 0 or not select.select([s], [], [], left)[0]:
            return None
        data = s.recv(512)
        if len(data) < 48 or data[24:32] != sent[40:48]:
            continue  # not the answer to this request
        arrived = time.time_ns()
        kind = "kiss" if data[1] == 0 and data[12:16] == b"RATE" else "answer"
        return kind, time.monotonic(), data, arrived


def ask(args):
    s = opened(args.source)
    answered = kissed = silent = 0
    delays = []
    offsets = []
    for i in range(args.count):
        if i:
            time.sleep(args.every)
        sent = request()
        at = time.monotonic()
        s.sendto(sent, (args.server, 123))
        got = read_answer(s, sent, args.timeout)
        if got is None:
            silent += 1
        elif got[0] == "kiss":
            kissed += 1
        else:
            answered += 1
            data, arrived = got[2], got[3]
            t1 = seconds_of(sent[40:48])
            t2, t3, t4 = seconds_of(data[32:40]), seconds_of(data[40:48]), arrived / 1e9
            delays.append(((t4 - t1) - (t3 - t2)) * 1000)
            offsets.append(((t2 - t1) + (t3 - t4)) / 2 * 1e6)
    median = statistics.median(delays) if delays else -1
    offset = statistics.median(offsets) if offsets else 0
    largest = max(delays) if delays else -1
    print(f"answered={answered} kissed={kissed} silent={silent} median_delay_ms={median:.3f} "
          f"median_offset_us={offset:.1f} largest_delay_ms={largest:.3f}")


def flood(args):
    s = opened(args.source)
    s.setblocking(False)
    sent = answered = kissed = 0
    start = time.monotonic()
    gap = 1.0 / args.rate
    while time.monotonic() - start < args.seconds:
        s.sendto(request(), (args.server, 123))
        sent += 1
        while True:
            try:
                data = s.recv(512)
            except BlockingIOError:
                break
            if data[1] == 0 and data[12:16] == b"RATE":
                kissed += 1
            else:
                answered += 1
        next_at = start + sent * gap
        pause = next_at - time.monotonic()
        if pause > 0:
            time.sleep(pause)
    time.sleep(0.5)
    while select.select([s], [], [], 0)[0]:
        data = s.recv(512)
        if data[1] == 0 and data[12:16] == b"RATE":
            kissed += 1
        else:
            answered += 1
    print(f"sent={sent} answered={answered} kissed={kissed}")


def raw(args):
    s = opened(args.source)
    s.sendto(bytes.fromhex(args.hex), (args.server, 123))
    ready = select.select([s], [], [], args.timeout)[0]
    print("answered" if ready else "silent")


def burst(args):
    sockets = [opened(a) for a in args.sources.split(",")]
    for s in sockets:
        s.setblocking(False)
    sent = answered = kissed = 0
    start = time.monotonic()
    last = start
    for _ in range(args.count):
        for s in sockets:
            s.sendto(request(), (args.server, 123))
            sent += 1
    while True:
        ready = select.select(sockets, [], [], 1.0)[0]
        if not ready:
            break
        for s in ready:
            while True:
                try:
                    data = s.recv(512)
                except BlockingIOError:
                    break
                last = time.monotonic()
                if data[1] == 0 and data[12:16] == b"RATE":
                    kissed += 1
                else:
                    answered += 1
    seconds = last - start
    rate = answered / seconds if seconds > 0 else 0
    print(f"sent={sent} answered={answered} kissed={kissed} seconds={seconds:.4f} per_second={rate:.0f}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("what", choices=["ask", "flood", "raw", "burst"])
    p.add_argument("server")
    p.add_argument("--source", default="0.0.0.0")
    p.add_argument("--count", type=int, default=1)
    p.add_argument("--every", type=float, default=0.2)
    p.add_argument("--timeout", type=float, default=1.0)
    p.add_argument("--rate", type=int, default=2000)
    p.add_argument("--seconds", type=float, default=2.0)
    p.add_argument("--hex", default="")
    p.add_argument("--sources", default="")
    args = p.parse_args()
    {"ask": ask, "flood": flood, "raw": raw, "burst": burst}[args.what](args)


if __name__ == "__main__":
    main()
