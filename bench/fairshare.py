"""The tenant who is not flooding: one Prometheus shared by a tenant who floods it and one who
asks now and then.

The upstream is bench/slow_upstream.py, which serves like a Prometheus under load: at most
`slots` queries at once, each a fixed time, the rest queued in arrival order. Tenant A floods
(wrk, many connections back to back); tenant B sends a steady low rate (bench/steady_client.py).
For each proxy and each setting of Vantrel's limits, B runs alone first, then under A's flood;
the upstream reports what it served in B's window and the most requests it held at once.
nginx and HAProxy, which cannot tell tenants apart, run the same.
"""
import json
import subprocess
import sys
import threading
import time

import loadbench

# Session-mode credentials (at most 100 bytes); the session stand-in grants the project each names.
TOKENS = {"A": "tenant-flooder-bench-credential-01", "B": "tenant-quiet-bench-credential-0001"}
PROJECTS = {"A": "flooder", "B": "quiet"}


def settings(slots):
    """(proxy, setting, Vantrel's flags) in the order they run."""
    both = (f"--max-concurrent-queries={slots}", f"--max-concurrent-queries-per-project={slots // 2}")
    return [
        ("vantrel", "limits off", ()),
        ("vantrel", "global limit", both[:1]),
        ("vantrel", "both limits", both),
        ("nginx", "-", ()),
        ("haproxy", "-", ()),
    ]


