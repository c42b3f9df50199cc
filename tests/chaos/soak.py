#!/usr/bin/env python3
"""Chaos soak of the service binary: many callers of several tenants, while the
peers misbehave by script.

    python3 tests/chaos/soak.py [--duration 60] [--connections 200] [--tenants 8]

Starts the misbehaving peers (chaos_peers.py, a process of its own: the
upstream over HTTP, the validation peer over HTTPS with a certificate of the
test CA from scripts/test-ca.sh) and the service ($VANTREL_BIN, else the
release build) on loopback. `--connections` caller tasks then run for a
warm-up and for `--duration` seconds, each over kept-alive or fresh
connections, GET or POST (url-encoded body), instant or range queries, with
credentials of one tenant in session or Keystone mode; some callers on a
fresh connection speak HTTP/1.0, to which an answer relayed as it arrives
ends with the connection. Each request names in
its "chaos" parameter how the upstream is to misbehave, and carries a nonce in
its expression; the upstream echoes the confined expression it received, so a
caller knows whether an answer is its own. A few callers misbehave themselves
(hang up early, oversized token, Transfer-Encoding smuggling, two Host
headers, a large body without a credential).

Violations (any makes the exit status 1):
- an answer carrying another tenant's or another request's echo, or a 200
  without the caller's own echo. The upstream knows exactly, for a request
  that reached it on a connection answers ahead of its requests, when the
  kernel received the request (SO_TIMESTAMPNS) and when the answer the
  service reads for it on that connection was handed to the kernel. Not
  counted (but shown): a wrong answer of the same tenant written after the
  request had arrived, hence after it had left the service: no HTTP/1.1
  client can tell it from its own. Every other one counts, however short
  the time it sat in the service's socket before the request went out: a
  look into the socket would have found it. Each counted one is shown with
  how long before the request that answer was written and where the upstream
  got its request and the echoed one;
- an answer read whole (by its length, its last chunk, or an orderly end of
  the connection for HTTP/1.0) that is shorter or longer than the document
  the upstream wrote (which opens with its own length), or a 200 read whole
  for an answer the upstream cut or misframed after its first MiB: a cut
  answer passing for a whole one. The connection must end within the body,
  by a reset where its end would delimit the body;
- a status that is neither 200 nor 4xx/5xx; a request closed unanswered; a
  request unanswered after --answer-timeout seconds; a connection refused;
- a 5xx the service made itself (empty body) with no error line to explain it:
  upstream failures are matched by the request's nonce, which the error line's
  URL carries; a validation failure's line carries none (and one validation
  serves every caller with that credential), so it is matched by an error
  line without a nonce read within a few seconds of the answer;
- the service running out of descriptors ("too many open files");
- the service died before it was told to stop, or ended otherwise than on the
  SIGTERM the soak sends (an orderly stop with status 0, or by the signal);
- resident memory after the load more than 10 % (at least 8 MiB) above its
  level after the warm-up (sampled until --settle seconds have passed). The
  warm-up goes on (up to twice --warmup) until memory levels off. The
  allocator hands freed pages back, so both levels are what is live at rest,
  and that includes state bounded by design whose size depends on the moment
  it is sampled (idle pooled connections, remembered confined expressions,
  cached credentials): a few MiB either way, as much after 150 s of load as
  after 60. What is left to catch is growth: leaks, and memory held by bodies
  that were never needed;
- descriptors: the sockets to callers and to the upstream not back within
  10 s of the load's end to within a few of their count before the load
  (idle pooled connections the upstream closed, or idle past their lifetime,
  go within seconds); descriptors that are neither sockets nor pipes not back
  to their count after the warm-up; sockets to the peers beyond the pools'
  bounds (libcurl keeps its idle connections to the validation peer until it
  next validates, up to 64); pipes beyond what the event loops keep for the
  next held answers (16 per thread, two descriptors each), which are reported
  rather than required to go.

Outcomes that differ from what the peers' script makes of each request (a
refused credential is 401, a reset upstream 500, an odd upstream status 502, an
oversized token 431, ...) are listed as "unexpected" but are no violation by
themselves: under load the order of events is not scripted.

With `--service-flag` the service runs with more flags, for instance the query
limits; requests they refuse are answered 429, which is no violation.

Every phase is bounded; the whole run stops by itself. The service starts
with a soft descriptor limit of --service-nofile (1024 by default, the usual
one): it is expected to raise its own.
"""

import argparse
import asyncio
import bisect
import collections
import json
import os
import random
import re
import resource
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path.insert(0, str(REPO / "tests" / "integration"))
import standins  # noqa: E402  (the test CA, free ports, logfmt)

LOOPBACK = "127.0.0.1"
SESSION_PATH = "/api/v2/accounts/whoami/"
KEYSTONE_PATH = "/v3/auth/tokens"
READ_LIMIT = 1 << 20
# What a caller reads at most of a body that ends with the connection.
READ_TO_END_LIMIT = 8 << 20
# How far above its level before the load the service's sockets may be
# (callers' and peers' alike), and how soon after the load they must be back.
FD_SLACK = 4
FDS_BACK_WITHIN = 10.0
# What the pools may keep idle towards the peers (Prometheus client, validation client).
PEER_IDLE_BOUND = 1024 + 64
VALIDATION_IDLE_BOUND = 64
# Descriptors of the empty pipes one thread may keep for the answers it holds.
KEPT_PIPE_FDS_PER_THREAD = 16 * 2
# How far from a 5xx answer an error line without a nonce may have been read
# and still count for it: the line is written before the answer, but read by
# another thread of this process.
LINE_BEFORE_ANSWER = 2.0
LINE_AFTER_ANSWER = 10.0

EXPRESSIONS = (
    'soak_up{{soak="{n}"}}',
    'sum by(job) (rate(soak_requests_total{{soak="{n}"}}[5m]))',
    'soak_a{{soak="{n}"}} / on(job) group_left soak_b{{soak="{n}"}}',
    'topk(3, soak_x{{soak="{n}",job=~"a.*"}})',
)

