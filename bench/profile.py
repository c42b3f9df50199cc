#!/usr/bin/env python3
"""Where Vantrel's CPU goes under load, on the load benchmark's peers.

  callgrind  Vantrel under valgrind's callgrind; the counters are zeroed after a
             warm-up, then a fixed number of requests is sent over a fixed number
             of keep-alive connections, so instruction counts repeat run to run.
  perf       Vantrel at full speed under wrk, sampled by `perf record -p PID`.
  syscalls-live
             system calls per request at full speed under wrk, counted by perf's
             syscall tracepoints. strace slows every call down enough that reads
             find data that at full speed is not there yet: this mode shows
             the reads that come back empty (EAGAIN) as they really are.
  syscalls   system calls per request: `strace -f -c -p PID` attached during a
             fixed number of requests.

Reports go to build/bench/profile-<mode>-<scenario>.txt. Build Vantrel with
symbols for readable frames, for instance
  cmake -S . -B build/bench-prof -G Ninja -DCMAKE_BUILD_TYPE=Release \\
    -DCMAKE_CXX_FLAGS="-g -fno-omit-frame-pointer" && cmake --build build/bench-prof --target vantrel
"""
import argparse
import asyncio
import collections
import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import loadbench  # noqa: E402


async def fixed_load(port, request, connections, total):
    """`total` requests, spread over `connections` keep-alive connections, one at a time each."""
    conns = await loadbench.open_connections(port, connections)
    statuses = collections.Counter()
    per_conn = [total // connections + (1 if i < total % connections else 0) for i in range(connections)]

    async def drive(reader, writer, n):
        for _ in range(n):
            writer.write(request)
            await writer.drain()
            status, _ = await asyncio.wait_for(loadbench.read_response(reader), 60)
            statuses[status] += 1

    try:
        await asyncio.gather(*(drive(r, w, n) for (r, w), n in zip(conns, per_conn)))
    finally:
        loadbench.close_all(conns)
    return dict(statuses)


def parse_callgrind(path, exclusive, calls, objects, edges):
    """Adds one callgrind file's costs: exclusive per function, the inclusive
    cost of the calls each function makes, and call counts per caller and callee."""
    names, objs = {}, {}
    current, current_object, in_call, callee = None, None, False, None

    def resolve(table, text):
        m = re.match(r"\((\d+)\)(?:\s+(.*))?$", text)
        if not m:
            return text
        if m.group(2) is not None:
            table[m.group(1)] = m.group(2)
        return table.get(m.group(1), "?")

    with open(path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("ob="):
                current_object = resolve(objs, line[3:])
            elif line.startswith("fn="):
                current = resolve(names, line[3:])
                objects.setdefault(current, current_object)
            elif line.startswith("cob="):
                resolve(objs, line[4:])
            elif line.startswith("cfn="):
                callee = resolve(names, line[4:])
            elif line.startswith("calls="):
                in_call = True
                edges[(current, callee)] += int(line[6:].split()[0])
            elif line and (line[0].isdigit() or line[0] in "+-*"):
                parts = line.split()
                if len(parts) < 2:
                    continue
                if in_call:
                    calls[current] += int(parts[1])
                    in_call = False
                else:
                    exclusive[current] += int(parts[1])


# Groups of functions whose inclusive cost answers "where does a request go".
GROUPS = [
    ("parse + confine + print (ExpressionAdjuster::Adjust)", r"ExpressionAdjuster::Adjust(\[abi:cxx11\])?\("),
    ("promql::parse", r"^vantrel::promql::parse(\[abi:cxx11\])?\("),
    ("promql::print", r"^vantrel::promql::print(\[abi:cxx11\])?\("),
    ("libcurl printf (curl_mvaprintf)", r"^curl_mvaprintf$"),
    ("libcurl URL rebuild (curl_url_get)", r"^curl_url_get$"),
    ("authenticate", r"Vantrel::authenticate\("),
    ("form values (FormValues::parse)", r"FormValues::parse\("),
    ("upstream URL (encodeParameters)", r"encodeParameters\("),
    ("curl_easy_init", r"^curl_easy_init$"),
    ("curl_easy_cleanup", r"^curl_easy_cleanup$"),
    ("curl_easy_setopt", r"^curl_easy_setopt$"),
    ("curl_multi_add_handle", r"^curl_multi_add_handle$"),
    ("curl_multi_remove_handle", r"^curl_multi_remove_handle$"),
    ("curl_multi_perform", r"^curl_multi_perform$"),
    ("curl_multi_poll", r"^curl_multi_poll$"),
    ("curl_easy_getinfo", r"^curl_easy_getinfo$"),
    ("curl_slist_append + free_all", r"^curl_slist_(append|free_all)$"),
    ("Beast request read (async_read_header)", r"^boost::beast::http::detail::read_some_op<"),
    ("Beast response write (write_some_op)", r"^boost::beast::http::detail::write_some_op<"),
]

ALLOCATOR = (r"(malloc|free|cfree(@GLIBC_[0-9.]+)?|calloc|realloc|_int_malloc|_int_free|_int_realloc|"
             r"malloc_consolidate|sysmalloc|unlink_chunk\.constprop\.0|tcache_init\.part\.0|"
             r"operator new\(unsigned long\)|operator delete\(void\*.*\))")


def summarize_callgrind(paths, requests, top):
    exclusive, calls, objects = collections.Counter(), collections.Counter(), {}
    edges = collections.Counter()
    lines = []
    per_thread = []
    for path in paths:
        e, c, o = collections.Counter(), collections.Counter(), {}
        parse_callgrind(path, e, c, o, edges)
        per_thread.append((path.name, sum(e.values())))
        exclusive.update(e)
        calls.update(c)
        for k, v in o.items():
            objects.setdefault(k, v)
    total = sum(exclusive.values()) or 1
    inclusive = collections.Counter({f: exclusive[f] + calls[f] for f in set(exclusive) | set(calls)})
    pct = lambda v: f"{v / total * 100:6.2f}%"
    per_req = lambda v: f"{v / requests:10.0f}"
    short = lambda name: name if len(name) <= 140 else name[:137] + "..."
    lines += ["", f"Instructions in user space: {total:,} in all, {total / requests:,.0f} per request.",
              "", "## Threads", ""]
    lines += [f"{pct(v)} {per_req(v)} Ir/req  {name}" for name, v in per_thread]
    by_object = collections.Counter()
    for f, v in exclusive.items():
        by_object[objects.get(f) or "?"] += v
    lines += ["", "## Exclusive cost by object", ""]
    lines += [f"{pct(v)} {per_req(v)} Ir/req  {o}" for o, v in by_object.most_common(12)]
    lines += ["", "## Inclusive cost of the steps of a request", ""]
    for label, pattern in GROUPS:
        matched = [f for f in inclusive if re.search(pattern, f)]
        if matched:
            v = max(inclusive[f] for f in matched)
            lines.append(f"{pct(v)} {per_req(v)} Ir/req  {label}")
    allocation = sum(v for f, v in exclusive.items() if re.fullmatch(ALLOCATOR, f))
    lines.append(f"{pct(allocation)} {per_req(allocation)} Ir/req  malloc and free (exclusive, libc)")
    allocations = sum(n for (caller, callee), n in edges.items()
                      if callee in ("malloc", "calloc", "realloc", "operator new(unsigned long)")
                      and not re.fullmatch(ALLOCATOR, caller or ""))
    lines.append(f"{allocations / requests:17.1f} allocations per request (malloc, calloc, realloc, new)")
    lines += ["", "## Who allocates: calls per request into malloc, calloc, realloc and new", ""]
    callers = collections.Counter()
    for (caller, callee), n in edges.items():
        if callee in ("malloc", "calloc", "realloc", "operator new(unsigned long)") and \
                not re.fullmatch(ALLOCATOR, caller or ""):
            callers[caller] += n
    lines += [f"{n / requests:8.2f}  {short(f or '?')}" for f, n in callers.most_common(top // 2)]
    lines += ["", "## Exclusive cost by function", ""]
    lines += [f"{pct(v)} {per_req(v)} Ir/req  {short(f)}  [{os.path.basename(objects.get(f) or '?')}]"
              for f, v in exclusive.most_common(top)]
    lines += ["", "## Inclusive cost by function (recursion counted more than once)", ""]
    lines += [f"{pct(v)} {per_req(v)} Ir/req  {short(f)}" for f, v in inclusive.most_common(top)]
    return lines


def run_command(argv, timeout=60):
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout)


def wrk_command(scenario, port, seconds):
    """wrk's command line and environment for `seconds` of the scenario's load."""
    env = dict(os.environ, BENCH_METHOD=scenario.method, BENCH_TARGET=scenario.target,
               BENCH_BODY=scenario.form, BENCH_TOKEN=loadbench.TOKEN)
    argv = ["wrk", "-t2", f"-c{scenario.connections}", f"-d{seconds}s",
            "-s", str(HERE / "query.lua"), f"http://127.0.0.1:{port}"]
    return argv, env


LIVE_SYSCALLS = ["recvfrom", "recvmsg", "read", "readv", "sendto", "sendmsg", "writev", "write",
                 "splice", "pipe2", "epoll_wait", "epoll_ctl", "getsockopt", "timerfd_settime", "futex"]


def live_syscalls(args, scenario, port, pids):
    """Counts system calls of `pids` with perf while wrk runs for args.seconds."""
    events = ["-e", "task-clock", "-e", "page-faults", "-e", "context-switches"]
    for name in LIVE_SYSCALLS:
        events += ["-e", f"syscalls:sys_enter_{name}"]
    # Reads that found nothing: -11 is EAGAIN.
    events += ["-e", "syscalls:sys_exit_recvfrom", "--filter", "ret == -11",
               "-e", "syscalls:sys_exit_recvmsg", "--filter", "ret == -11",
               "-e", "syscalls:sys_exit_read", "--filter", "ret == -11"]
    counts_file = pathlib.Path(args.out).resolve() / f"perf-stat-{args.contender}-{scenario.key}.csv"
    counter = subprocess.Popen(["perf", "stat", "-x", ",", "-o", str(counts_file)] + events
                               + ["-p", ",".join(map(str, pids))],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        argv, env = wrk_command(scenario, port, args.seconds)
        wrk = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=args.seconds + 60)
    finally:
        counter.send_signal(signal.SIGINT)
        counter.wait(timeout=30)
    summary = next((l for l in wrk.stdout.splitlines() if l.startswith("BENCH_JSON")), None)
    if summary is None:
        return ["wrk printed no summary:", wrk.stdout + wrk.stderr]
    requests = max(1, json.loads(summary[len("BENCH_JSON"):])["requests"])
    lines = [summary, "", f"calls per request over {requests} requests (perf stat):", ""]
    total = 0.0
    for row in counts_file.read_text().splitlines():
        parts = row.split(",")
        if len(parts) < 3 or not parts[0].replace(".", "", 1).strip().isdigit():
            continue
        event = parts[2]
        if event == "task-clock":
            lines.append(f"{float(parts[0]) * 1000 / requests:8.2f}  CPU microseconds per request (task-clock)")
            continue
        if event in ("page-faults", "context-switches"):
            lines.append(f"{int(parts[0]) / requests:8.2f}  {event} per request")
            continue
        count = int(parts[0])
        name = event.split(":")[-1]
        if name.startswith("sys_exit_"):
            lines.append(f"{count / requests:8.2f}  {name[len('sys_exit_'):]} that found nothing (EAGAIN)")
        elif count:
            total += count
            lines.append(f"{count / requests:8.2f}  {name[len('sys_enter_'):]}")
    lines.append(f"{total / requests:8.2f}  in all (of those counted)")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=["callgrind", "perf", "syscalls", "syscalls-live"])
    parser.add_argument("--vantrel", default=os.environ.get(
        "VANTREL_BIN", str(loadbench.ROOT / "build/release/cmd/vantrel/vantrel")))
    parser.add_argument("--out", default=str(loadbench.ROOT / "build/bench"))
    parser.add_argument("--scenario", default="small-get-64")
    parser.add_argument("--contender", default="vantrel", choices=loadbench.PROXIES,
                        help="perf and syscalls may look at an anchor instead, for comparison")
    parser.add_argument("--requests", type=int, default=2000, help="callgrind: requests measured")
    parser.add_argument("--connections", type=int, default=16, help="callgrind: connections used")
    parser.add_argument("--seconds", type=int, default=5, help="perf, syscalls-live: seconds sampled")
    parser.add_argument("--top", type=int, default=60)
    parser.add_argument("--call-graph", default="fp", choices=["fp", "dwarf"],
                        help="perf: how stacks are unwound (dwarf sees through libraries without frame pointers)")
    parser.add_argument("--cpus", type=int, default=2,
                        help="run everything on this many CPUs (0: all the process may use)")
    args = parser.parse_args()
    loadbench.confine_to_cpus(args.cpus)
    args.requests = max(1, min(args.requests, 20000))
    args.seconds = max(1, min(args.seconds, 20))

    scenario = next(s for s in loadbench.default_scenarios(True) if s.key == args.scenario)
    out = pathlib.Path(args.out).resolve()
    bench_args = argparse.Namespace(
        vantrel=args.vantrel, goproxy="", out=str(out / "profile-run"), start_timeout=60.0,
        vantrel_prefix="", wrk_threads=2)
    callgrind_file = out / f"callgrind.out.{scenario.key}"
    if args.mode == "callgrind":
        bench_args.vantrel_prefix = (f"valgrind --tool=callgrind --callgrind-out-file={callgrind_file} "
                                     "--separate-threads=yes")
    if args.mode == "callgrind":
        for stale in out.glob(f"callgrind.out.{scenario.key}*"):
            stale.unlink()
    bench = loadbench.Bench(bench_args)
    report = out / f"profile-{args.mode}-{args.contender}-{scenario.key}.txt"
    lines = [f"# {args.mode} profile, scenario {scenario.name}", ""]
    try:
        bench.upstream, bench.upstream_ports = bench.start_upstream()
        bench.start_standin()
        if args.mode == "callgrind":
            args.contender = "vantrel"
        if args.contender == "go":
            bench_args.goproxy = str(loadbench.ROOT / "build/bench/goproxy")
        c = bench.start_contender(args.contender, scenario.body, tag="profile")
        problem = bench.check(c, scenario)
        if problem:
            raise SystemExit(f"{args.contender} does not answer the check request: {problem}")
        pids = c.pids()
        lines[0] = f"# {args.mode} profile of {args.contender}, scenario {scenario.name}"
        request = scenario.raw_request()
        if args.mode == "callgrind":
            # Warm the connection pools and any caches, then count only the fixed load.
            asyncio.run(asyncio.wait_for(fixed_load(c.port, request, args.connections, 200), 300))
            run_command(["callgrind_control", "--zero", str(c.proc.pid)])
            started = time.monotonic()
            statuses = asyncio.run(asyncio.wait_for(
                fixed_load(c.port, request, args.connections, args.requests), 600))
            lines.append(f"{args.requests} requests over {args.connections} connections in "
                         f"{time.monotonic() - started:.1f} s under valgrind; answers {statuses}")
            run_command(["callgrind_control", "--dump=measured", str(c.proc.pid)])
            bench.fleet.stop(c.proc)
            dumps = sorted(out.glob(f"callgrind.out.{scenario.key}*"))
            measured = [p for p in dumps if "Trigger: dump measured" in p.read_text(errors="replace")[:4000]]
            lines.append("data: " + ", ".join(str(p) for p in measured))
            lines += summarize_callgrind(measured, args.requests, args.top)
        elif args.mode == "syscalls":
            asyncio.run(asyncio.wait_for(fixed_load(c.port, request, args.connections, 200), 300))
            counts = out / f"strace-{args.contender}-{scenario.key}.txt"
            attach = [a for pid in pids for a in ("-p", str(pid))]
            tracer = subprocess.Popen(["strace", "-f", "-c", "-o", str(counts)] + attach,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                time.sleep(1.0)
                statuses = asyncio.run(asyncio.wait_for(
                    fixed_load(c.port, request, args.connections, args.requests), 600))
            finally:
                tracer.send_signal(signal.SIGINT)
                tracer.wait(timeout=30)
            lines.append(f"{args.requests} requests over {args.connections} connections; answers {statuses}")
            lines += ["", "calls per request, by system call (all threads):", ""]
            total = 0
            for row in counts.read_text().splitlines():
                parts = row.split()
                if len(parts) >= 5 and parts[0][0].isdigit() and parts[-1] != "total":
                    calls = int(parts[3])
                    total += calls
                    lines.append(f"{calls / args.requests:8.2f}  {parts[-1]}"
                                 + (f"  ({parts[4]} errors)" if len(parts) == 6 else ""))
            lines.append(f"{total / args.requests:8.2f}  in all")
        elif args.mode == "syscalls-live":
            lines += live_syscalls(args, scenario, c.port, pids)
        else:
            argv, env = wrk_command(scenario, c.port, args.seconds + 2)
            wrk = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            time.sleep(1)
            data = out / f"perf-{args.contender}-{scenario.key}.data"
            run_command(["perf", "record", "-F", "999", "--call-graph", args.call_graph, "-o", str(data), "-p", ",".join(map(str, pids)),
                         "--", "sleep", str(args.seconds)], timeout=args.seconds + 60)
            wrk_out, _ = wrk.communicate(timeout=args.seconds + 60)
            lines.append(next((l for l in wrk_out.splitlines() if l.startswith("BENCH_JSON")), wrk_out))
            for children in ("--no-children", "--children"):
                rep = run_command(["perf", "report", "-i", str(data), "--stdio", children, "-g", "none",
                                   "--percent-limit", "0.5"], timeout=300)
                lines += ["", f"## perf report {children}", ""]
                lines += [l[:200] for l in rep.stdout.splitlines() if l and not l.startswith("#")][: args.top]
    finally:
        bench.fleet.stop_all()
    report.write_text("\n".join(lines) + "\n")
    print("\n".join(lines[:args.top + 10]))
    print(f"\nwritten: {report}")


if __name__ == "__main__":
    main()
