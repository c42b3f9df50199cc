#!/usr/bin/env python3
"""Load benchmark: Vantrel and its anchors side by side, on loopback, in one run.

Contenders, all in front of one upstream stand-in (nginx answering the query
API with a fixed JSON body, a small one and one of about 100 KB):
  direct   wrk talks to the upstream itself: the limit
  nginx    nginx as a reverse proxy with a pool of kept-alive upstream connections
  go       httputil.ReverseProxy from Go's standard library (bench/goproxy)
  vantrel  the service, with a credential validated once and then cached

The contenders are interleaved over several rounds and the medians reported,
since the machine is shared and noisy. Figures: requests/s, p50 and p99,
CPU seconds per 1,000 requests of each process, peak RSS; then the RSS of
idle keep-alive connections, and a burst of simultaneous requests carrying
one new credential. Every load is bounded in count and time and goes to
127.0.0.1 only; every process started here is ended here, by its PID.
"""
import argparse
import asyncio
import collections
import http.client
import json
import os
import pathlib
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.parse

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))
import bodies  # noqa: E402
import report  # noqa: E402

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
TOKEN = "bench-session-token-0001"  # at most 100 bytes: the session back-end validates it

QUERIES = {
    # A dashboard panel: aggregation over a rate with two matchers, one a regex.
    "sumrate": 'sum by(instance, job) (rate(http_requests_total{job="api-server", code=~"5.."}[5m]))',
    # A join of a rate with an info metric.
    "groupleft": ('rate(node_network_receive_bytes_total{job="node", device!~"lo|veth.*"}[5m])'
                  ' * on(instance) group_left(nodename) node_uname_info{job="node"}'),
}

ALL_CONTENDERS = ["direct", "nginx", "haproxy", "go", "vantrel", "vantrel-metrics"]
PROXIES = ["nginx", "haproxy", "go", "vantrel"]
# The anchors Vantrel must match or beat; Go's ReverseProxy is the floor below them.
REFERENCES = ["nginx", "haproxy"]


# ---------------------------------------------------------------------------
# Requests of the scenarios


class Scenario:
    def __init__(self, body, method, connections):
        self.body = body  # "small", "large", "huge", or "labels": the metric-name lookup
        self.method = method
        self.connections = connections
        # What Vantrel needs besides its usual flags to serve the scenario.
        self.vantrel_flags = ()
        if body == "labels":
            self.query = None
            self.target = "/api/v1/label/__name__/values"
            self.form = ""
            self.vantrel_flags = ("--enable-label-apis",)
        elif method == "GET":
            self.query = "sumrate"
            self.target = "/api/v1/query?" + urllib.parse.urlencode(
                {"query": QUERIES["sumrate"], "time": bodies.T_END})
            self.form = ""
        else:
            self.query = "groupleft"
            self.target = "/api/v1/query_range"
            self.form = urllib.parse.urlencode({
                "query": QUERIES["groupleft"], "start": bodies.T_START,
                "end": bodies.T_END, "step": bodies.STEP})

    @property
    def name(self):
        return f"{'label values' if self.body == 'labels' else self.body} {self.method} c{self.connections}"

    @property
    def key(self):
        return f"{self.body}-{self.method.lower()}-{self.connections}"

    def raw_request(self, token=TOKEN):
        head = [f"{self.method} {self.target} HTTP/1.1", "Host: 127.0.0.1",
                f"X-Auth-Token: {token}"]
        payload = b""
        if self.method == "POST":
            payload = self.form.encode()
            head += ["Content-Type: application/x-www-form-urlencoded",
                     f"Content-Length: {len(payload)}"]
        return ("\r\n".join(head) + "\r\n\r\n").encode() + payload


HUGE_CONNECTIONS = 16


def default_scenarios(full):
    out = []
    for body, method in [("small", "GET"), ("small", "POST"), ("large", "GET"), ("large", "POST")]:
        if body == "large" and method == "POST" and not full:
            continue
        for connections in (64, 512):
            out.append(Scenario(body, method, connections))
    # Grafana's metrics browser and autocomplete: the metric names of the caller's project.
    out.append(Scenario("labels", "GET", 64))
    # A range query over a large fleet: what a request holds must not grow
    # with its answer.
    out.append(Scenario("huge", "GET", HUGE_CONNECTIONS))
    return out


# ---------------------------------------------------------------------------
# Processes


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


NOFILE_WANTED = 65536