# How the upstream is to misbehave (see chaos_peers.py), with weights.
UPSTREAM_SCRIPT = (
    ("ok", 56), ("slow", 8), ("status5xx", 5), ("late_bytes", 4), ("late_response", 4),
    ("undercount", 4), ("overcount", 3), ("reset", 3), ("big_header", 2), ("huge_length", 2),
    ("odd_status", 3), ("close", 6), ("large", 2), ("large_cut", 1), ("large_misframed", 2),
)
# Answers the upstream cuts or misframes past their first MiB: never whole.
CUT_KINDS = ("large_cut", "large_misframed")
# Answers whose body is shorter than the document they carry, by the
# upstream's own Content-Length: whole as far as anyone can tell.
SHORT_BY_DESIGN = ("undercount",)
# Of the callers on a fresh connection, those that speak HTTP/1.0: an answer
# relayed as it arrives then ends with the connection.
HTTP10_SHARE = 0.35
# How the validation peer answers a credential, with weights.
VALIDATION_SCRIPT = (("ok", 88), ("slow", 6), ("refuse", 4), ("hang", 2))
# Callers that misbehave themselves, with weights per 1000 connections opened.
CALLER_FAULTS = (("hangup", 15), ("big_token", 5), ("smuggle", 7), ("dup_host", 5),
                 ("unauth_body", 8))

# What each outcome should be once the service handles everything.
EXPECTED = {
    "ok": {200}, "slow": {200}, "late_bytes": {200}, "late_response": {200},
    "undercount": {200}, "close": {200}, "status5xx": {500, 502, 503, 504},
    "overcount": {500}, "reset": {500}, "big_header": {500}, "huge_length": {500},
    "odd_status": {502}, "large": {200}, "large_cut": {500}, "large_misframed": {500},
    "validation:refuse": {401}, "validation:hang": {500},
    "caller:big_token": {431}, "caller:smuggle": {400}, "caller:dup_host": {400},
    "caller:unauth_body": {401},
}

ECHO = re.compile(rb'"echo":"((?:[^"\\]|\\.)*)"')
SIZE = re.compile(rb'^\{"size":"(\d{10})"')
PROJECT = re.compile(r'project_id="((?:[^"\\]|\\.)*)"')
NONCE = re.compile(r'soak="([a-z0-9]+)"')
NONCE_IN_LOG = re.compile(r"soak%3D%22([a-z0-9]+)%22")


def weighted(rng, table):
    return rng.choices([name for name, _ in table], [weight for _, weight in table])[0]


class NoAnswer(Exception):
    """The connection ended before a whole answer arrived; `partial` holds what
    arrived of the body, when the head did."""

    def __init__(self, message, partial=b"", reset=False):
        super().__init__(message)
        self.partial = partial
        self.reset = reset


# ---------------------------------------------------------------------------
# What the callers saw


class Stats:
    def __init__(self):
        self.requests = 0
        self.by_status = collections.Counter()
        self.by_label = collections.defaultdict(collections.Counter)  # label -> status -> n
        self.violations = collections.Counter()
        self.examples = collections.defaultdict(list)
        self.unexpected = collections.Counter()
        self.info = collections.Counter()
        # The 5xx answers the service made itself: nonce -> when it arrived.
        self.service_5xx = {}
        # Answers that were another's: nonce of the request -> (what, example).
        self.wrong = {}

    def violation(self, name, example):
        self.violations[name] += 1
        if len(self.examples[name]) < 5:
            self.examples[name].append(example)

    def answered(self, label, status):
        self.by_status[status] += 1
        self.by_label[label][status] += 1
        expected = EXPECTED.get(label)
        if expected is not None and status not in expected:
            self.unexpected[(label, status)] += 1


def verdict(body, tenant, nonce):
    """"own", "wrong_tenant", "wrong_request", or None when the body has no echo."""
    found = ECHO.search(body)
    if not found:
        return None
    try:
        echo = json.loads(b'"' + found.group(1) + b'"')
    except ValueError:
        return "wrong_request"
    if set(PROJECT.findall(echo)) != {tenant}:
        return "wrong_tenant"
    if set(NONCE.findall(echo)) != {nonce}:
        return "wrong_request"
    return "own"


def echoed(body):
    """The nonces in a body's echo."""
    found = ECHO.search(body)
    return NONCE.findall(found.group(1).decode("latin-1").replace('\\"', '"')) if found else []


def judge(stats, label, tenant, nonce, status, body, version="1.1"):
    """Counts one answer, taken as whole."""
    stats.answered(label, status)
    seen = verdict(body, tenant, nonce)
    example = (f"{label} HTTP/{version} tenant={tenant} nonce={nonce} status={status} "
               f"body={body[:160]!r}")
    size = SIZE.match(body)
    if size and label not in SHORT_BY_DESIGN and int(size.group(1)) != len(body):
        stats.violation("cut_answer_passed_whole",
                        f"{example}: {len(body)} bytes of {int(size.group(1))}")
    if seen in ("wrong_tenant", "wrong_request"):
        stats.wrong[nonce] = (seen, example, echoed(body))
    elif status == 200:
        if seen is None:
            stats.violation("200_without_own_echo", example)
    elif 400 <= status <= 599:
        if status >= 500 and seen is None and not body:
            stats.service_5xx[nonce] = time.monotonic()
    else:
        stats.violation("odd_status", example)


# ---------------------------------------------------------------------------
# HTTP on the callers' side


