#!/usr/bin/env python3
"""The service between callers on loopback and peers across a network that
misbehaves: the real Prometheus (Debian's package) and the validation
stand-in (session back-end over HTTPS) each in a network namespace of its
own, joined to the root namespace, where the service runs, by a VDE wire
(see netlab.py).

    python3 tests/netchaos/test_netchaos.py [-v] [-k NAME]          short form (CI, ~3 min)
    NETCHAOS_FORM=long python3 tests/netchaos/test_netchaos.py -v    long form (~12 min, 1,000 connections)

Binary: $VANTREL_BIN, else build/release/cmd/vantrel/vantrel. Needs root,
iproute2, nftables and vde2 (scripts/install-deps.sh test); where network
namespaces cannot be made, every scenario is skipped with the reason.
$NETCHAOS_REPORT names a file that receives each scenario's figures as JSON
lines.

Scenarios, each under load from --connections callers of 8 tenants and an
open-loop probe, after a clean phase that sets what normal latency is:
delay and jitter on both peers' wires; packet loss on both; a partition from
Prometheus; a partition from the validation peer (longer than the service's
10-second validation limit); Prometheus killed and restarted, or stopped and
started; the validation peer likewise. Under each:
- no answer carries another request's nonce or another tenant's project, and
  no 200 lacks the caller's own;
- every other answer is a 5xx with the service's error line for it (a 4xx
  would blame the caller for the network), and none came later than the
  configured limits allow: 10 s to validate, 30 s to connect upstream;
  no request is left unanswered or held past them, except across a
  partition from Prometheus: the upstream exchange has no limit of its own
  (it lasts until it ends or the caller leaves), so a request sent into it
  waits for TCP's doubling retransmissions, allowed 3 times the cut;
- under delay alone, nothing fails;
- within RECOVERY_SECONDS of each fault's end the probes all get their own
  200 again at near their clean latency;
- within SETTLE_SECONDS of the load's end, the service's caller-side sockets
  and other descriptors are back at their level before the scenario, no
  connection the peer closed is kept (CLOSE-WAIT), and resident memory is
  within 10 % (at least 8 MiB) of its highest resting level before; the
  service still runs.
Namespaces, links and processes are removed afterwards, also on failure.
"""

import asyncio
import json
import os
import sys
import time
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))

import netlab  # noqa: E402
import netload  # noqa: E402
import netpeers  # noqa: E402
import standins  # noqa: E402  (free loopback ports)

LONG = os.environ.get("NETCHAOS_FORM", "short") == "long"
CONNECTIONS = int(os.environ.get("NETCHAOS_CONNECTIONS", 1000 if LONG else 100))
VALIDATION_LIMIT = 10.0
UPSTREAM_CONNECT_LIMIT = 30.0
# Partitions stay short enough that TCP's next retransmission after one
# heals (the backoff doubles from 200 ms) falls within this too.
FAILURE_LIMIT = VALIDATION_LIMIT + UPSTREAM_CONNECT_LIMIT + 2.0
ANSWER_LIMIT = FAILURE_LIMIT + 5.0
RECOVERY_SECONDS = 10.0
SETTLE_SECONDS = 10.0
CLEAN_SECONDS = 15.0 if LONG else 3.0
WARMUP_SECONDS = 15.0 if LONG else 3.0
PEER_POOL_BOUND = 1024 + 64
# Each caller pauses this long on average between requests: about 2,000
# requests a second in all, which leaves this process's event loop idle
# part of the time, so that the probe's latency is the service's and the
# network's rather than the loop's.
PAUSE = max(0.05, CONNECTIONS / 2000.0)
# Delay and jitter (ms) on both wires, in turn.
DELAYS = ((20, 10), (80, 40), (200, 100)) if LONG else ((40, 20),)


def binary():
    return os.environ.get("VANTREL_BIN") or os.path.join(ROOT, "build", "release", "cmd", "vantrel",
                                                         "vantrel")


def sleep(seconds):
    return asyncio.sleep(seconds)


