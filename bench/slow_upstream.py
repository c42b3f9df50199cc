#!/usr/bin/env python3
"""Upstream stand-in that behaves like a Prometheus under load.

Prometheus runs at most --query.max-concurrency queries at once and queues the
rest; this stand-in does the same with a fixed cost per query: at most
`--slots` requests are served at once, each takes `--service-ms`, the others
wait in arrival order. Every query path is answered 200 with the small
instant-vector body of the load benchmark. Control paths, for the benchmark:
  /__stats   JSON: requests served, those abandoned by their caller (a query whose
             connection closes is dropped, waiting or running, as Prometheus drops
             it), the most present at once (served + waiting),
             the most served at once, and requests served per tenant (the
             project_id="..." in the query, else the tenant named by the token)
  /__reset   starts a new window of those figures; answers the figures of the last
Keep-alive HTTP/1.1, one request at a time per connection; loopback only.
"""
import argparse
import asyncio
import collections
import json
import re
import sys
import time
import urllib.parse

import bodies

PROJECT = re.compile(r'project_id\s*=\s*"([^"]*)"')
TENANT_TOKEN = re.compile(r"^tenant-([A-Za-z0-9]+)-")
MAX_HEAD = 64 * 1024
MAX_BODY = 1 << 20


class Slots:
    """At most `count` holders; the others wait in arrival order (a plain FIFO, as a
    Prometheus's query gate is)."""

    def __init__(self, count):
        self.free = count
        self.waiting = collections.deque()

    async def acquire(self):
        if self.free > 0 and not self.waiting:
            self.free -= 1
            return
        ready = asyncio.get_running_loop().create_future()
        self.waiting.append(ready)
        try:
            await ready
        except asyncio.CancelledError:
            if ready.done() and not ready.cancelled():
                self.release()  # the slot was handed over as the caller left
            elif ready in self.waiting:  # release() drops the cancelled ones it meets
                self.waiting.remove(ready)
            raise

    def release(self):
        while self.waiting:
            ready = self.waiting.popleft()
            if not ready.done():
                ready.set_result(None)  # the slot passes straight to the next in line
                return
        self.free += 1


class Stats:
    def __init__(self):
        self.present = 0  # requests here now, served or waiting
        self.in_service = 0
        self.reset()

    def reset(self):
        """Starts a new window; what is here now counts towards its highs."""
        self.since = time.monotonic()
        self.served = 0
        self.abandoned = 0  # queries whose caller hung up before the answer
        self.max_present = self.present
        self.max_in_service = self.in_service
        self.by_tenant = collections.Counter()

    def document(self):
        return {"served": self.served, "abandoned": self.abandoned, "seconds": time.monotonic() - self.since,
                "present": self.present, "max_present": self.max_present,
                "max_in_service": self.max_in_service, "by_tenant": dict(self.by_tenant)}


def tenant_of(target, headers):
    query = urllib.parse.unquote_plus(target.partition("?")[2])
    found = PROJECT.search(query)
    if found:
        return found.group(1)
    token = TENANT_TOKEN.match(headers.get("x-auth-token", ""))
    return token.group(1) if token else "unknown"


async def read_request(reader, pending=b""):
    """`pending`: bytes of this request already taken from the stream."""
    head = pending + await reader.readuntil(b"\r\n\r\n")
    if len(head) > MAX_HEAD:
        raise ValueError("head too large")
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    if length < 0 or length > MAX_BODY or "transfer-encoding" in headers:
        raise ValueError("unsupported body")
    body = await reader.readexactly(length) if length else b""
    return method, target, headers, body


def answer(status, body, content_type="application/json"):
    return (f"HTTP/1.1 {status}\r\nContent-Type: {content_type}\r\nContent-Length: {len(body)}\r\n"
            "\r\n").encode() + body


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--slots", type=int, default=20)
    parser.add_argument("--service-ms", type=float, default=50.0)
    args = parser.parse_args()
    slots = Slots(args.slots)
    stats = Stats()
    small = bodies.small_body()

    async def query():
        stats.present += 1
        stats.max_present = max(stats.max_present, stats.present)
        try:
            await slots.acquire()
            try:
                stats.in_service += 1
                stats.max_in_service = max(stats.max_in_service, stats.in_service)
                await asyncio.sleep(args.service_ms / 1000)
            finally:
                stats.in_service -= 1
                slots.release()
        finally:
            stats.present -= 1

    async def serve(reader, writer):
        pending = b""  # the start of the next request, read while watching for a hang-up
        try:
            while True:
                try:
                    method, target, headers, body = await read_request(reader, pending)
                    pending = b""
                except (asyncio.IncompleteReadError, ConnectionError):
                    return
                except (ValueError, asyncio.LimitOverrunError):
                    writer.write(answer("400 Bad Request", b"bad request\n", "text/plain"))
                    await writer.drain()
                    return
                path = target.split("?", 1)[0]
                if path == "/__stats":
                    writer.write(answer("200 OK", json.dumps(stats.document()).encode()))
                elif path == "/__reset":
                    ended = json.dumps(stats.document()).encode()
                    stats.reset()
                    writer.write(answer("200 OK", ended))
                elif path.startswith("/api/v1/query"):
                    # As Prometheus does, a query whose caller hangs up is dropped, waiting or
                    # running, and its slot goes to the next.
                    work = asyncio.ensure_future(query())
                    watch = asyncio.ensure_future(reader.read(1))
                    await asyncio.wait((work, watch), return_when=asyncio.FIRST_COMPLETED)
                    hung_up = watch.done() and (watch.exception() is not None or watch.result() == b"")
                    if hung_up and not work.done():
                        work.cancel()
                        stats.abandoned += 1
                        return
                    await work
                    if hung_up:
                        return
                    # The watch must have ended before the stream is read again; a byte it
                    # read is the start of the next request.
                    watch.cancel()
                    try:
                        pending = await watch
                    except asyncio.CancelledError:
                        pending = b""
                    stats.served += 1
                    stats.by_tenant[tenant_of(target, headers)] += 1
                    writer.write(answer("200 OK", small))
                else:
                    writer.write(answer("404 Not Found", b"not found\n", "text/plain"))
                await writer.drain()
        except ConnectionError:
            pass
        finally:
            writer.close()

    async def run():
        server = await asyncio.start_server(serve, "127.0.0.1", args.port, backlog=4096, limit=MAX_HEAD)
        print(f"listening on 127.0.0.1:{args.port}", flush=True)
        async with server:
            await server.serve_forever()

    asyncio.run(run())


if __name__ == "__main__":
    sys.exit(main())