async def read_answer(reader):
    """(status, headers, body) of one answer; raises NoAnswer when the stream ends first."""
    body = bytearray()  # what arrived of the body, for a NoAnswer
    try:
        line = await reader.readline()
        if not line:
            raise NoAnswer("closed before an answer")
        parts = line.split(b" ", 2)
        if len(parts) < 2 or not parts[0].startswith(b"HTTP/") or not parts[1].isdigit():
            raise NoAnswer(f"not a status line: {line[:80]!r}")
        status = int(parts[1])
        headers = {}
        while True:
            field = await reader.readline()
            if not field:
                raise NoAnswer("closed within the head")
            if field in (b"\r\n", b"\n"):
                break
            name, _, value = field.partition(b":")
            headers.setdefault(name.strip().lower().decode("latin-1"),
                               value.strip().decode("latin-1"))
        if 100 <= status < 200 or status in (204, 304):
            return status, headers, b""
        if "chunked" in headers.get("transfer-encoding", "").lower():
            # Strictly: only a last chunk and the blank line after its
            # trailers end the body; the connection's end anywhere is a cut.
            while True:
                line = await reader.readline()
                if not line.endswith(b"\r\n"):
                    raise NoAnswer("cut within the chunked body", partial=bytes(body))
                size = int(line.split(b";")[0].strip(), 16)
                if size == 0:
                    while True:
                        line = await reader.readline()
                        if not line.endswith(b"\r\n"):
                            raise NoAnswer("cut within the trailers", partial=bytes(body))
                        if line == b"\r\n":
                            return status, headers, bytes(body)
                body += await reader.readexactly(size)
                if await reader.readexactly(2) != b"\r\n":
                    raise NoAnswer("chunk data not followed by its line end", partial=bytes(body))
        if "content-length" in headers:
            length = int(headers["content-length"])
            while len(body) < length:
                body += await reader.readexactly(min(length - len(body), 1 << 16))
            return status, headers, bytes(body)
        # Delimited by the connection's end: an orderly end ends the body, a
        # reset cuts it.
        while len(body) <= READ_TO_END_LIMIT:
            part = await reader.read(1 << 16)
            if not part:
                return status, headers, bytes(body)
            body += part
        raise NoAnswer("a body read to the end past its bound", partial=bytes(body))
    except asyncio.IncompleteReadError as e:
        raise NoAnswer(f"{type(e).__name__}", partial=bytes(body) + e.partial) from e
    except (asyncio.LimitOverrunError, ValueError) as e:
        raise NoAnswer(f"{type(e).__name__}") from e
    except (ConnectionError, OSError) as e:
        # The reader drops what it holds once the reset is known: taken from
        # its buffer, to tell whose answer was cut.
        held = bytes(getattr(reader, "_buffer", b""))
        raise NoAnswer(f"{type(e).__name__}: {e}", partial=bytes(body) + held, reset=True) from e


def keeps_alive(status, headers):
    return (200 <= status <= 599 and status not in (101,)
            and "close" not in headers.get("connection", "").lower())