def raise_nofile():
    """Raises the open-file limit towards NOFILE_WANTED: to the hard limit, and past it when
    running as root where the container lets root do so, since 10,000 idle connections through
    a proxy can take twice as many descriptors."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if os.geteuid() == 0 and hard != resource.RLIM_INFINITY and hard < NOFILE_WANTED:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (NOFILE_WANTED, NOFILE_WANTED))
        except (ValueError, OSError):
            pass
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = hard if hard != resource.RLIM_INFINITY else NOFILE_WANTED
    want = min(want, NOFILE_WANTED)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def children(pid):
    out = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                out += [int(x) for x in f.read().split()]
    except OSError:
        pass
    return out


def process_tree(pid):
    pids, todo = [], [pid]
    while todo:
        p = todo.pop()
        pids.append(p)
        todo += children(p)
    return pids


def established_to(port):
    """Established TCP connections whose remote end is 127.0.0.1:`port` (or ::1)."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for row in f:
                    fields = row.split()
                    if fields[3] == "01" and int(fields[2].rsplit(":", 1)[1], 16) == port:
                        count += 1
        except (OSError, StopIteration, IndexError, ValueError):
            pass
    return count


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except (OSError, IndexError, ValueError):
            pass
    return total / CLOCK_TICKS


def status_kb(pids, field):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith(field + ":"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


class Fleet:
    """The processes this run started; each is ended by its own PID."""

    def __init__(self, logdir):
        self.logdir = logdir
        self.procs = []

    def start(self, name, argv, env=None, nofile=False, cpus=None):
        """`cpus`: the CPUs the process (and every thread it makes) may run on; None keeps
        this process's own."""
        log = open(self.logdir / f"{name}.log", "ab")

        def preexec():
            if nofile:
                raise_nofile()
            if cpus:
                os.sched_setaffinity(0, cpus)

        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                env=env, preexec_fn=preexec if nofile or cpus else None)
        log.close()
        proc.bench_name = name
        self.procs.append(proc)
        return proc

    def stop(self, proc):
        if proc not in self.procs:
            return
        # nginx's workers are children of the master; remember them in case
        # the master has to be killed and cannot take them down itself.
        descendants = process_tree(proc.pid)[1:]
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=5)
        for pid in descendants:
            deadline = time.monotonic() + 3
            while os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
                time.sleep(0.05)
            try:
                with open(f"/proc/{pid}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                if ppid in (1, proc.pid):
                    os.kill(pid, signal.SIGKILL)
            except (OSError, ValueError):
                pass
        self.procs.remove(proc)

    def stop_all(self):
        for proc in list(reversed(self.procs)):
            try:
                self.stop(proc)
            except Exception as e:  # keep going: every other process must end too
                print(f"warning: stopping {proc.bench_name} ({proc.pid}): {e}", file=sys.stderr)


def wait_port(port, proc, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def log_tail(logdir, name, lines=15):
    try:
        text = (logdir / f"{name}.log").read_text(errors="replace").splitlines()
        return "\n".join(text[-lines:])
    except OSError:
        return ""


class Scraper:
    """Scrapes /metrics once a second while a run lasts, as a Prometheus with a short interval
    would, so that what rendering the figures costs is in the run too."""

    def __init__(self, port, interval=1.0):
        self.port = port
        self.interval = interval
        self.done = threading.Event()
        self.scrapes, self.failures, self.last_bytes = 0, 0, 0
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        while not self.done.wait(self.interval):
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
            try:
                conn.request("GET", "/metrics")
                response = conn.getresponse()
                self.last_bytes = len(response.read())
                if response.status == 200:
                    self.scrapes += 1
                else:
                    self.failures += 1
            except OSError:
                self.failures += 1
            finally:
                conn.close()

    def stop(self):
        self.done.set()
        self.thread.join(timeout=10)
        return {"scrapes": self.scrapes, "failures": self.failures, "bytes": self.last_bytes}


class Contender:
    def __init__(self, name, port, proc, scrape_port=None):
        self.name = name
        self.port = port
        self.proc = proc  # None for direct
        self.scrape_port = scrape_port  # the operators' listener serving /metrics, if any

    def pids(self):
        return process_tree(self.proc.pid) if self.proc else []


class Bench:
    def __init__(self, args):
        self.args = args
        self.out = pathlib.Path(args.out).resolve()
        self.work = self.out / "run"
        shutil.rmtree(self.work, ignore_errors=True)
        (self.work / "tmp").mkdir(parents=True)
        (self.work / "www").mkdir()
        self.fleet = Fleet(self.work)
        self.user = "user root;" if os.geteuid() == 0 else ""
        self.bodies = {"small": bodies.small_body(), "large": bodies.large_body(),
                       "huge": bodies.huge_body(), "labels": bodies.label_values_body()}
        (self.work / "www" / "large.json").write_bytes(self.bodies["large"])
        (self.work / "www" / "huge.json").write_bytes(self.bodies["huge"])
        self.upstream_ports = {}
        self.upstream = None
        self.vantrel_known_flags = None
        self.standin = None
        self.standin_port = None

    # -- peers ---------------------------------------------------------------

    def render(self, template, values):
        text = (HERE / template).read_text()
        for key, value in values.items():
            text = text.replace(f"@{key}@", str(value))
        return text

    def start_nginx(self, name, conf_text, port, cpus=None):
        conf = self.work / f"{name}.conf"
        conf.write_text(conf_text)
        proc = self.fleet.start(name, ["nginx", "-p", str(self.work), "-e", str(self.work / f"{name}-early.log"),
                                       "-c", str(conf), "-g", "daemon off;"], cpus=cpus)
        if not wait_port(port, proc):
            raise RuntimeError(f"{name} did not start:\n{log_tail(self.work, name)}")
        return proc

    def start_upstream(self, name="upstream", workers=1, cpus=None):
        """The nginx stand-in for Prometheus; returns its process and its port for each body."""
        ports = {"small": free_port(), "large": free_port(), "huge": free_port()}
        small, labels = self.bodies["small"].decode(), self.bodies["labels"].decode()
        assert not any(c in text for text in (small, labels) for c in "'\\")
        conf = self.render("nginx/upstream.conf.in", {
            "DIR": self.work, "USER": self.user, "NAME": name, "WORKERS": workers,
            "SMALL_PORT": ports["small"], "LARGE_PORT": ports["large"], "HUGE_PORT": ports["huge"],
            "SMALL_BODY": small, "LABELS_BODY": labels})
        proc = self.start_nginx(name, conf, ports["small"], cpus=cpus)
        wait_port(ports["large"], proc)
        wait_port(ports["huge"], proc)
        # Label values are answered by the server of the small body.
        ports["labels"] = ports["small"]
        return proc, ports

    def start_standin(self):
        self.standin_port = free_port()
        self.standin = self.fleet.start("standin", [sys.executable, str(HERE / "session_standin.py"),
                                                    "--port", str(self.standin_port)])
        if not wait_port(self.standin_port, self.standin):
            raise RuntimeError("session stand-in did not start")

    @staticmethod
    def get_json(host, port, path):
        """The body of one GET to a stand-in's control path."""
        conn = http.client.HTTPConnection(host, port, timeout=10)
        try:
            conn.request("GET", path)
            return conn.getresponse().read().decode()
        finally:
            conn.close()

    def standin_get(self, path):
        return self.get_json("127.0.0.1", self.standin_port, path)

    def validations(self):
        return int(self.standin_get("/__count"))

    # -- contenders ----------------------------------------------------------

    def start_contender(self, name, body, tag="", threads=None, cpus=None, upstream_port=None,
                        vantrel_flags=()):
        """Starts one contender in front of the upstream of `body`. `threads`: its workers or
        threads (default: one per CPU this process may use); `cpus`: where it runs (default:
        where this process runs); `vantrel_flags`: more flags for Vantrel."""
        up = upstream_port or self.upstream_ports[body]
        if name == "direct":
            return Contender(name, up, None)
        port = free_port()
        label = f"{name}-{tag or body}"
        threads = threads or len(os.sched_getaffinity(0))
        scrape_port = None
        if name == "nginx":
            conf = self.render("nginx/proxy.conf.in", {"DIR": self.work, "USER": self.user, "NAME": label,
                                                       "UPSTREAM_PORT": up, "PORT": port, "WORKERS": threads})
            proc = self.start_nginx(label, conf, port, cpus=cpus)
        elif name == "haproxy":
            conf = self.work / f"{label}.cfg"
            conf.write_text(self.render("haproxy/proxy.cfg.in", {
                "DIR": self.work, "NAME": label, "UPSTREAM_PORT": up, "PORT": port, "THREADS": threads,
                # See the template for why maxconn may exceed half the descriptors.
                "NOFILE": raise_nofile(), "MAXCONN": max(1000, min(40000, raise_nofile() - 1000))}))
            proc = self.fleet.start(label, ["haproxy", "-db", "-f", str(conf)], nofile=True, cpus=cpus)
        elif name == "go":
            env = dict(os.environ, GOMAXPROCS=str(threads))
            proc = self.fleet.start(label, [self.args.goproxy, "-listen", f"127.0.0.1:{port}",
                                            "-upstream", f"http://127.0.0.1:{up}"], env=env, nofile=True,
                                    cpus=cpus)
        elif name in ("vantrel", "vantrel-metrics"):
            # Vantrel runs one loop per CPU it may use: `cpus` is what sets its threads.
            argv = self.args.vantrel_prefix.split() + [
                self.args.vantrel, f"--listen-address=127.0.0.1:{port}",
                "--keystone-address=127.0.0.1:9",
                f"--backend-auth-url=http://127.0.0.1:{self.standin_port}/api/v2/accounts/whoami/",
                f"--prometheus-address=127.0.0.1:{up}",
                "--cache-max-size=1000", "--cache-item-ttl=86400", "--log-level=info", *vantrel_flags]
            if name == "vantrel-metrics":
                scrape_port = free_port()
                argv.append(f"--internal-listen-address=127.0.0.1:{scrape_port}")
            proc = self.fleet.start(label, argv, nofile=True, cpus=cpus)
        else:
            raise ValueError(name)
        if not wait_port(port, proc, timeout=self.args.start_timeout):
            tail = log_tail(self.work, label)
            self.fleet.stop(proc)
            raise RuntimeError(f"{label} did not start listening:\n{tail}")
        return Contender(name, port, proc, scrape_port)

    def check(self, contender, scenario, token=TOKEN):
        """One request by hand: the answer must be Prometheus's body, unchanged."""
        conn = http.client.HTTPConnection("127.0.0.1", contender.port, timeout=15)
        try:
            headers = {"X-Auth-Token": token}
            body = None
            if scenario.method == "POST":
                headers["Content-Type"] = "application/x-www-form-urlencoded"
                body = scenario.form
            conn.request(scenario.method, scenario.target, body=body, headers=headers)
            response = conn.getresponse()
            data = response.read()
        except OSError as e:
            return f"no answer: {e}"
        finally:
            conn.close()
        if response.status != 200:
            return f"status {response.status}"
        if data != self.bodies[scenario.body]:
            return f"body differs ({len(data)} bytes, expected {len(self.bodies[scenario.body])})"
        return None

    # -- load ----------------------------------------------------------------

    def wrk(self, contender, scenario, duration, watched, cpus=None, threads=None, token=TOKEN):
        env = dict(os.environ, BENCH_METHOD=scenario.method, BENCH_TARGET=scenario.target,
                   BENCH_BODY=scenario.form, BENCH_TOKEN=token)
        threads = min(threads or self.args.wrk_threads, scenario.connections)
        argv = ["wrk", f"-t{threads}", f"-c{scenario.connections}", f"-d{duration}s", "--timeout", "5s",
                "-s", str(HERE / "query.lua"), f"http://127.0.0.1:{contender.port}"]
        scraper = Scraper(contender.scrape_port) if contender.scrape_port and watched else None
        before = {k: cpu_seconds(pids) for k, pids in watched.items()}
        # wrk is the only child that ends meanwhile: what the reaped children used grows by its CPU.
        load_before = resource.getrusage(resource.RUSAGE_CHILDREN)
        run = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=duration + 30,
                             preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
        load_after = resource.getrusage(resource.RUSAGE_CHILDREN)
        after = {k: cpu_seconds(pids) for k, pids in watched.items()}
        scrapes = scraper.stop() if scraper else None
        before["load"] = load_before.ru_utime + load_before.ru_stime
        after["load"] = load_after.ru_utime + load_after.ru_stime
        line = next((l for l in run.stdout.splitlines() if l.startswith("BENCH_JSON ")), None)
        if line is None:
            raise RuntimeError(f"wrk gave no summary: {run.stdout}\n{run.stderr}")
        s = json.loads(line[len("BENCH_JSON "):])
        seconds = s["duration_us"] / 1e6
        errors = s["connect"] + s["read"] + s["write"] + s["status"] + s["timeout"]
        cpu = {k: after[k] - before[k] for k in after}
        return {
            "requests": s["requests"], "rps": s["requests"] / seconds if seconds else 0.0,
            "p50_ms": s["p50_us"] / 1000, "p99_ms": s["p99_us"] / 1000, "errors": errors,
            "error_detail": {k: s[k] for k in ("connect", "read", "write", "status", "timeout")},
            "bytes_per_request": s["bytes"] / s["requests"] if s["requests"] else 0,
            "cpu": cpu, "seconds": seconds, "scrapes": scrapes,
            "cpu_per_1k": {k: (v / s["requests"] * 1000 if s["requests"] else None) for k, v in cpu.items()},
        }

    def vantrel_lacks(self, flags):
        """The flags this Vantrel binary does not know (from its --help)."""
        if self.vantrel_known_flags is None:
            try:
                text = subprocess.run([self.args.vantrel, "--help-long"], capture_output=True, text=True,
                                      timeout=10).stdout
                if "--listen-address" not in text:
                    text = subprocess.run([self.args.vantrel, "--help"], capture_output=True, text=True,
                                          timeout=10).stdout
            except (OSError, subprocess.SubprocessError):
                text = ""
            self.vantrel_known_flags = set(re.findall(r"--(?:\[no-\])?([a-z][a-z0-9-]*)", text))
        return [f for f in flags if f.lstrip("-").split("=")[0] not in self.vantrel_known_flags]

    def start_checked(self, names, scenario, tag, placement=None, upstream_ports=None):
        """Starts each contender and checks it with one request; those that fail are left out,
        with their log shown. `placement`: name -> (threads, cpus)."""
        contenders = {}
        ports = upstream_ports or self.upstream_ports
        for name in names:
            flags = scenario.vantrel_flags if name.startswith("vantrel") else ()
            if name == "vantrel-metrics":
                flags += ("--internal-listen-address",)
            lacking = self.vantrel_lacks(flags) if flags else []
            if lacking:
                print(f"  {name}: skipped: this Vantrel has no {', '.join(lacking)}", flush=True)
                continue
            threads, cpus = (placement or {}).get(name, (None, None))
            try:
                contenders[name] = self.start_contender(
                    name, scenario.body, tag=tag, threads=threads, cpus=cpus,
                    upstream_port=ports[scenario.body], vantrel_flags=scenario.vantrel_flags)
            except RuntimeError as e:
                print(f"  {name}: skipped: {e}", flush=True)
        for name, c in list(contenders.items()):
            problem = self.check(c, scenario) or (self.check_metrics(c) if c.scrape_port else None)
            if problem:
                print(f"  {name}: skipped: the check request failed: {problem}", flush=True)
                print(log_tail(self.work, f"{name}-{tag}"), flush=True)
                if c.proc:
                    self.fleet.stop(c.proc)
                del contenders[name]
        return contenders

    def check_metrics(self, contender):
        conn = http.client.HTTPConnection("127.0.0.1", contender.scrape_port, timeout=15)
        try:
            conn.request("GET", "/metrics")
            response = conn.getresponse()
            data = response.read()
        except OSError as e:
            return f"/metrics: no answer: {e}"
        finally:
            conn.close()
        if response.status != 200 or b"# TYPE" not in data:
            return f"/metrics: status {response.status}, {len(data)} bytes, no metric family in it"
        return None

    def run_scenario(self, scenario, names, tag=None, placement=None, upstream=None, load_cpus=None,
                     wrk_threads=None):
        """Runs every contender in rounds, the order rotated each round; medians per contender.
        `upstream`: (process, ports) of another upstream than the bench's own; `load_cpus`, where wrk
        runs; `placement`, where each contender runs (see start_checked)."""
        tag = tag or scenario.key
        print(f"\n== {scenario.name}{' (' + tag + ')' if tag != scenario.key else ''}: {', '.join(names)}; "
              f"{self.args.rounds} rounds of {self.args.duration}s", flush=True)
        upstream_proc, upstream_ports = upstream or (self.upstream, self.upstream_ports)
        validations_before = self.validations()
        contenders = self.start_checked(names, scenario, tag, placement, upstream_ports)
        if not contenders:
            return {}
        upstream_pids = process_tree(upstream_proc.pid)
        watched_for = {n: {"proxy": c.pids(), "upstream": upstream_pids} for n, c in contenders.items()}
        for name, c in contenders.items():
            if self.args.warmup > 0:
                self.wrk(c, scenario, self.args.warmup, {}, cpus=load_cpus, threads=wrk_threads)
        runs = collections.defaultdict(list)
        order = list(contenders)
        for r in range(self.args.rounds):
            for name in order[r % len(order):] + order[:r % len(order)]:
                result = self.wrk(contenders[name], scenario, self.args.duration, watched_for[name],
                                  cpus=load_cpus, threads=wrk_threads)
                runs[name].append(result)
                print(f"  round {r + 1} {name:15s} {result['rps']:9.0f} req/s  p50 {result['p50_ms']:7.2f} ms"
                      f"  p99 {result['p99_ms']:7.2f} ms  errors {result['errors']}"
                      f"  CPU us/req proxy {us_per_request(result, 'proxy') if contenders[name].proc else '-'}"
                      f" wrk {us_per_request(result, 'load')}",
                      flush=True)
        summary = {}
        for name, c in contenders.items():
            rs = runs[name]
            proxy_cpu = [r["cpu_per_1k"]["proxy"] for r in rs if r["cpu_per_1k"].get("proxy") is not None]
            up_cpu = [r["cpu_per_1k"]["upstream"] for r in rs if r["cpu_per_1k"].get("upstream") is not None]
            load_cpu = [r["cpu_per_1k"]["load"] for r in rs if r["cpu_per_1k"].get("load") is not None]
            busy = [r["cpu"]["proxy"] / r["seconds"] for r in rs if "proxy" in r["cpu"] and r["seconds"]]
            summary[name] = {
                "rps": statistics.median(r["rps"] for r in rs),
                "p50_ms": statistics.median(r["p50_ms"] for r in rs),
                "p99_ms": statistics.median(r["p99_ms"] for r in rs),
                "errors": sum(r["errors"] for r in rs),
                "requests": sum(r["requests"] for r in rs),
                "cpu_per_1k_proxy": statistics.median(proxy_cpu) if proxy_cpu and c.proc else None,
                "cpu_per_1k_upstream": statistics.median(up_cpu) if up_cpu else None,
                "cpu_per_1k_load": statistics.median(load_cpu) if load_cpu else None,
                "proxy_cores_busy": statistics.median(busy) if busy and c.proc else None,
                "peak_rss_kb": status_kb(c.pids(), "VmHWM") if c.proc else None,
                "rounds": rs,
            }
        vantrels = [n for n in ("vantrel", "vantrel-metrics") if n in summary]
        if vantrels:
            # One validation per Vantrel started: the credential is then served from the cache.
            summary[vantrels[0]]["validations"] = self.validations() - validations_before
            summary[vantrels[0]]["vantrels_started"] = len(vantrels)
        for c in contenders.values():
            if c.proc:
                self.fleet.stop(c.proc)
        return summary

    # -- idle connections and burst -------------------------------------------

    def idle_connections(self, name, count):
        scenario = Scenario("small", "GET", 1)
        c = self.start_contender(name, "small", tag="idle")
        try:
            problem = self.check(c, scenario)
            if problem:
                return {"error": problem}
            time.sleep(0.5)
            pids = c.pids()
            rss_idle = status_kb(pids, "VmRSS")
            result = asyncio.run(asyncio.wait_for(
                hold_connections(c.port, count, scenario.raw_request(), lambda: status_kb(c.pids(), "VmRSS")),
                timeout=120))
            result["rss_idle_kb"] = rss_idle
            result["count"] = count
            result["per_conn_open_kb"] = (result["rss_open_kb"] - rss_idle) / count
            result["per_conn_used_kb"] = (result["rss_used_kb"] - rss_idle) / count
            result["peak_rss_kb"] = status_kb(c.pids(), "VmHWM")
            return result
        finally:
            self.fleet.stop(c.proc)

    def burst(self, count):
        scenario = Scenario("small", "GET", 1)
        c = self.start_contender("vantrel", "small", tag="burst")
        try:
            problem = self.check(c, scenario)
            if problem:
                return {"error": problem}
            self.standin_get(f"/__delay?ms={self.args.burst_validation_ms}")
            token = f"burst-{time.time_ns()}"
            before = self.validations()
            upstream_before = established_to(self.upstream_ports["small"])
            result = asyncio.run(asyncio.wait_for(
                burst_requests(c.port, count, scenario.raw_request(token), lambda: cpu_seconds(c.pids())),
                timeout=120))
            result["validations"] = self.validations() - before
            result["upstream_connections"] = (upstream_before, established_to(self.upstream_ports["small"]))
            result["count"] = count
            result["validation_delay_ms"] = self.args.burst_validation_ms
            return result
        finally:
            self.standin_get("/__delay?ms=0")
            self.fleet.stop(c.proc)


# ---------------------------------------------------------------------------
# Many connections from one asyncio client


async def read_response(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
    if "content-length" in headers:
        body = await reader.readexactly(int(headers["content-length"]))
    elif "chunked" in headers.get("transfer-encoding", "").lower():
        parts = []
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            if size == 0:
                await reader.readuntil(b"\r\n")
                break
            parts.append(await reader.readexactly(size))
            await reader.readexactly(2)
        body = b"".join(parts)
    else:
        body = b""
    return status, body


async def open_connections(port, count, parallel=256):
    gate = asyncio.Semaphore(parallel)

    async def one():
        async with gate:
            return await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port, limit=1 << 20), 15)

    return await asyncio.gather(*(one() for _ in range(count)))


def close_all(conns):
    for _, w in conns:
        w.close()


async def hold_connections(port, count, request, rss):
    """Opens `count` connections, then has each carry one request and stay open."""
    conns = await open_connections(port, count)
    try:
        await asyncio.sleep(1.0)
        rss_open = rss()
        gate = asyncio.Semaphore(256)
        statuses = collections.Counter()

        async def use(reader, writer):
            async with gate:
                writer.write(request)
                await writer.drain()
                status, _ = await asyncio.wait_for(read_response(reader), 30)
                statuses[status] += 1

        await asyncio.gather(*(use(r, w) for r, w in conns))
        await asyncio.sleep(1.0)
        rss_used = rss()
        return {"rss_open_kb": rss_open, "rss_used_kb": rss_used, "statuses": dict(statuses)}
    finally:
        close_all(conns)


async def burst_requests(port, count, request, cpu):
    """Opens `count` connections, then sends one request on each at once."""
    conns = await open_connections(port, count)
    try:
        await asyncio.sleep(0.5)
        cpu_before = cpu()
        start = time.monotonic()
        latencies = []
        statuses = collections.Counter()

        async def one(reader):
            status, _ = await asyncio.wait_for(read_response(reader), 60)
            latencies.append(time.monotonic() - start)
            statuses[status] += 1

        for _, w in conns:
            w.write(request)
        waits = [one(r) for r, _ in conns]
        await asyncio.gather(*(w.drain() for _, w in conns))
        await asyncio.gather(*waits)
        wall = time.monotonic() - start
        latencies.sort()
        return {
            "wall_ms": wall * 1000, "cpu_s": cpu() - cpu_before, "statuses": dict(statuses),
            "first_ms": latencies[0] * 1000, "p50_ms": latencies[len(latencies) // 2] * 1000,
            "last_ms": latencies[-1] * 1000,
        }
    finally:
        close_all(conns)


# ---------------------------------------------------------------------------
# Report


def us_per_request(result, who):
    per_1k = result["cpu_per_1k"].get(who)
    return "-" if per_1k is None else f"{per_1k * 1000:.1f}"


def revision():
    try:
        head = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"], capture_output=True,
                              text=True, timeout=10).stdout.strip()
        dirty = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True, timeout=10).stdout.strip()
        return f"commit {head}" + (" with uncommitted changes in the tree" if dirty else "")
    except (OSError, subprocess.SubprocessError):
        return "revision unknown"