class FairShare:
    def __init__(self, bench, args, side_cpus):
        self.bench = bench
        self.args = args
        self.side_cpus = side_cpus  # where the upstream and tenant B run, away from the proxy
        self.port = None
        self.scenario = loadbench.Scenario("small", "GET", args.fair_flood_connections)

    def upstream_get(self, path):
        return json.loads(self.bench.get_json("127.0.0.1", self.port, path))

    def start_upstream(self):
        self.port = loadbench.free_port()
        proc = self.bench.fleet.start("slow-upstream", [
            sys.executable, str(loadbench.HERE / "slow_upstream.py"), "--port", str(self.port),
            "--slots", str(self.args.fair_slots), "--service-ms", str(self.args.fair_service_ms)],
            cpus=self.side_cpus)
        if not loadbench.wait_port(self.port, proc):
            tail = loadbench.log_tail(self.bench.work, "slow-upstream")
            raise RuntimeError(f"slow upstream did not start:\n{tail}")
        return proc

    def tenant_b(self, port):
        """B's steady load for the window; the upstream's figures of the same window, and of the
        one the window ended."""
        before = self.upstream_get("/__reset")
        argv = [sys.executable, str(loadbench.HERE / "steady_client.py"), "--port", str(port),
                "--token", TOKENS["B"], "--target", self.scenario.target,
                "--rate", str(self.args.fair_quiet_rate), "--connections", str(self.args.fair_quiet_connections),
                "--seconds", str(self.args.fair_seconds)]
        run = subprocess.run(argv, capture_output=True, text=True, timeout=self.args.fair_seconds + 60,
                             preexec_fn=(lambda: loadbench.os.sched_setaffinity(0, self.side_cpus))
                             if self.side_cpus else None)
        upstream = self.upstream_get("/__reset")
        upstream["rps"] = upstream["served"] / upstream["seconds"] if upstream["seconds"] else None
        if run.returncode != 0:
            raise RuntimeError(f"tenant B's client failed: {run.stderr[-2000:]}")
        return json.loads(run.stdout.strip().splitlines()[-1]), upstream, before

    def flooded(self, contender):
        """A floods for the whole window, a second before it and a few after it, so that B's last
        requests, sent just before the end, are answered under the flood too; B runs in the window.
        The most requests the upstream held at once is taken over the whole flood."""
        lead, trail = 1, 4
        flood = {}

        def run_flood():
            try:
                flood["result"] = self.bench.wrk(contender, self.scenario, lead + self.args.fair_seconds + trail,
                                                 {}, token=TOKENS["A"])
            except (RuntimeError, OSError, subprocess.SubprocessError) as e:
                flood["error"] = str(e)

        self.upstream_get("/__reset")
        thread = threading.Thread(target=run_flood)
        thread.start()
        try:
            time.sleep(lead)
            quiet, upstream, lead_window = self.tenant_b(contender.port)
        finally:
            thread.join(timeout=lead + self.args.fair_seconds + trail + 60)
        trail_window = self.upstream_get("/__reset")
        upstream["max_present_whole_flood"] = max(
            w["max_present"] for w in (lead_window, upstream, trail_window))
        upstream["max_present_by_phase"] = {"before B": lead_window["max_present"],
                                            "with B": upstream["max_present"],
                                            "after B": trail_window["max_present"]}
        upstream["abandoned_after_b"] = trail_window["abandoned"]
        a = flood.get("result")
        if a:
            rejected = a["error_detail"]["status"]
            a = {"rps": a["rps"], "ok_rps": (a["requests"] - rejected) / a["seconds"] if a["seconds"] else None,
                 "refused_rps": rejected / a["seconds"] if a["seconds"] else None,
                 "p50_ms": a["p50_ms"], "p99_ms": a["p99_ms"], "errors": a["error_detail"]}
        return {"quiet": quiet, "upstream": upstream, "flood": a or {"error": flood.get("error")}}

    def run(self, names):
        print(f"\n== fair share: {self.args.fair_slots} slots of {self.args.fair_service_ms:g} ms upstream; "
              f"A floods on {self.args.fair_flood_connections} connections, B sends "
              f"{self.args.fair_quiet_rate:g}/s on {self.args.fair_quiet_connections}; "
              f"{self.args.fair_seconds} s windows", flush=True)
        upstream = self.start_upstream()
        rows = []
        try:
            for i, (proxy, setting, flags) in enumerate(settings(self.args.fair_slots)):
                if proxy not in names:
                    continue
                row = {"proxy": proxy, "setting": setting, "flags": list(flags)}
                rows.append(row)
                lacking = self.bench.vantrel_lacks(flags) if proxy == "vantrel" else []
                if lacking:
                    row["error"] = f"this Vantrel has no {', '.join(lacking)}"
                    print(f"  {proxy} {setting}: skipped: {row['error']}", flush=True)
                    continue
                try:
                    c = self.bench.start_contender(proxy, "small", tag=f"fair-{i}", upstream_port=self.port,
                                                   vantrel_flags=flags)
                except RuntimeError as e:
                    row["error"] = str(e).splitlines()[0]
                    print(f"  {proxy} {setting}: skipped: {e}", flush=True)
                    continue
                try:
                    # Each tenant's credential is validated before the windows, not in them.
                    problem = next((p for p in (self.bench.check(c, self.scenario, token=t)
                                                for t in TOKENS.values()) if p), None)
                    if problem:
                        row["error"] = f"the check request failed: {problem}"
                        print(f"  {proxy} {setting}: skipped: {row['error']}", flush=True)
                        continue
                    row["alone"] = dict(zip(("quiet", "upstream"), self.tenant_b(c.port)[:2]))
                    row["flooded"] = self.flooded(c)
                except (RuntimeError, OSError, ValueError, subprocess.SubprocessError) as e:
                    row.pop("alone", None)
                    row["error"] = str(e).splitlines()[0] if str(e) else type(e).__name__
                    print(f"  {proxy} {setting}: not measured: {e}", flush=True)
                    continue
                finally:
                    self.bench.fleet.stop(c.proc)
                alone, flooded = row["alone"], row["flooded"]
                print(f"  {proxy:8s} {setting:13s} B alone p50 {alone['quiet']['p50_ms']} p99 "
                      f"{alone['quiet']['p99_ms']} ms; flooded p50 {flooded['quiet']['p50_ms']} p99 "
                      f"{flooded['quiet']['p99_ms']} ms {flooded['quiet']['statuses']}; upstream "
                      f"{flooded['upstream']['rps']:.0f}/s, at most "
                      f"{flooded['upstream']['max_present_whole_flood']} at once; "
                      f"A {flooded['flood'].get('ok_rps') or 0:.0f}/s answered, "
                      f"{flooded['flood'].get('refused_rps') or 0:.0f}/s refused", flush=True)
        finally:
            self.bench.fleet.stop(upstream)
        return {"rows": rows, "settings": {
            "slots": self.args.fair_slots, "service_ms": self.args.fair_service_ms,
            "flood_connections": self.args.fair_flood_connections, "quiet_rate": self.args.fair_quiet_rate,
            "quiet_connections": self.args.fair_quiet_connections, "seconds": self.args.fair_seconds,
            "side_cpus": self.side_cpus}}