class Soak:
    def __init__(self, args, service_port, stats, alive=lambda: True):
        self.args = args
        self.alive = alive
        self.port = service_port
        self.stats = stats
        self.stop = asyncio.Event()
        self.dead = False  # the service died: what fails afterwards follows from that
        self.tenants = [f"tenant-{i}" for i in range(args.tenants)]
        self.sequence = 0

    # Requests ---------------------------------------------------------------

    def nonce(self, caller):
        self.sequence += 1
        return f"n{caller:x}q{self.sequence:x}"

    def credential(self, rng, tenant, how=None, key=None):
        how = how or weighted(rng, VALIDATION_SCRIPT)
        key = key if key is not None else str(rng.randrange(4 if how != "hang" else 2))
        if rng.random() < 0.2:
            token = f"k.{tenant}.{how}.{key}."
            token += "x" * (120 - len(token))
        else:
            token = f"s.{tenant}.{how}.{key}"
        return how, token, f"ck{key}"

    def query(self, rng, caller, tenant, kind, keep_alive=True, how=None, key=None,
              version="1.1"):
        """(bytes of one request, label, nonce, validation behaviour)."""
        nonce = self.nonce(caller)
        how, token, cookie = self.credential(rng, tenant, how, key)
        expression = rng.choice(EXPRESSIONS).format(n=nonce)
        if rng.random() < 0.6:
            path, params = "/api/v1/query", [("query", expression), ("time", "1704070800")]
        else:
            path = "/api/v1/query_range"
            params = [("query", expression), ("start", "1704067200"), ("end", "1704070800"),
                      ("step", "60")]
        params.append(("chaos", kind))
        encoded = urllib.parse.urlencode(params, quote_via=urllib.parse.quote)
        lines = []
        body = b""
        if rng.random() < 0.6:
            lines.append(f"GET {path}?{encoded} HTTP/{version}")
        else:
            lines.append(f"POST {path} HTTP/{version}")
            body = encoded.encode()
            lines += ["Content-Type: application/x-www-form-urlencoded",
                      f"Content-Length: {len(body)}"]
        lines += [f"Host: {LOOPBACK}:{self.port}", f"X-Auth-Token: {token}",
                  f"Cookie: session={cookie}"]
        if not keep_alive and version != "1.0":
            lines.append("Connection: close")
        label = kind if how in ("ok", "slow") else f"validation:{how}"
        return ("\r\n".join(lines) + "\r\n\r\n").encode() + body, label, nonce, how

    def lost(self, name, example):
        """A request without an answer: a violation while the service lives."""
        if self.dead or not self.alive():
            self.dead = True
            self.stats.info["unanswered after the service died"] += 1
        else:
            self.stats.violation(name, example)

    # Callers ----------------------------------------------------------------

    async def connect(self):
        try:
            return await asyncio.wait_for(
                asyncio.open_connection(LOOPBACK, self.port, limit=READ_LIMIT),
                self.args.answer_timeout)
        except (OSError, asyncio.TimeoutError) as e:
            self.lost("connect_failed", f"{type(e).__name__}: {e}")
            return None

    async def exchange(self, reader, writer, request, label, tenant, nonce, how, version="1.1"):
        """Sends one request and judges its answer; gives whether the connection is still usable."""
        self.stats.requests += 1
        if version == "1.0":
            self.stats.info["HTTP/1.0 requests"] += 1
        try:
            writer.write(request)
            await writer.drain()
            status, headers, body = await asyncio.wait_for(read_answer(reader),
                                                           self.args.answer_timeout)
        except NoAnswer as e:
            seen = verdict(e.partial, tenant, nonce) if e.partial else None
            if label in CUT_KINDS and (seen == "own" or (e.reset and seen is None)):
                # Cut past the first MiB: the connection ends within the body,
                # or with a reset that may overtake what came before it.
                how = "with a reset" if e.reset else "within the body"
                self.stats.info[f"{label} HTTP/{version}: the connection ended {how}"] += 1
                return False
            if seen in ("wrong_tenant", "wrong_request"):
                # Another request's answer, cut: judged as a wrong answer.
                self.stats.wrong[nonce] = (seen, f"{label} tenant={tenant} nonce={nonce} cut "
                                                 f"body={e.partial[:160]!r}", echoed(e.partial))
                return False
            self.lost("no_answer", f"{label} nonce={nonce}: {e}")
            return False
        except (ConnectionError, OSError) as e:
            self.lost("no_answer", f"{label} nonce={nonce}: sending: {e}")
            return False
        except asyncio.TimeoutError:
            self.lost("unanswered_in_time", f"{label} nonce={nonce}")
            return False
        if label in CUT_KINDS and status == 200 and verdict(body, tenant, nonce) == "own":
            self.stats.violation("cut_answer_passed_whole",
                                 f"{label} HTTP/{version} nonce={nonce} {len(body)} bytes")
        judge(self.stats, label, tenant, nonce, status, body, version)
        return keeps_alive(status, headers)

    async def caller(self, index, deadline):
        rng = random.Random(self.args.seed * 1_000_003 + index)
        tenant = self.tenants[index % len(self.tenants)]
        while time.monotonic() < deadline and not self.stop.is_set():
            fault = None
            if CALLER_FAULTS and rng.random() < sum(w for _, w in CALLER_FAULTS) / 1000:
                fault = weighted(rng, CALLER_FAULTS)
                await getattr(self, "fault_" + fault)(rng, index, tenant)
                continue
            connection = await self.connect()
            if connection is None:
                await asyncio.sleep(0.5)
                continue
            reader, writer = connection
            try:
                if rng.random() < 0.65:  # kept alive for a while
                    for _ in range(rng.randint(1, 30)):
                        if time.monotonic() >= deadline or self.stop.is_set():
                            break
                        kind = weighted(rng, UPSTREAM_SCRIPT)
                        request, label, nonce, how = self.query(rng, index, tenant, kind)
                        if not await self.exchange(reader, writer, request, label, tenant, nonce,
                                                   how):
                            break
                else:  # fresh: one request, closed by one side or the other
                    kind = weighted(rng, UPSTREAM_SCRIPT)
                    version = "1.0" if rng.random() < HTTP10_SHARE else "1.1"
                    large = [name for name, _ in UPSTREAM_SCRIPT if name.startswith("large")]
                    if version == "1.0" and large and rng.random() < 0.3:
                        # Where the connection's end delimits the body: a large
                        # answer, relayed as it arrives.
                        kind = rng.choice(large)
                    request, label, nonce, how = self.query(rng, index, tenant, kind,
                                                            keep_alive=rng.random() < 0.5,
                                                            version=version)
                    await self.exchange(reader, writer, request, label, tenant, nonce, how,
                                        version)
            finally:
                writer.close()

    # Callers that misbehave -------------------------------------------------

    async def fault_hangup(self, rng, index, tenant):
        """Leaves while the upstream is slow; a credential of its own, so that no
        other caller shares the validation it may cut short."""
        connection = await self.connect()
        if connection is None:
            return
        _, writer = connection
        request, _, _, _ = self.query(rng, index, tenant, "slow", how="ok",
                                      key=f"h{rng.randrange(1 << 30)}")
        self.stats.requests += 1
        self.stats.info["caller:hangup"] += 1
        try:
            writer.write(request)
            await writer.drain()
            await asyncio.sleep(rng.uniform(0.05, 0.8))
        except (ConnectionError, OSError):
            pass
        finally:
            writer.close()

    async def one_answer(self, label, request, tenant, nonce, second_nonce=None, body=None):
        """Sends `request` (and `body` alongside), judges the first answer, and
        watches for a second one: one request, one answer."""
        connection = await self.connect()
        if connection is None:
            return
        reader, writer = connection
        self.stats.requests += 1
        sender = None
        try:
            writer.write(request)
            if body is not None:
                async def send_body():
                    try:
                        writer.write(body)
                        await writer.drain()
                    except (ConnectionError, OSError):
                        pass
                sender = asyncio.ensure_future(send_body())
            try:
                if sender is None:
                    await writer.drain()
                status, headers, answer = await asyncio.wait_for(read_answer(reader),
                                                                 self.args.answer_timeout)
            except NoAnswer as e:
                if body is not None and "Reset" in str(e):
                    # Answered and closed while the body was still on its way: the
                    # reset may overtake the answer. Not the service's to prevent.
                    self.stats.info[label + " reset during upload"] += 1
                else:
                    self.lost("no_answer", f"{label}: {e}")
                return
            except (ConnectionError, OSError) as e:
                self.lost("no_answer", f"{label}: sending: {e}")
                return
            except asyncio.TimeoutError:
                self.stats.info[label + " unanswered in time"] += 1
                return
            judge(self.stats, label, tenant, nonce, status, answer)
            if second_nonce is None:
                return
            try:
                status, _, answer = await asyncio.wait_for(read_answer(reader), 3)
            except (NoAnswer, asyncio.TimeoutError):
                return
            self.stats.violation("smuggled", f"{label}: a second answer {status} "
                                             f"{answer[:160]!r}")
        finally:
            if sender is not None:
                sender.cancel()
            writer.close()

    async def fault_big_token(self, rng, index, tenant):
        nonce = self.nonce(index)
        request = (f"GET /api/v1/query?query=soak_up%7Bsoak%3D%22{nonce}%22%7D HTTP/1.1\r\n"
                   f"Host: {LOOPBACK}:{self.port}\r\nX-Auth-Token: s."
                   + "a" * 100_000 + "\r\n\r\n").encode()
        await self.one_answer("caller:big_token", request, tenant, nonce)

    async def fault_smuggle(self, rng, index, tenant):
        inner, _, inner_nonce, _ = self.query(rng, index, tenant, "ok", how="ok")
        nonce = self.nonce(index)
        _, token, cookie = self.credential(rng, tenant, how="ok")
        variant = rng.randrange(3)
        version = "HTTP/1.0" if variant == 2 else "HTTP/1.1"
        coding = ("gzip", "chunked, identity", "chunked")[variant]
        lines = [f"POST /api/v1/query?query=soak_up%7Bsoak%3D%22{nonce}%22%7D {version}",
                 f"Host: {LOOPBACK}:{self.port}", f"X-Auth-Token: {token}",
                 f"Cookie: session={cookie}", f"Transfer-Encoding: {coding}"]
        if variant == 2:
            lines.append("Connection: keep-alive")
        body = b"0\r\n\r\n" if "chunked" in coding else b""
        request = ("\r\n".join(lines) + "\r\n\r\n").encode() + body + inner
        await self.one_answer("caller:smuggle", request, tenant, nonce, second_nonce=inner_nonce)

    async def fault_dup_host(self, rng, index, tenant):
        request, _, nonce, _ = self.query(rng, index, tenant, "ok", how="ok")
        request = request.replace(b"\r\nHost: ", b"\r\nHost: other.example\r\nHost: ", 1)
        await self.one_answer("caller:dup_host", request, tenant, nonce)

    async def fault_unauth_body(self, rng, index, tenant):
        nonce = self.nonce(index)
        size = 256 << 10
        request = (f"POST /api/v1/query HTTP/1.1\r\nHost: {LOOPBACK}:{self.port}\r\n"
                   "Content-Type: application/x-www-form-urlencoded\r\n"
                   f"Content-Length: {size}\r\n\r\n").encode()
        body = b"pad=" + b"x" * (size - 4)
        await self.one_answer("caller:unauth_body", request, tenant, nonce, body=body)

    async def load(self, seconds):
        deadline = time.monotonic() + seconds
        callers = [asyncio.ensure_future(self.caller(i, deadline))
                   for i in range(self.args.connections)]
        # Callers end by themselves: every wait is bounded by --answer-timeout.
        await asyncio.gather(*callers)


