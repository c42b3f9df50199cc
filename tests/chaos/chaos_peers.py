#!/usr/bin/env python3
"""Misbehaving peers for the chaos soak, run as a process of their own so that
they do not share an interpreter lock with the callers.

Two servers on 127.0.0.1, on ports the kernel picks:

- upstream: the Prometheus query API over plain HTTP/1.1 with keep-alive. Every
  answer echoes the confined "query" it received, so that a caller can tell
  whose answer it holds, and opens with its own length, so that a caller can
  tell a whole body from a cut one. The "chaos" parameter (which the service
  forwards like any other parameter) names how to misbehave; see
  UPSTREAM_KINDS. Idle kept-alive connections are closed after a random few
  seconds, as servers do. Each request's arrival is the kernel's receive time
  of its first byte (SO_TIMESTAMPNS), and each answer's the time by which its
  first byte was surely in the kernel (as its first write returned): on a
  connection that is answers ahead of its requests, the soak judges by these
  whether the answer the service read for a request may have reached it after
  that request left it. Such a connection is read to the last request that
  reached it before it closes, so that every request sent on it is judged.
- validation: the session back-end's "whoami" and Keystone's token validation
  over HTTPS, answering by the token's own words: "s.<tenant>.<how>.<key>"
  (session mode) or "k.<tenant>.<how>.<key>." padded past 100 bytes (Keystone
  mode). <how> is ok, slow, refuse (401) or hang (held past the service's
  10-second limit, then closed unanswered). The session cookie must be
  "ck<key>", else the credential is refused.

Prints one JSON line with both ports when ready, and at the end one JSON line
of counts. Ends when its standard input closes or after --lifetime seconds.
"""

import argparse
import asyncio
import collections
import itertools
import json
import os
import random
import re
import select
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse

LOOPBACK = "127.0.0.1"
SESSION_PATH = "/api/v2/accounts/whoami/"
KEYSTONE_PATH = "/v3/auth/tokens"
HEAD_LIMIT = 1 << 20
VALIDATION_HANG_SECONDS = 12.0  # past the service's 10-second validation limit
IDLE_CLOSE_SECONDS = (1.0, 6.0)
NONCE = re.compile(r'soak="([a-z0-9]+)"')
# The kernel's receive time comes with each read (struct timespec, wall clock).
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)

# How the upstream misbehaves, by the "chaos" value a caller asks for.
UPSTREAM_KINDS = (
    "ok",             # a plain answer
    "slow",           # a plain answer after up to 2 s
    "status5xx",      # 500, 502, 503 or 504 with an error document
    "late_bytes",     # a plain answer, then stray bytes on the idle connection
    "late_response",  # a plain answer, then a whole second answer on the idle connection
    "undercount",     # Content-Length short of the body; the tail follows a moment later
    "overcount",      # Content-Length past the body; the connection closes
    "reset",          # half the body, then a reset
    "big_header",     # one header field of 70 KB
    "huge_length",    # Content-Length: 1000000000000000
    "odd_status",     # 204, 304, 101 or 999
    "close",          # a plain answer with Connection: close
    "large",          # an answer of 1.5 MB, with its length or chunked: relayed as it arrives
    "large_cut",      # 1.5 MB announced, 1.2 MB sent, then a reset
    "large_misframed",  # 1.5 MB chunked, cut or misframed past the first MiB (MISFRAMINGS)
)
# How a chunked answer goes wrong past its first MiB; the connection ends after.
MISFRAMINGS = ("no_last_chunk", "data_longer", "data_shorter", "bare_lf", "cut_inside",
               "cut_after", "long_extension")
MISFRAMED_FROM_CHUNK = 5  # 5 chunks of 256 KiB: past the first MiB
LARGE_PAD = 1_500_000
LARGE_CHUNK = 256 * 1024

counts = collections.Counter()
# nonce -> for each arrival on a connection that was answers ahead of its
# requests: when it arrived (kernel receive time, ns), when the first byte of
# the answer the service would read for it was surely in the kernel (ns; None
# when not known), the connection and the request's number on it.
judged = collections.defaultdict(list)
# nonce -> where each request carrying it arrived: [connection, request number on
# it, answers too many written there before it, kind], so that a wrong answer
# can be traced to the connection and order that produced it.
trail = collections.defaultdict(list)
connection_ids = itertools.count(1)