class NetworkFaults(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if netlab.missing_tools():
            raise AssertionError("not installed: %s (scripts/install-deps.sh test)" %
                                 " ".join(netlab.missing_tools()))
        reason = netlab.why_unavailable()
        if reason is not None:
            raise unittest.SkipTest("network namespaces cannot be used here: " + reason)
        if not os.access(binary(), os.X_OK):
            raise AssertionError("no service binary at %s (VANTREL_BIN, or scripts/build.sh release)" %
                                 binary())
        cls.lab = netlab.Lab(["prom", "val"])
        cls.service = None
        try:
            cls.prometheus = netpeers.prometheus(cls.lab["prom"])
            cls.validation = netpeers.validation(cls.lab["val"])
            cls.prometheus.start()
            cls.validation.start()
            cls.peer_hosts = (cls.lab["prom"].address, cls.lab["val"].address)
            cls.service = netload.Service(binary(), standins.free_port(), cls.prometheus.address,
                                          cls.validation.url,
                                          os.path.join(cls.lab.directory, "vantrel.log"))
            standins.wait_until(lambda: _accepts(cls.service.port), timeout=20)
            # Warm-up: the allocator's arenas, the pools and the caches grow
            # to what this load needs before any scenario takes its baseline.
            # Delay holds every caller's request in flight at once, and a
            # partition from the validation peer past its limit releases them
            # all together: the pools (and the memory that stays with idle
            # pooled connections) grow to their high-water mark, which later
            # rounds do not raise. The warm-up takes both, so the scenarios
            # judge growth past it.
            warm = netload.Load(cls.service, CONNECTIONS, ANSWER_LIMIT, seed=0, pause=PAUSE)
            asyncio.run(warm.run(cls.warm_up))
            cls.clear_all()
            if warm.seen.violations:
                raise AssertionError("the warm-up failed: %s %s" %
                                     (dict(warm.seen.violations), warm.seen.by_status))
            time.sleep(2)
            cls.rest = cls.service.descriptors(cls.peer_hosts)
            cls.rest_rss = cls.service.rss()
        except BaseException:
            cls._teardown()
            raise

    @classmethod
    async def warm_up(cls, load):
        await sleep(WARMUP_SECONDS)
        for link in cls.lab.links.values():
            link.wire.delay(*DELAYS[-1])
        await sleep(WARMUP_SECONDS)
        cls.clear_all()
        cls.lab["val"].partition()
        await sleep(VALIDATION_LIMIT + 1)
        cls.lab["val"].clear()
        await sleep(WARMUP_SECONDS)

    @classmethod
    def clear_all(cls):
        for link in cls.lab.links.values():
            link.clear()

    @classmethod
    def tearDownClass(cls):
        cls._teardown()

    @classmethod
    def _teardown(cls):
        if cls.service is not None:
            cls.service.stop()
        for peer in ("prometheus", "validation"):
            if hasattr(cls, peer):
                getattr(cls, peer).stop()
        cls.lab.close()
        left = cls.lab.leftovers()
        if left:
            raise AssertionError("left on the machine: %s" % left)

    # -- the frame of every scenario

    def scenario(self, name, fault, quiet_failures=False, hold_limit=FAILURE_LIMIT):
        """Clean load, then `fault` (a coroutine function of the Load that
        gives the times its faults ended), then recovery; then the verdict.
        No answer may take longer than hold_limit."""
        self.assertIsNone(self.service.proc.poll(), "the service ended before " + name)
        self.hold_limit = hold_limit
        load = netload.Load(self.service, CONNECTIONS, hold_limit + 5, seed=zlib.crc32(name.encode()),
                            pause=PAUSE)
        ends = []
        clean_probes = []

        async def script(load):
            await sleep(CLEAN_SECONDS)
            clean_probes.extend(p for p in load.seen.probes if p.status == 200)
            normal = self.normal_latency(clean_probes)
            ends.extend(await fault(load))
            self.clear_all()
            deadline = time.monotonic() + RECOVERY_SECONDS + 2
            while time.monotonic() < deadline:
                await sleep(0.5)
                if netload.recovery_seconds(load.seen.probes, ends[-1], normal) is not None:
                    await sleep(2)  # requests of the recovered window have ended
                    break

        self.rest = self.service.descriptors(self.peer_hosts)
        # Memory is judged against the highest resting level so far: the
        # allocator keeps what a peak took (a few MiB, by which fault varies),
        # and what is left to catch is growth past it.
        type(self).rest_rss = max(self.rest_rss, self.service.rss())
        started = time.monotonic()
        asyncio.run(load.run(script))
        loaded = time.monotonic() - started
        seen = load.seen
        normal = self.normal_latency(clean_probes)
        recoveries = [netload.recovery_seconds(seen.probes, end, normal) for end in ends]
        rest = self.settle()
        figures = {
            "scenario": name, "form": "long" if LONG else "short", "connections": CONNECTIONS,
            "seconds": round(loaded, 1), "requests": seen.requests,
            "per_second": round(seen.requests / loaded), "statuses": dict(seen.by_status),
            "violations": dict(seen.violations),
            "latency_p50_ms": round(1000 * netload.percentile(seen.latencies, 0.5), 1),
            "latency_p99_ms": round(1000 * netload.percentile(seen.latencies, 0.99), 1),
            "longest_s": round(seen.longest, 2),
            "clean_probe_p50_ms": round(1000 * netload.percentile(
                [p.end - p.start for p in clean_probes], 0.5), 1),
            "recovery_s": [None if r is None else round(r, 1) for r in recoveries],
            "probe_p50_ms_each_second_after": netload.probe_medians(seen.probes, ends[-1], 12),
            "descriptors_rest_before": dict(self.rest), "descriptors_rest_after": dict(rest),
            "rss_mib_before": round(self.rest_rss / 2**20, 1),
            "rss_mib_after": round(self.service.rss() / 2**20, 1),
        }
        print("\nnetchaos " + json.dumps(figures), file=sys.stderr)
        if os.environ.get("NETCHAOS_REPORT"):
            with open(os.environ["NETCHAOS_REPORT"], "a") as f:
                f.write(json.dumps(figures) + "\n")
        self.judge(seen, recoveries, rest, quiet_failures)

    def normal_latency(self, clean_probes):
        p50 = netload.percentile([p.end - p.start for p in clean_probes], 0.5)
        return max(3 * p50, p50 + 0.05)

    def settle(self):
        """The service's descriptors once they are back at rest, or as they
        are when SETTLE_SECONDS have passed."""
        deadline = time.monotonic() + SETTLE_SECONDS
        while True:
            now = self.service.descriptors(self.peer_hosts)
            if not self.rest_problems(now) and not self.memory_problem() or time.monotonic() > deadline:
                return now
            time.sleep(0.5)

    def rest_problems(self, now):
        problems = []
        if now["caller"] > self.rest["caller"] + 2:
            problems.append("%d caller-side sockets (at rest: %d)" % (now["caller"], self.rest["caller"]))
        if now["other"] + now["socket other"] > self.rest["other"] + self.rest["socket other"] + 2:
            problems.append("descriptors neither sockets to peers or callers nor pipes: %d (at rest: %d)" %
                            (now["other"] + now["socket other"],
                             self.rest["other"] + self.rest["socket other"]))
        if now["peer CLOSE_WAIT"]:
            problems.append("%d connections the peers closed still held" % now["peer CLOSE_WAIT"])
        peer = sum(v for k, v in now.items() if k.startswith("peer "))
        if peer > PEER_POOL_BOUND:
            problems.append("%d sockets to the peers, beyond the pools' %d" % (peer, PEER_POOL_BOUND))
        if now["pipe"] > 32 * self.service.threads():
            problems.append("%d pipes" % now["pipe"])
        return problems

    def memory_problem(self):
        rss = self.service.rss()
        if rss > self.rest_rss * 1.10 and rss > self.rest_rss + (8 << 20):
            return "resident memory %.1f MiB, at rest before %.1f MiB" % (rss / 2**20,
                                                                        self.rest_rss / 2**20)
        return None

    def judge(self, seen, recoveries, rest, quiet_failures):
        problems = ["%d x %s, e.g. %s" % (n, what, seen.examples[what][:2])
                    for what, n in seen.violations.items()]
        # Prometheus's own 4xx (a query cancelled as it stops) are passed on.
        blamed = [r for r in seen.failures if r.status < 500 and not r.relayed]
        if blamed:
            problems.append("%d answers 4xx under a network fault, e.g. %s" %
                            (len(blamed), [(r.status, r.nonce) for r in blamed[:3]]))
        if seen.longest > self.hold_limit:
            problems.append("an answer took %.1f s, past %g s" % (seen.longest, self.hold_limit))
        late = [r for r in seen.failures if r.end - r.start > FAILURE_LIMIT]
        if late:
            problems.append("%d failures later than the limits' %g s" % (len(late), FAILURE_LIMIT))
        unexplained = netload.unexplained_failures(seen.failures, self.service.lines)
        if unexplained:
            problems.append("%d 5xx without an error line, e.g. %s" %
                            (len(unexplained), [(r.status, r.nonce) for r in unexplained[:3]]))
        if quiet_failures and seen.failures:
            problems.append("%d failures where none may fail: %s" %
                            (len(seen.failures), dict(seen.by_status)))
        for i, recovered in enumerate(recoveries):
            if recovered is None or recovered > RECOVERY_SECONDS:
                problems.append("not back to normal within %g s of the end of fault %d" %
                                (RECOVERY_SECONDS, i + 1))
        problems += ["at rest: " + p for p in self.rest_problems(rest)]
        if self.memory_problem():
            problems.append(self.memory_problem())
        if self.service.proc.poll() is not None:
            problems.append("the service ended (status %s)" % self.service.proc.returncode)
        self.assertEqual(problems, [], "\n".join(problems))

    # -- the scenarios

    def test_delay_and_jitter(self):
        levels = DELAYS
        hold = 30.0 if LONG else 8.0

        async def fault(load):
            for ms, jitter in levels:
                for link in self.lab.links.values():
                    link.wire.delay(ms, jitter)
                await sleep(hold)
            return [time.monotonic()]

        self.scenario("delay and jitter", fault, quiet_failures=True)

    def test_packet_loss(self):
        levels = (2, 8, 15) if LONG else (8,)
        hold = 30.0 if LONG else 8.0

        async def fault(load):
            for percent in levels:
                for link in self.lab.links.values():
                    link.lose(percent)
                await sleep(hold)
            return [time.monotonic()]

        self.scenario("packet loss", fault)

    def partitions(self, link_name, cut, healed, cycles):
        """A partition `cycles` times, `cut` seconds each, `healed` between."""

        async def fault(load):
            ends = []
            for cycle in range(cycles):
                self.lab[link_name].partition()
                await sleep(cut)
                self.lab[link_name].clear()
                ends.append(time.monotonic())
                if cycle + 1 < cycles:
                    await sleep(healed)
            return ends

        return fault

    def test_partition_from_prometheus(self):
        # An upstream exchange has no time limit: a request sent into the
        # partition is answered once a retransmission gets through after it
        # heals. The retransmission timer doubles, and the first one after
        # the heal is not always answered, so that can take the second one:
        # up to about 2.6 times the cut after it began.
        cut = 20.0 if LONG else 8.0
        self.scenario("partition from Prometheus",
                      self.partitions("prom", cut, 15.0, 3) if LONG else self.partitions("prom", cut, 0, 1),
                      hold_limit=max(FAILURE_LIMIT, VALIDATION_LIMIT + 3 * cut))

    def test_partition_from_validation(self):
        # Past the validation limit, so that validations in flight fail.
        self.scenario("partition from the validation peer",
                      self.partitions("val", 15.0, 15.0, 3) if LONG else self.partitions("val", 12.0, 0, 1))

    def restarts(self, peer_name, cycles, down, up):

        async def fault(load):
            peer = getattr(self, peer_name)
            ends = []
            for cycle in range(cycles):
                if cycle % 2 == 0:
                    peer.kill()
                else:
                    await asyncio.get_running_loop().run_in_executor(None, peer.stop)
                await sleep(down)
                peer.launch()
                await asyncio.get_running_loop().run_in_executor(None, peer.wait_ready)
                ends.append(time.monotonic())
                if cycle + 1 < cycles:
                    await sleep(up)
            return ends

        return fault

    def test_prometheus_killed_and_restarted(self):
        self.scenario("Prometheus killed or stopped, then back",
                      self.restarts("prometheus", 6, 3.0, 12.0) if LONG else self.restarts(
                          "prometheus", 2, 2.0, 3.0))

    def test_validation_killed_and_restarted(self):
        self.scenario("validation peer killed or stopped, then back",
                      self.restarts("validation", 6, 3.0, 12.0) if LONG else self.restarts(
                          "validation", 2, 2.0, 3.0))


def _accepts(port):
    import socket
    try:
        with socket.create_connection((netload.LOOPBACK, port), timeout=1):
            return True
    except OSError:
        return False


if __name__ == "__main__":
    unittest.main()