# ---------------------------------------------------------------------------
# The service process: its log, memory and descriptors


class ServiceLog:
    """Reads the service's standard error as it comes, keeping counts only."""

    def __init__(self, stream, validation_port):
        self.lock = threading.Lock()
        self.levels = collections.Counter()
        self.error_nonces = set()
        self.times_without_nonce = []  # when error lines without a nonce arrived
        self.validation_error_lines = 0
        self.errors = collections.Counter()  # normalised "err" texts
        self.other = collections.Counter()   # lines that are not the service's logfmt
        self.validation_marker = f"{LOOPBACK}:{validation_port}"
        self.thread = threading.Thread(target=self.read, args=(stream,), daemon=True)
        self.thread.start()

    def read(self, stream):
        for raw in iter(stream.readline, b""):
            line = raw.decode("utf-8", errors="replace").rstrip("\n")
            with self.lock:
                self.take(line)
        stream.close()

    def take(self, line):
        if not line.startswith("level="):
            key = re.sub(r"\d+", "N", line)[:200]
            if key in self.other or len(self.other) < 40:
                self.other[key] += 1
            return
        level = line[6:line.find(" ")] if " " in line else line[6:]
        self.levels[level] += 1
        if level != "error":
            return
        nonces = NONCE_IN_LOG.findall(line)
        if nonces:
            self.error_nonces.update(nonces)
        else:
            self.times_without_nonce.append(time.monotonic())
        if self.validation_marker in line:
            self.validation_error_lines += 1
        fields = dict(standins.parse_logfmt(line) or [])
        text = fields.get("err") or fields.get("msg") or line
        key = re.sub(r"\d+", "N", re.sub(r'https?://[^" ]*', "URL", text))[:160]
        if key in self.errors or len(self.errors) < 40:
            self.errors[key] += 1