def echo_body(query, status="success", pad=64):
    """The answer's document; it opens with its own length, so that a caller can
    tell a whole body from a cut one."""
    document = {"size": "0000000000", "status": status,
                "data": {"resultType": "vector", "result": []}, "echo": query, "pad": "p" * pad}
    if status != "success":
        document = {"size": "0000000000", "status": "error", "errorType": "unavailable",
                    "error": "chaos", "echo": query, "pad": "p" * pad}
    body = json.dumps(document, separators=(",", ":")).encode()
    return body.replace(b'"size":"0000000000"', b'"size":"%010d"' % len(body), 1)


def head(status, reason, length=None, extra=(), close=False):
    lines = [f"HTTP/1.1 {status} {reason}", "Content-Type: application/json"]
    lines += [f"{name}: {value}" for name, value in extra]
    if length is not None:
        lines.append(f"Content-Length: {length}")
    if close:
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


async def read_request(reader):
    """(method, target, headers) of the next request, or None at the end of the stream."""
    try:
        raw = await reader.readuntil(b"\r\n\r\n")
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError, OSError):
        return None
    parsed = parse_head(raw[:-4])
    if parsed is None:
        return None
    parts, headers = parsed
    length = int(headers.get("content-length") or 0)
    if length:
        await reader.readexactly(length)
    return parts[0], parts[1], headers


def reset(writer):
    """Closes with a reset rather than an orderly end."""
    writer.abort()


def parse_head(raw):
    """(request-line parts, lower-cased headers) of a head without its blank line, or None."""
    lines = bytes(raw).decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3:
        return None
    headers = {}
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if sep:
            headers.setdefault(name.strip().lower(), value.strip())
    return parts, headers


class Incoming:
    """The upstream's side of one connection: requests, when the kernel received
    them, and whether the connection is idle. Reads a duplicate of the socket
    with recvmsg, as the kernel's receive time comes only that way."""

    def __init__(self, transport):
        self.sock = socket.socket(fileno=os.dup(transport.get_extra_info("socket").fileno()))
        self.sock.setblocking(False)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.pending = bytearray()
        self.arrived = None  # kernel receive time (ns) of the first byte still pending
        self.connection_id = next(connection_ids)
        self.served = 0  # requests received
        self.surplus = 0  # answers written beyond the requests received
        # For each answer on this connection, in order: when its first byte
        # was surely in the kernel (ns, taken as its first write returned),
        # or None where the transport kept that byte for later.
        self.answers_written = []
        self.answer_open = False  # an answer's first write was made
        self.first_byte_by = None
        self.closed = False

    def close(self):
        if self.closed:
            return
        self.closed = True
        if self.surplus:
            self.judge_waiting()
        self.sock.close()

    @staticmethod
    def stamp(ancillary):
        for level, kind, payload in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(payload) >= 16:
                seconds, nanoseconds = struct.unpack("qq", payload[:16])
                return seconds * 1_000_000_000 + nanoseconds
        return None

    async def receive(self):
        """(bytes, kernel receive time in ns) of the next read; empty at the end."""
        loop = asyncio.get_running_loop()
        while True:
            try:
                data, ancillary, _, _ = self.sock.recvmsg(65536, socket.CMSG_SPACE(16))
            except (BlockingIOError, InterruptedError):
                readable = loop.create_future()
                loop.add_reader(self.sock.fileno(),
                                lambda: readable.done() or readable.set_result(None))
                try:
                    await readable
                finally:
                    loop.remove_reader(self.sock.fileno())
                continue
            return data, self.stamp(ancillary)

    def took(self, data, stamp):
        if not self.pending:
            if stamp is None:
                counts["reads_without_a_kernel_time"] += 1
            self.arrived = stamp
        self.pending += data

    async def fill(self):
        data, stamp = await self.receive()
        if not data:
            return False
        self.took(data, stamp)
        return True

    def take_request(self):
        """The first request in `pending` when it is whole, taken out of it:
        (method, target, headers, kernel receive time, body); None while it is
        not. Raises ValueError for a head that does not parse."""
        end = self.pending.find(b"\r\n\r\n")
        if end < 0:
            return None
        parsed = parse_head(self.pending[:end])
        if parsed is None:
            raise ValueError("not a request head")
        parts, headers = parsed
        length = int(headers.get("content-length") or 0)
        if len(self.pending) < end + 4 + length:
            return None
        body = bytes(self.pending[end + 4:end + 4 + length])
        del self.pending[:end + 4 + length]
        arrived = self.arrived
        if self.pending:
            # Another request came in the same read: no receive time of its own.
            self.arrived = None
        return parts[0], parts[1], headers, arrived, body

    async def request(self):
        """(method, target, headers, kernel receive time, body) of the next request,
        or None at the end."""
        try:
            while (request := self.take_request()) is None:
                if b"\r\n\r\n" not in self.pending and len(self.pending) > HEAD_LIMIT:
                    return None
                if not await self.fill():
                    return None
        except ValueError:
            return None
        return request

    def judge_waiting(self):
        """Notes the requests already in the kernel, read without waiting: on a
        connection answers ahead, each was sent before this end and read an
        answer written for an earlier request."""
        while True:
            try:
                data, ancillary, _, _ = self.sock.recvmsg(65536, socket.CMSG_SPACE(16),
                                                          socket.MSG_DONTWAIT)
            except OSError:
                break
            if not data:
                break
            self.took(data, self.stamp(ancillary))
        try:
            while (request := self.take_request()) is not None:
                note_arrival(self, request)
                counts["requests_judged_at_the_end"] += 1
        except ValueError:
            pass

    async def idle_for(self, seconds):
        """True when nothing arrived (no byte, no end) for `seconds`."""
        if self.pending:
            return False
        try:
            await asyncio.wait_for(self.fill(), seconds)
        except asyncio.TimeoutError:
            return True
        return False

    def wrote(self, first_byte_by):
        """Called after each write with the time its first byte was surely in the kernel."""
        if not self.answer_open:
            self.answer_open = True
            self.first_byte_by = first_byte_by

    def answered(self, whole=1):
        """Notes `whole` answers, begun by the first write since the last answer."""
        self.answers_written.extend([self.first_byte_by] * whole)
        self.answer_open = False
        self.first_byte_by = None


