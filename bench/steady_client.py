#!/usr/bin/env python3
"""A tenant who is not flooding: a steady, low rate of queries on a few connections.

Requests are due at fixed times (`--rate` per second in all, spread evenly over
`--connections` kept-alive connections), as a dashboard's refreshes are. A
request whose connection is still busy at its due time goes as soon as the
connection is free: it is counted as late, and the rate achieved falls below
the one asked; nothing is sent after the end. Latency is from sending to the whole answer, as wrk counts it
(counted from the due time instead, a backlog would grow with the length of
the run and the figure with it). Prints one JSON line: count, statuses,
p50/p99/max in ms, the requests that went late and the rate achieved.
"""
import argparse
import asyncio
import json
import math
import sys
import time

MAX_BODY = 16 << 20


async def read_response(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
    if "chunked" in headers.get("transfer-encoding", "").lower():
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            if size == 0:
                await reader.readuntil(b"\r\n")
                break
            if size > MAX_BODY:
                raise ValueError("answer too large")
            await reader.readexactly(size + 2)
    else:
        length = int(headers.get("content-length", "0"))
        if length > MAX_BODY:
            raise ValueError("answer too large")
        await reader.readexactly(length)
    return status, headers.get("connection", "").lower() == "close"


def percentile(sorted_values, p):
    if not sorted_values:
        return None
    # Nearest rank: the smallest value with at least p % of the values at or below it.
    rank = math.ceil(p / 100 * len(sorted_values))
    return sorted_values[min(len(sorted_values), max(1, rank)) - 1]


async def run(args):
    request = (f"GET {args.target} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Auth-Token: {args.token}\r\n"
               "\r\n").encode()
    interval = args.connections / args.rate  # between two requests of one connection
    start = time.monotonic() + 0.1
    end = start + args.seconds
    latencies, statuses, late = [], {}, 0

    async def connection(index):
        nonlocal late
        reader = writer = None
        due = start + index * interval / args.connections
        try:
            # Nothing is sent after the end, late or not: the load that measures B ends there too.
            while due < end and time.monotonic() < end:
                now = time.monotonic()
                if now < due:
                    await asyncio.sleep(due - now)
                elif now - due > 0.001:
                    late += 1
                if writer is None:
                    reader, writer = await asyncio.wait_for(
                        asyncio.open_connection("127.0.0.1", args.port), args.timeout)
                sent = time.monotonic()
                try:
                    writer.write(request)
                    await writer.drain()
                    status, closing = await asyncio.wait_for(read_response(reader), args.timeout)
                except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError, ValueError) as e:
                    status, closing = type(e).__name__, True
                latencies.append(time.monotonic() - sent)
                statuses[str(status)] = statuses.get(str(status), 0) + 1
                if closing:
                    writer.close()
                    reader = writer = None
                due += interval
        finally:
            if writer is not None:
                writer.close()

    await asyncio.gather(*(connection(i) for i in range(args.connections)))
    latencies.sort()
    ms = lambda v: None if v is None else round(v * 1000, 2)  # noqa: E731
    return {"count": len(latencies), "statuses": statuses, "late": late,
            "p50_ms": ms(percentile(latencies, 50)), "p99_ms": ms(percentile(latencies, 99)),
            "max_ms": ms(latencies[-1] if latencies else None),
            "seconds": args.seconds, "rate": args.rate, "connections": args.connections,
            "achieved_rate": len(latencies) / args.seconds}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--token", required=True)
    parser.add_argument("--target", required=True)
    parser.add_argument("--rate", type=float, default=20.0)
    parser.add_argument("--connections", type=int, default=4)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--timeout", type=float, default=30.0)
    args = parser.parse_args()
    if not (0 < args.rate <= 1000 and 0 < args.connections <= 64 and 0 < args.seconds <= 120):
        parser.error("--rate up to 1000, --connections up to 64, --seconds up to 120")
    print(json.dumps(asyncio.run(run(args))), flush=True)


if __name__ == "__main__":
    sys.exit(main())