def status_figure(pid, name):
    """The number after `name:` in /proc/PID/status, or None."""
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(name + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def rss_kib(pid):
    return status_figure(pid, "VmRSS")


def thread_count(pid):
    return status_figure(pid, "Threads") or 0


def fd_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return None


def tcp_table(pid):
    """inode -> (local port, remote port, state) of the TCP sockets in the service's namespace."""
    table = {}
    for name in ("tcp", "tcp6"):
        try:
            with open(f"/proc/{pid}/net/{name}") as f:
                next(f)
                for line in f:
                    fields = line.split()
                    local, remote, state, inode = fields[1], fields[2], fields[3], fields[9]
                    table[inode] = (int(local.rsplit(":", 1)[1], 16),
                                    int(remote.rsplit(":", 1)[1], 16), state)
        except (OSError, StopIteration):
            pass
    return table


def rss_bound(start_kib):
    """The most resident memory may be at rest after the load (see the
    module's help): 10 % above the level after the warm-up, at least 8 MiB."""
    return start_kib + max(start_kib * 0.10, 8 * 1024)


def sockets_back(census, before):
    """Whether the service's sockets to callers and to the upstream are back to
    within a few of their level before the load. (libcurl keeps its idle
    connections to the validation peer, up to its pool's bound, until it
    next validates: they are bounded below, not required to go.)"""
    return all(census[kind] <= before[kind] + FD_SLACK for kind in ("caller", "peer_upstream"))


def fd_census(pid, ports):
    """Counts of the service's descriptors by what they lead to."""
    census = collections.Counter()
    census["threads"] = thread_count(pid)
    table = tcp_table(pid)
    try:
        names = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return census
    for name in names:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{name}")
        except OSError:
            continue
        census["total"] += 1
        if target.startswith("pipe:["):
            census["pipe"] += 1
            continue
        if not target.startswith("socket:["):
            census["not_socket"] += 1
            continue
        entry = table.get(target[8:-1])
        if entry is None:
            census["other_socket"] += 1
            continue
        local, remote, state = entry
        if state == "0A":
            census["listening"] += 1
        elif local == ports["service"]:
            census["caller"] += 1
        elif remote in (ports["upstream"], ports["validation"]):
            census["peer"] += 1
            census["peer_validation" if remote == ports["validation"] else "peer_upstream"] += 1
            if state == "08":
                census["peer_close_wait"] += 1
        else:
            census["other_socket"] += 1
    return census


class Service:
    def __init__(self, binary, ports, args):
        self.port = standins.free_port()
        ports["service"] = self.port
        flags = [
            f"--listen-address={LOOPBACK}:{self.port}",
            f"--prometheus-address={LOOPBACK}:{ports['upstream']}",
            f"--backend-auth-url=https://{LOOPBACK}:{ports['validation']}{SESSION_PATH}",
            f"--keystone-address={LOOPBACK}:{ports['validation']}",
            f"--keystone-auth-url={KEYSTONE_PATH}",
            "--cache-item-ttl=2", "--cache-max-size=50", f"--log-level={args.log_level}",
            *args.service_flag,
        ]
        nofile = args.service_nofile

        cpus = sorted(os.sched_getaffinity(0))[:args.service_cpus] if args.service_cpus else None

        def limit():
            hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(nofile, hard), hard))
            if cpus:
                # One event loop per CPU the service may run on.
                os.sched_setaffinity(0, cpus)

        self.process = subprocess.Popen([binary, *flags], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        env=standins.service_environment(), preexec_fn=limit)
        self.pid = self.process.pid
        self.log = ServiceLog(self.process.stderr, ports["validation"])
        self.died_early = None
        if not standins.wait_until(self.accepting, timeout=10):
            self.stop()
            raise RuntimeError(f"the service did not start: {dict(self.log.other)}")

    def accepting(self):
        if self.process.poll() is not None:
            return True  # stop waiting; the caller sees the exit
        try:
            with socket.create_connection((LOOPBACK, self.port), timeout=0.5):
                return True
        except OSError:
            return False

    def alive(self):
        if self.process.poll() is None:
            return True
        if self.died_early is None:
            self.died_early = self.process.returncode
        return False

    def stop(self):
        """SIGTERM to its PID; gives its exit status (negative: the signal that ended it)."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)
        self.log.thread.join(10)
        return self.process.returncode


class Peers:
    def __init__(self, seed, lifetime):
        directory = standins._certificate_dir("install")
        self.process = subprocess.Popen(
            [sys.executable, str(HERE / "chaos_peers.py"), f"--cert={directory / 'server.crt'}",
             f"--key={directory / 'server.key'}", f"--seed={seed}", f"--lifetime={lifetime}"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        ready = {}
        reader = threading.Thread(target=lambda: ready.update(
            json.loads(self.process.stdout.readline() or b"{}")), daemon=True)
        reader.start()
        reader.join(20)
        if "upstream" not in ready:
            self.stop()
            raise RuntimeError("the chaos peers did not start")
        self.ports = ready

    def stop(self):
        """Ends the peers by closing their input; gives their counts."""
        counts = {}
        try:
            self.process.stdin.close()
            line = self.process.stdout.readline()
            counts = json.loads(line) if line else {}
            self.process.wait(10)
        except (OSError, ValueError, subprocess.TimeoutExpired):
            pass
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(10)
        return counts


# ---------------------------------------------------------------------------
# The run


def raise_nofile(need):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < need:
        raise RuntimeError(f"{need} descriptors needed, the hard limit is {hard}")
    return soft


async def watch(service, census_peak, soak):
    """Samples memory and descriptors until cancelled; stops the load if the service dies."""
    while True:
        if not service.alive():
            soak.dead = True
            soak.stop.set()
            return
        rss = rss_kib(service.pid)
        fds = fd_count(service.pid)
        if rss is not None:
            census_peak["rss"] = max(census_peak.get("rss", 0), rss)
            timeline = census_peak.setdefault("timeline", [])
            if not timeline or time.monotonic() - timeline[-1][0] >= 10:
                timeline.append((time.monotonic(), rss))
        if fds is not None:
            census_peak["fds"] = max(census_peak.get("fds", 0), fds)
        await asyncio.sleep(0.5)


async def run(args, service, ports, stats):
    soak = Soak(args, service.port, stats, service.alive)
    peak = {}
    watcher = asyncio.ensure_future(watch(service, peak, soak))
    figures = {"fds_before": fd_census(service.pid, ports)}
    try:
        await soak.load(args.warmup)
        # Memory taken first when the allocator and the service's caches have
        # reached their level under this load: more warm-up while it still
        # rises, up to twice the warm-up asked for.
        warmed = args.warmup
        level = rss_kib(service.pid)
        while warmed < 2 * args.warmup and level is not None and service.alive():
            await soak.load(10)
            warmed += 10
            now = rss_kib(service.pid)
            if now is None or now <= level * 1.02:
                break
            level = now
        figures["warmup_seconds"] = warmed
        figures["warmup_requests"] = stats.requests
        await asyncio.sleep(3)
        figures["rss_start"] = rss_kib(service.pid)
        figures["fds_start"] = fd_census(service.pid, ports)
        peak.clear()
        await soak.load(args.duration)
        figures["rss_peak"] = peak.get("rss")
        figures["rss_timeline"] = [rss for _, rss in peak.get("timeline", [])]
        figures["fds_peak"] = peak.get("fds")
        # Let what the load left behind go, within the settle time.
        stopped = time.monotonic()
        deadline = stopped + args.settle
        while True:
            await asyncio.sleep(0.5)
            rss = rss_kib(service.pid)
            census = fd_census(service.pid, ports)
            start = figures["fds_start"]
            if figures.get("fds_back_after") is None and sockets_back(census, figures["fds_before"]):
                figures["fds_back_after"] = time.monotonic() - stopped
            settled = (rss is not None and figures["rss_start"] is not None
                       and rss <= rss_bound(figures["rss_start"])
                       and figures.get("fds_back_after") is not None
                       and census["not_socket"] <= start["not_socket"])
            if settled or time.monotonic() >= deadline or not service.alive():
                figures["rss_end"] = rss
                figures["fds_end"] = census
                break
    finally:
        watcher.cancel()
    return figures


def trace(nonce, echoed, trail):
    """Where the upstream got the request of `nonce` and the one whose echo it
    received: [connection, request number on it, answers too many, kind]."""
    others = [n for n in echoed if n != nonce]
    parts = [f"{nonce} arrived {trail.get(nonce, 'never')}"]
    parts += [f"{n} arrived {trail.get(n, 'never')}" for n in others]
    return " [" + "; ".join(parts) + "]"


def report(args, stats, figures, service, exit_status, peer_report, elapsed):
    log = service.log
    violations = collections.Counter(stats.violations)
    peer_counts = peer_report.get("counts", {})
    if not peer_report:
        violations["peers_report_missing"] = 1

    # Answers that were another's. The upstream knows, for each request that
    # reached it on a connection answers ahead of its requests (up to the
    # last one that reached it before the connection ended), when the kernel
    # received it and by when the first byte of the answer the service would
    # read for it was in the kernel. An answer written after the request had
    # left the service could not be told from its own by anybody: that one
    # is shown, not counted, when it went to the same tenant. Every other
    # wrong answer counts: the bytes were in the service's socket before the
    # request went out, and a look would have found them. A connection
    # carries one tenant's queries only, so a stray answer of another
    # tenant's always counts.
    judged = peer_report.get("judged", {})
    trail = peer_report.get("trail", {})
    excused = collections.Counter()
    for nonce, (what, example, echoed) in stats.wrong.items():
        arrivals = judged.get(nonce, [])
        written_after = [a for a in arrivals if a["written"] is not None
                         and a["arrived"] is not None and a["written"] >= a["arrived"]]
        if what != "wrong_tenant" and arrivals and len(written_after) == len(arrivals):
            excused[what] += 1
            continue
        for a in arrivals:
            if a["written"] is None or a["arrived"] is None:
                example += (f" (on connection {a['connection']} as request {a['number']}: "
                            f"when the answer it read was written is not known exactly)")
            else:
                example += (f" (on connection {a['connection']} as request {a['number']}: the "
                            f"answer it read had been written "
                            f"{(a['arrived'] - a['written']) / 1e6:.3f} ms before it arrived)")
        example += trace(nonce, echoed, trail)
        stats.violation(what, example)
    violations.update({k: v for k, v in stats.violations.items()
                       if k in ("wrong_tenant", "wrong_request")})

    # Service-made 5xx: each needs its error line. An upstream failure's line
    # names the upstream URL and so the nonce; a validation failure's line
    # does not, and one validation serves every caller with the same
    # credential at that moment: such a 5xx needs a line without a nonce
    # written around when it was answered.
    by_nonce = [n for n in stats.service_5xx if n in log.error_nonces]
    times = sorted(log.times_without_nonce)
    unexplained = []
    for nonce, answered in stats.service_5xx.items():
        if nonce in log.error_nonces:
            continue
        at = bisect.bisect_left(times, answered - LINE_BEFORE_ANSWER)
        if at == len(times) or times[at] > answered + LINE_AFTER_ANSWER:
            unexplained.append(nonce)
    if unexplained:
        violations["5xx_without_error_line"] = len(unexplained)
    if any("too many open files" in line.lower() for line in log.other):
        violations["descriptors_exhausted"] = 1

    crashed = service.died_early is not None
    if crashed:
        violations["crash"] = 1
    elif exit_status not in (0, -signal.SIGTERM):  # an orderly stop on the signal, or the signal
        violations["exit_status"] = 1

    start, end = figures.get("fds_start"), figures.get("fds_end")
    rss_start, rss_end = figures.get("rss_start"), figures.get("rss_end")
    if not crashed and rss_start and rss_end and rss_end > rss_bound(rss_start):
        violations["rss_not_back"] = 1
    back_after = figures.get("fds_back_after")
    if not crashed and end and (back_after is None or back_after > FDS_BACK_WITHIN):
        violations[f"sockets_not_back_within_{FDS_BACK_WITHIN:.0f}s"] = 1
    if not crashed and start and end:
        if end["not_socket"] > start["not_socket"]:
            violations["other_fds_not_back"] = 1
        if end["pipe"] > max(start["pipe"], end["threads"] * KEPT_PIPE_FDS_PER_THREAD):
            violations["pipe_fds_beyond_kept"] = 1
        if end["peer"] > PEER_IDLE_BOUND or end["peer_validation"] > VALIDATION_IDLE_BOUND:
            violations["peer_fds_beyond_pools"] = 1

    print("== chaos soak summary")
    print(f"parameters: duration={args.duration}s warmup={args.warmup}s "
          f"connections={args.connections} tenants={args.tenants} seed={args.seed} "
          f"service-nofile={args.service_nofile}; elapsed {elapsed:.0f}s")
    print(f"requests: {stats.requests} (in {figures.get('warmup_seconds', '?')} s of warm-up "
          f"{figures.get('warmup_requests', '?')})")
    print("answers by status: " + ", ".join(f"{status}: {n}" for status, n in
                                            sorted(stats.by_status.items())))
    print("answers by script (label: status n ...):")
    for label in sorted(stats.by_label):
        print(f"  {label}: " + " ".join(f"{s}:{n}" for s, n in sorted(stats.by_label[label].items())))
    print(f"wrong-caller answers: wrong tenant {stats.violations['wrong_tenant']}, "
          f"wrong request {stats.violations['wrong_request']}, "
          f"200 without own echo {stats.violations['200_without_own_echo']}; "
          f"not counted, as the same tenant's stray answer was written after the request "
          f"had left the service: wrong request {excused['wrong_request']}")
    if crashed:
        print(f"crashes: 1 (the service ended with status {service.died_early} during the load)")
    else:
        print(f"crashes: 0 (exit status after SIGTERM: {exit_status})")
    mib = lambda kib: "?" if kib is None else f"{kib / 1024:.1f} MiB"  # noqa: E731
    print(f"RSS: start {mib(rss_start)}, peak {mib(figures.get('rss_peak'))}, end {mib(rss_end)}")
    if figures.get("rss_timeline"):
        print("RSS every 10 s of the load (MiB): " + " ".join(
            f"{kib / 1024:.0f}" for kib in figures["rss_timeline"]))
    shown = lambda c: "?" if not c else (  # noqa: E731
        f"{c['total']} (callers {c['caller']}, peers {c['peer']} of which upstream "
        f"{c['peer_upstream']}, validation {c['peer_validation']} and close-wait "
        f"{c['peer_close_wait']}, listening {c['listening']}, other sockets "
        f"{c['other_socket']}, pipes {c['pipe']} (threads {c['threads']}), "
        f"others {c['not_socket']})")
    print(f"fds: before the load {shown(figures.get('fds_before'))}")
    print(f"fds: start {shown(start)}; peak {figures.get('fds_peak', '?')}; end {shown(end)}")
    print("sockets back to within {} of their level before the load: {}".format(
        FD_SLACK, "never" if back_after is None else f"after {back_after:.1f} s"))
    print(f"service-made 5xx (empty body): {len(stats.service_5xx)}, with an error line naming "
          f"the request {len(by_nonce)}, with one without a request near in time "
          f"{len(stats.service_5xx) - len(by_nonce) - len(unexplained)}, none "
          f"{len(unexplained)}; error lines {log.levels['error']} "
          f"(about validation {log.validation_error_lines})")
    print("log lines by level: " + ", ".join(f"{k}: {v}" for k, v in sorted(log.levels.items())))
    if log.errors:
        print("error lines by kind:")
        for text, n in log.errors.most_common(15):
            print(f"  {n:6d}  {text}")
    if log.other:
        print("other lines on standard error:")
        for text, n in log.other.most_common(15):
            print(f"  {n:6d}  {text}")
    if stats.unexpected:
        print("unexpected outcomes (label, status: n):")
        for (label, status), n in sorted(stats.unexpected.items()):
            print(f"  {label}, {status}: {n}")
    if stats.info:
        print("notes: " + ", ".join(f"{k}: {v}" for k, v in sorted(stats.info.items())))
    print("peers: " + ", ".join(f"{k}: {v}" for k, v in sorted(peer_counts.items())))
    if violations:
        print("VIOLATIONS:")
        for name, n in sorted(violations.items()):
            print(f"  {name}: {n}")
            for example in stats.examples.get(name, []):
                print(f"      e.g. {example}")
        if unexplained[:5]:
            print(f"      5xx nonces without a line, e.g. {unexplained[:5]}")
        return 1
    print("no violations")
    return 0


def narrowed(parser, table, names, flag, may_be_empty=False):
    if names is None:
        return table
    wanted = [name for name in names.split(",") if name]
    unknown = set(wanted) - {name for name, _ in table}
    if unknown or not (wanted or may_be_empty):
        parser.error(f"{flag}: choose from {', '.join(name for name, _ in table)}")
    return tuple((name, weight) for name, weight in table if name in wanted)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--duration", type=float, default=60, help="seconds of load after the warm-up")
    parser.add_argument("--warmup", type=float, default=None,
                        help="seconds of load before memory and descriptors are first taken, "
                             "long enough for the allocator and the service's caches to reach "
                             "their level under this load (default: half the duration, 20 to 60)")
    parser.add_argument("--connections", type=int, default=200, help="concurrent callers")
    parser.add_argument("--tenants", type=int, default=8)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--settle", type=float, default=15,
                        help="seconds allowed after the load for memory and descriptors to return")
    parser.add_argument("--answer-timeout", type=float, default=60,
                        help="seconds a caller waits for an answer")
    parser.add_argument("--service-nofile", type=int, default=1024,
                        help="the service's soft descriptor limit at start")
    parser.add_argument("--service-cpus", type=int, default=1,
                        help="CPUs the service may run on, and so its event loops (0: all the "
                             "soak may use); with few, each loop runs many handlers between two "
                             "looks at its poller, as under heavy load")
    parser.add_argument("--upstream-kinds", default=None,
                        help="comma-separated subset of the upstream script, to narrow a fault down")
    parser.add_argument("--validation-kinds", default=None,
                        help="comma-separated subset of ok, slow, refuse, hang")
    parser.add_argument("--caller-faults", default=None,
                        help="comma-separated subset of the callers' faults; empty for none")
    parser.add_argument("--log-level", default="info")
    parser.add_argument("--service-flag", action="append", default=[],
                        help="one more flag for the service (repeatable), for instance the "
                             "query limits: --service-flag=--max-concurrent-queries=20")
    parser.add_argument("--binary", default=None, help="default: $VANTREL_BIN, else the release build")
    args = parser.parse_args()
    global UPSTREAM_SCRIPT, VALIDATION_SCRIPT, CALLER_FAULTS
    UPSTREAM_SCRIPT = narrowed(parser, UPSTREAM_SCRIPT, args.upstream_kinds, "--upstream-kinds")
    VALIDATION_SCRIPT = narrowed(parser, VALIDATION_SCRIPT, args.validation_kinds,
                                 "--validation-kinds")
    CALLER_FAULTS = narrowed(parser, CALLER_FAULTS, args.caller_faults, "--caller-faults",
                             may_be_empty=True)
    if args.warmup is None:
        args.warmup = min(60.0, max(20.0, args.duration / 2))

    binary = args.binary or os.environ.get("VANTREL_BIN") or str(
        REPO / "build" / "release" / "cmd" / "vantrel" / "vantrel")
    if not os.access(binary, os.X_OK):
        print(f"soak: no service binary at {binary} (scripts/build.sh release)", file=sys.stderr)
        return 2
    raise_nofile(args.connections * 2 + 256)

    # Whatever happens, the run ends: every phase is bounded, and this is the bound of all.
    bound = (2 * args.warmup + args.duration + args.settle
             + (args.warmup / 10 + 4) * args.answer_timeout + 120)
    began = time.monotonic()
    peers = service = None

    def overrun():
        print(f"soak: not done after {bound:.0f}s; stopping", file=sys.stderr, flush=True)
        for child in (service, peers):
            if child is not None and child.process.poll() is None:
                child.process.kill()
        os._exit(3)

    watchdog = threading.Timer(bound, overrun)
    watchdog.daemon = True
    watchdog.start()
    stats = Stats()
    try:
        peers = Peers(args.seed, bound)
        ports = dict(peers.ports)
        service = Service(binary, ports, args)
        figures = asyncio.run(run(args, service, ports, stats))
        exit_status = service.stop()
        peer_report = peers.stop()
        return report(args, stats, figures, service, exit_status, peer_report,
                      time.monotonic() - began)
    finally:
        watchdog.cancel()
        if service is not None:
            service.stop()
        if peers is not None:
            peers.stop()
        standins.remove_certificate_dirs()


if __name__ == "__main__":
    sys.exit(main())