class Outgoing:
    """Writes through asyncio's transport, which never reads (the Incoming does)."""

    def __init__(self, transport, protocol, incoming):
        self.transport = transport
        self.protocol = protocol
        self.incoming = incoming

    def write(self, data):
        waiting = self.transport.get_write_buffer_size()
        self.transport.write(data)
        # With nothing before it, the transport sends at once what the kernel
        # takes: its first byte is in the kernel by now unless it kept it all.
        sent = waiting == 0 and self.transport.get_write_buffer_size() < len(data)
        self.incoming.wrote(time.time_ns() if sent else None)

    async def drain(self):
        await self.protocol.drained()

    def is_closing(self):
        return self.transport.is_closing()

    def get_extra_info(self, name):
        return self.transport.get_extra_info(name)

    def close(self):
        # The duplicate first: the connection ends only when both are closed.
        self.incoming.close()
        self.transport.close()

    def abort(self):
        sock = self.transport.get_extra_info("socket")
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.incoming.close()
        self.transport.abort()


class UpstreamProtocol(asyncio.Protocol):
    """Hands each connection to serve_upstream, with flow control for its writes."""

    def __init__(self, seed):
        self.seed = seed
        self.paused = False
        self.lost = False
        self.waiters = []

    def connection_made(self, transport):
        # Before the transport's first read: it never reads, the Incoming does.
        transport.pause_reading()
        incoming = Incoming(transport)
        asyncio.ensure_future(
            serve_upstream(incoming, Outgoing(transport, self, incoming), self.seed))

    def pause_writing(self):
        self.paused = True

    def resume_writing(self):
        self.paused = False
        self.wake()

    def connection_lost(self, exc):
        self.lost = True
        self.wake()

    def wake(self):
        for waiter in self.waiters:
            if not waiter.done():
                waiter.set_result(None)
        self.waiters.clear()

    async def drained(self):
        while self.paused and not self.lost:
            waiter = asyncio.get_running_loop().create_future()
            self.waiters.append(waiter)
            await waiter
        if self.lost:
            raise ConnectionResetError("the connection was lost")


def kernel_has_input(writer):
    """Whether bytes (or the end) wait in the kernel that this loop has not read yet:
    under load it notices them late."""
    sock = writer.get_extra_info("socket")
    if sock is None:
        return False
    poller = select.poll()
    poller.register(sock.fileno(), select.POLLIN | select.POLLRDHUP)
    return bool(poller.poll(0))