def confine_to_cpus(count):
    """Pins this process, and so every peer, contender and wrk it starts, to its first `count`
    CPUs, so that the figures of a 2-core machine come out the same on a larger one: every
    contender then shares the same few cores with the load and the upstream. Returns the CPUs."""
    allowed = sorted(os.sched_getaffinity(0))
    if count > 0 and count < len(allowed):
        os.sched_setaffinity(0, allowed[:count])
    elif count > len(allowed):
        print(f"note: only {len(allowed)} CPUs to run on, not {count}", flush=True)
    return sorted(os.sched_getaffinity(0))


def main():
    parser = argparse.ArgumentParser(description="Vantrel and its anchors under load, side by side.")
    parser.add_argument("--vantrel", default=os.environ.get(
        "VANTREL_BIN", str(ROOT / "build/release/cmd/vantrel/vantrel")))
    parser.add_argument("--vantrel-prefix", default="", help="command put before Vantrel (a profiler)")
    parser.add_argument("--goproxy", default=str(ROOT / "build/bench/goproxy"))
    parser.add_argument("--out", default=str(ROOT / "build/bench"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--duration", type=int, default=3, help="seconds of each wrk run")
    parser.add_argument("--warmup", type=int, default=1, help="seconds of warm-up per contender")
    parser.add_argument("--wrk-threads", type=int, default=2)
    parser.add_argument("--cpus", type=int, default=2,
                        help="run the whole bench on this many CPUs (0: all the process may use)")
    parser.add_argument("--full", action="store_true", help="also the large body with POST")
    parser.add_argument("--scenarios", default="", help="comma-separated keys, such as small-get-64")
    parser.add_argument("--contenders", default=",".join(n for n in ALL_CONTENDERS if n != "vantrel-metrics"),
                        help="also vantrel-metrics to run it in every scenario (the metrics cost pairs "
                             "run it anyway)")
    parser.add_argument("--idle-conns", type=int, default=10000, help="0 to skip")
    parser.add_argument("--idle-contenders", default=",".join(PROXIES))
    parser.add_argument("--burst", type=int, default=1000, help="0 to skip")
    parser.add_argument("--burst-validation-ms", type=int, default=200)
    parser.add_argument("--start-timeout", type=float, default=20.0)
    parser.add_argument("--get-query", default="", help="another expression for the GET scenarios")
    parser.add_argument("--post-query", default="", help="another expression for the POST scenarios")
    parser.add_argument("--per-core", default="1,2,4",
                        help="proxy core counts of the per-core mode (each proxy on cores of its own); "
                             "empty to skip")
    parser.add_argument("--per-core-scenarios", default="small-get-64")
    parser.add_argument("--per-core-load-cpus", type=int, default=0,
                        help="CPUs of wrk and the upstream in the per-core mode (0: all that the largest "
                             "proxy core count leaves, at most 12)")
    parser.add_argument("--metrics-pairs", type=int, default=10,
                        help="pairs of runs of Vantrel with and without its metrics listener; 0 skips")
    parser.add_argument("--metrics-scenarios", default="small-get-64,small-get-512")
    parser.add_argument("--fair-share", type=int, default=1, help="0 skips the fair-share scenario")
    parser.add_argument("--fair-seconds", type=int, default=10, help="seconds of each tenant B window")
    parser.add_argument("--fair-slots", type=int, default=20, help="queries the slow upstream runs at once")
    parser.add_argument("--fair-service-ms", type=float, default=50.0, help="time of each of its queries")
    parser.add_argument("--fair-flood-connections", type=int, default=200)
    parser.add_argument("--fair-quiet-rate", type=float, default=20.0)
    parser.add_argument("--fair-quiet-connections", type=int, default=4)
    args = parser.parse_args()

    if args.get_query:
        QUERIES["sumrate"] = args.get_query
    if args.post_query:
        QUERIES["groupleft"] = args.post_query
    # Bound everything: these limits keep any one step from hanging the run.
    args.rounds = max(1, min(args.rounds, 10))
    args.duration = max(1, min(args.duration, 30))
    args.idle_conns = max(0, min(args.idle_conns, 10000))
    args.burst = max(0, min(args.burst, 2000))
    args.metrics_pairs = max(0, min(args.metrics_pairs, 30))
    args.fair_seconds = max(2, min(args.fair_seconds, 60))
    args.fair_slots = max(2, min(args.fair_slots, 200))
    args.fair_service_ms = max(1.0, min(args.fair_service_ms, 1000.0))
    args.fair_flood_connections = max(1, min(args.fair_flood_connections, 2000))
    args.fair_quiet_rate = max(1.0, min(args.fair_quiet_rate, 200.0))
    args.fair_quiet_connections = max(1, min(args.fair_quiet_connections, 16))

    all_cpus = sorted(os.sched_getaffinity(0))
    cpus = confine_to_cpus(args.cpus)
    # The fair-share upstream and tenant B run beside the bench's CPUs where the machine has more,
    # so that what B sees is the proxy's scheduling, not the flood's CPU.
    side_cpus = [c for c in all_cpus if c not in cpus][:2] or None
    scenarios = default_scenarios(args.full)
    if args.scenarios:
        wanted = set(args.scenarios.split(","))
        scenarios = [s for s in default_scenarios(True) if s.key in wanted]
    names = [n for n in ALL_CONTENDERS if n in args.contenders.split(",")]
    if not os.access(args.vantrel, os.X_OK):
        print(f"warning: no Vantrel binary at {args.vantrel}; running the anchors only", flush=True)
        names = [n for n in names if not n.startswith("vantrel")]
    if "go" in names and not os.access(args.goproxy, os.X_OK):
        print(f"warning: no Go proxy at {args.goproxy}; skipping it", flush=True)
        names.remove("go")
    nofile = raise_nofile()
    if args.idle_conns + 100 > nofile:
        args.idle_conns = max(0, nofile - 100)
        print(f"note: open-file limit {nofile}: holding {args.idle_conns} idle connections", flush=True)

    bench = Bench(args)

    def on_signal(signum, frame):
        raise SystemExit(f"stopped by signal {signum}")

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    results, idle, burst, per_core, fair, metrics = {}, {}, None, {}, None, {}
    started = time.monotonic()
    load_before = os.getloadavg()
    try:
        bench.upstream, bench.upstream_ports = bench.start_upstream()
        bench.start_standin()
        for sc in scenarios:
            results[sc.key] = bench.run_scenario(sc, names)
        if args.metrics_pairs and "vantrel" in names:
            metrics = metrics_cost.run(bench, args)
        if args.per_core:
            per_core = percore.run(bench, args, names, all_cpus)
        if args.fair_share:
            fair = fairshare.FairShare(bench, args, side_cpus).run(names)
        if args.idle_conns:
            for name in args.idle_contenders.split(","):
                if name in names and name != "direct":
                    print(f"\n== {args.idle_conns} idle keep-alive connections: {name}", flush=True)
                    try:
                        idle[name] = bench.idle_connections(name, args.idle_conns)
                    except (RuntimeError, OSError, asyncio.TimeoutError) as e:
                        idle[name] = {"error": str(e) or type(e).__name__}
                    print(f"  {idle[name]}", flush=True)
        if args.burst and "vantrel" in names:
            print(f"\n== burst of {args.burst} requests with one new credential", flush=True)
            try:
                burst = bench.burst(args.burst)
            except (RuntimeError, OSError, asyncio.TimeoutError) as e:
                burst = {"error": str(e) or type(e).__name__}
            print(f"  {burst}", flush=True)
    finally:
        bench.fleet.stop_all()

    meta = {
        "when": time.strftime("%Y-%m-%d %H:%M:%S"), "rounds": args.rounds, "duration": args.duration,
        "command": "bench/run.sh " + " ".join(sys.argv[1:]),
        "small_bytes": len(bench.bodies["small"]), "large_bytes": len(bench.bodies["large"]),
        "huge_bytes": len(bench.bodies["huge"]), "labels_bytes": len(bench.bodies["labels"]),
        "vantrel": args.vantrel, "cpus": cpus,
        "revision": revision() if pathlib.Path(args.vantrel).resolve().is_relative_to(ROOT)
        else "a binary from outside this tree", "all_cpus": len(all_cpus),
        "queries": dict(QUERIES), "contenders": ALL_CONTENDERS, "references": REFERENCES,
        "requested": names,
        "load": f"{load_before[0]:.1f} before, {os.getloadavg()[0]:.1f} after",
    }
    text = report.render(results, scenarios, idle, burst, per_core, fair, metrics, meta)
    text += f"\nWall time of the run: {time.monotonic() - started:.0f} s.\n"
    print("\n" + text)
    bench.out.mkdir(parents=True, exist_ok=True)
    (bench.out / "results.md").write_text(text)
    (bench.out / "results.json").write_text(json.dumps(
        {"meta": meta, "scenarios": results, "idle": idle, "burst": burst, "per_core": per_core,
         "fair_share": fair, "metrics_cost": metrics}, indent=1, default=str))
    print(f"written: {bench.out / 'results.md'} and results.json")


if __name__ == "__main__":
    # The scenario modules import this one by name: let them find it, not a second copy.
    sys.modules.setdefault("loadbench", sys.modules["__main__"])
    import fairshare  # noqa: E402
    import metrics_cost  # noqa: E402
    import percore  # noqa: E402
    main()