async def stray(incoming, writer, rng, answer, data, whole=False):
    """Writes `answer`, then `data` nobody asked for: in the same write, or a
    moment later while the connection is idle; never once the next request is
    arriving, as no client could tell those bytes from its answer."""
    if rng.random() < 0.3:
        writer.write(answer + data)
        counts["stray_with_answer"] += 1
        incoming.answered(2 if whole else 1)
        if whole:
            incoming.surplus += 1
        return
    writer.write(answer)
    incoming.answered()
    await writer.drain()
    # drain() only brings the transport's buffer under its high-water mark:
    # bytes still in it leave later, right behind the answer's tail, and would
    # not be the late bytes on an idle connection that this writes.
    # Soon, while the service's loop may still be busy with other handlers
    # and has not looked at its poller since; or later, on an idle connection.
    late = rng.uniform(0.001, 0.005) if rng.random() < 0.5 else rng.uniform(0.005, 0.1)
    if (await incoming.idle_for(late) and not writer.is_closing()
            and writer.transport.get_write_buffer_size() == 0
            and not kernel_has_input(writer)):
        writer.write(data)
        counts["stray_while_idle"] += 1
        if whole:
            incoming.answered()
            incoming.surplus += 1
        else:
            # Bytes that are no answer: the next answer begins with its own write.
            incoming.answer_open = False
    else:
        counts["stray_skipped_busy"] += 1


def chunk(data, line_end=b"\r\n", extension=b""):
    return b"%x%s%s%s%s" % (len(data), extension, line_end, data, line_end)


async def misframed(incoming, writer, rng, body):
    """A chunked answer that goes wrong past its first MiB, then the connection's
    orderly end: whatever the service relays of it must never pass for whole."""
    how = rng.choice(MISFRAMINGS)
    counts["misframed_" + how] += 1
    writer.write(head(200, "OK", extra=[("Transfer-Encoding", "chunked")]))
    parts = [body[at:at + LARGE_CHUNK] for at in range(0, len(body), LARGE_CHUNK)]
    for index, part in enumerate(parts):
        if index < MISFRAMED_FROM_CHUNK:
            writer.write(chunk(part))
        elif how == "data_longer":
            writer.write(b"%x\r\n%s\r\n" % (len(part) - 100, part))
        elif how == "data_shorter":
            writer.write(b"%x\r\n%s\r\n" % (len(part) + 100, part))
        elif how == "bare_lf":
            writer.write(chunk(part, line_end=b"\n"))
        elif how == "cut_inside":
            writer.write(chunk(part)[:len(part) // 2])
            break
        elif how == "cut_after":
            writer.write(chunk(part))
            break
        elif how == "long_extension":
            writer.write(chunk(part, extension=b";chaos=" + b"x" * 70000))
        else:
            writer.write(chunk(part))
        await writer.drain()
    if how == "bare_lf":
        writer.write(b"0\n\n")
    elif how in ("data_longer", "data_shorter", "long_extension"):
        writer.write(b"0\r\n\r\n")
    await writer.drain()


async def upstream_answer(incoming, writer, kind, query, rng):
    """Answers one request; gives False when the connection is to be closed."""
    body = echo_body(query)
    if kind == "slow":
        await asyncio.sleep(rng.uniform(0.1, 2.0))
    if kind in ("ok", "slow"):
        writer.write(head(200, "OK", len(body)) + body)
        incoming.answered()
        return True
    if kind == "close":
        writer.write(head(200, "OK", len(body), close=True) + body)
        incoming.answered()
        return False
    if kind == "large_misframed":
        await misframed(incoming, writer, rng, echo_body(query, pad=LARGE_PAD))
        return False
    if kind in ("large", "large_cut"):
        body = echo_body(query, pad=LARGE_PAD)
        if kind == "large_cut":
            writer.write(head(200, "OK", len(body)) + body[:len(body) * 4 // 5])
            await writer.drain()
            reset(writer)
            return False
        if rng.random() < 0.5:
            writer.write(head(200, "OK", len(body)) + body)
            incoming.answered()
            return True
        writer.write(head(200, "OK", extra=[("Transfer-Encoding", "chunked")]))
        for start in range(0, len(body), LARGE_CHUNK):
            part = body[start:start + LARGE_CHUNK]
            writer.write(b"%x\r\n%s\r\n" % (len(part), part))
            await writer.drain()
        writer.write(b"0\r\n\r\n")
        incoming.answered()
        return True
    if kind == "status5xx":
        status = rng.choice((500, 502, 503, 504))
        body = echo_body(query, status="error")
        writer.write(head(status, "Chaos", len(body)) + body)
        incoming.answered()
        return True
    if kind == "late_bytes":
        await stray(incoming, writer, rng, head(200, "OK", len(body)) + body,
                    b"stray bytes after the answer\r\n")
        return True
    if kind == "late_response":
        # The same answer again, as a confused peer or middlebox would send it.
        answer = head(200, "OK", len(body)) + body
        await stray(incoming, writer, rng, answer, answer, whole=True)
        return True
    if kind == "undercount":
        cut = 20
        await stray(incoming, writer, rng, head(200, "OK", len(body) - cut) + body[:-cut],
                    body[-cut:])
        return True
    if kind == "overcount":
        writer.write(head(200, "OK", len(body) + 100) + body)
        await writer.drain()
        await asyncio.sleep(rng.uniform(0.05, 0.5))
        return False
    if kind == "reset":
        writer.write(head(200, "OK", len(body)) + body[:len(body) // 2])
        await writer.drain()
        await asyncio.sleep(rng.uniform(0.0, 0.1))
        reset(writer)
        return False
    if kind == "big_header":
        writer.write(head(200, "OK", len(body), extra=[("X-Chaos", "a" * 70000)]) + body)
        incoming.answered()
        return True
    if kind == "huge_length":
        writer.write(head(200, "OK", 1000000000000000) + body)
        await writer.drain()
        await asyncio.sleep(rng.uniform(0.05, 0.5))
        return False
    if kind == "odd_status":
        status = rng.choice((204, 304, 101, 999))
        if status in (204, 304):
            writer.write(head(status, "Chaos"))
            incoming.answered()
            return True
        if status == 101:
            writer.write(head(101, "Switching Protocols",
                              extra=[("Connection", "Upgrade"), ("Upgrade", "chaos")]))
            await writer.drain()
            await asyncio.sleep(0.2)
            return False
        writer.write(head(999, "Chaos", len(body)) + body)
        incoming.answered()
        return True
    # An unknown kind is the soak's own mistake: answer plainly, and count it.
    counts["upstream_unknown_kind"] += 1
    writer.write(head(200, "OK", len(body)) + body)
    incoming.answered()
    return True


def note_arrival(incoming, request):
    """Counts one request on its connection; gives (kind, query)."""
    _, target, headers, arrived, body = request
    params = urllib.parse.parse_qs(urllib.parse.urlsplit(target).query, keep_blank_values=True)
    if "x-www-form-urlencoded" in headers.get("content-type", ""):
        # A form travels in a POST's body.
        for name, values in urllib.parse.parse_qs(body.decode("latin-1"),
                                                  keep_blank_values=True).items():
            params.setdefault(name, []).extend(values)
    query = (params.get("query") or [""])[0]
    kind = (params.get("chaos") or ["ok"])[0]
    incoming.served += 1
    served = incoming.served
    nonces = sorted(set(NONCE.findall(query)))
    for nonce in nonces:
        trail[nonce].append([incoming.connection_id, served, incoming.surplus, kind])
    if incoming.surplus:
        # The service reads the answers on a connection in order: this
        # request gets the one written as this connection's served-th.
        written = incoming.answers_written
        read = written[served - 1] if served <= len(written) else None
        if read is not None and arrived is not None and read >= arrived:
            counts["requests_before_an_answer_too_many_was_written"] += 1
        else:
            counts["requests_behind_an_unread_answer"] += 1
        for nonce in nonces:
            judged[nonce].append({"arrived": arrived, "written": read,
                                  "connection": incoming.connection_id, "number": served})
    return kind, query


async def serve_upstream(incoming, writer, seed):
    rng = random.Random(seed)
    counts["upstream_connections"] += 1
    try:
        while True:
            # A connection answers ahead stays open until the service drops it or
            # sends a request on it, so that every such request is seen here.
            idle = rng.uniform(*IDLE_CLOSE_SECONDS) if not incoming.surplus else 120
            if await incoming.idle_for(idle):
                counts["upstream_idle_closes"] += 1
                return
            request = await incoming.request()
            if request is None:
                return
            kind, query = note_arrival(incoming, request)
            counts["upstream_" + kind] += 1
            if not await upstream_answer(incoming, writer, kind, query, rng):
                if incoming.answer_open:
                    # What a connection ends with is read as an answer too.
                    incoming.answered()
                return
            await writer.drain()
    except (ConnectionError, OSError):
        counts["upstream_peer_resets"] += 1
    finally:
        incoming.close()
        if not writer.is_closing():
            writer.close()


def validation_document(mode, tenant):
    if mode == "k":
        return {"token": {"methods": ["password"],
                          "project": {"domain": {"id": "default", "name": "Default"},
                                      "id": tenant, "name": "soak-" + tenant},
                          "roles": [{"id": "r-member", "name": "member"}],
                          "expires_at": "2999-01-01T00:00:00.000000Z"}}
    return {"is_superuser": False, "roles": [{"id": "member"}], "domain_id": "default",
            "project_id": tenant}


def session_cookie(headers):
    for part in headers.get("cookie", "").split(";"):
        name, sep, value = part.strip().partition("=")
        if sep and name == "session":
            return value.strip('"')
    return None


async def serve_validation(reader, writer, seed):
    rng = random.Random(seed)
    counts["validation_connections"] += 1
    try:
        while True:
            try:
                request = await asyncio.wait_for(read_request(reader), 30)
            except asyncio.TimeoutError:
                return
            if request is None:
                return
            _, target, headers = request
            path = urllib.parse.urlsplit(target).path
            token = headers.get("x-subject-token", "")
            words = token.split(".")
            status, body = 401, b""
            if path in (SESSION_PATH, KEYSTONE_PATH) and len(words) >= 4:
                mode, tenant, how, key = words[:4]
                counts["validation_" + how] += 1
                if session_cookie(headers) != "ck" + key:
                    counts["validation_wrong_cookie"] += 1
                elif how == "hang":
                    try:  # held until the service gives up (or the bound passes)
                        await asyncio.wait_for(reader.read(1), VALIDATION_HANG_SECONDS)
                    except asyncio.TimeoutError:
                        pass
                    return
                elif how in ("ok", "slow"):
                    if how == "slow":
                        await asyncio.sleep(rng.uniform(0.2, 1.5))
                    status = 200
                    body = json.dumps(validation_document(mode, tenant)).encode()
            else:
                counts["validation_unknown"] += 1
            writer.write(head(status, "OK" if status == 200 else "Unauthorized", len(body)) + body)
            await writer.drain()
    except (ConnectionError, OSError, ssl.SSLError):
        counts["validation_peer_resets"] += 1
    finally:
        if not writer.is_closing():
            writer.close()


async def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--lifetime", type=float, default=3600)
    args = parser.parse_args()

    loop = asyncio.get_running_loop()
    # Handshakes cut short and resets are what this process provokes.
    loop.set_exception_handler(lambda loop, context: counts.update(["loop_exceptions"]))
    seeds = random.Random(args.seed)

    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.cert, args.key)
    upstream = await loop.create_server(lambda: UpstreamProtocol(seeds.random()), LOOPBACK, 0,
                                        backlog=4096)
    # Stamps every packet from the start: accepted sockets report the stamps.
    upstream.sockets[0].setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    validation = await asyncio.start_server(
        lambda r, w: serve_validation(r, w, seeds.random()), LOOPBACK, 0, limit=HEAD_LIMIT,
        backlog=4096, ssl=tls)
    print(json.dumps({"upstream": upstream.sockets[0].getsockname()[1],
                      "validation": validation.sockets[0].getsockname()[1]}), flush=True)

    stdin_closed = loop.create_future()

    def watch_stdin():
        # Whatever arrives is ignored; the end of the input is the signal to stop.
        while sys.stdin.buffer.read(4096):
            pass
        loop.call_soon_threadsafe(lambda: stdin_closed.done() or stdin_closed.set_result(None))

    threading.Thread(target=watch_stdin, daemon=True).start()
    try:
        await asyncio.wait_for(stdin_closed, args.lifetime)
    except asyncio.TimeoutError:
        counts["lifetime_reached"] += 1
    upstream.close()
    validation.close()
    print(json.dumps({"counts": dict(counts), "judged": judged, "trail": trail}, sort_keys=True),
          flush=True)


if __name__ == "__main__":
    asyncio.run(main())
