#!/usr/bin/env python3
"""Where Vantrel's CPU goes under load, on the load benchmark's peers.

  callgrind  Vantrel under valgrind's callgrind; the counters are zeroed after a
             warm-up, then a fixed number of requests is sent over a fixed number
             of keep-alive connections, so instruction counts repeat run to run.
  perf       Vantrel at full speed under wrk, sampled by `perf record -p PID`.

Reports go to build/bench/profile-<mode>-<scenario>.txt. Build Vantrel with
symbols for readable frames, for instance
  cmake -S . -B build/bench-prof -G Ninja -DCMAKE_BUILD_TYPE=Release \\
    -DCMAKE_CXX_FLAGS="-g -fno-omit-frame-pointer" && cmake --build build/bench-prof --target vantrel
"""
import argparse
import asyncio
import collections
import os
import pathlib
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


def run_command(argv, timeout=60):
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=["callgrind", "perf"])
    parser.add_argument("--vantrel", default=os.environ.get(
        "VANTREL_BIN", str(loadbench.ROOT / "build/release/cmd/vantrel/vantrel")))
    parser.add_argument("--out", default=str(loadbench.ROOT / "build/bench"))
    parser.add_argument("--scenario", default="small-get-64")
    parser.add_argument("--requests", type=int, default=2000, help="callgrind: requests measured")
    parser.add_argument("--connections", type=int, default=16, help="callgrind: connections used")
    parser.add_argument("--seconds", type=int, default=5, help="perf: seconds sampled")
    parser.add_argument("--top", type=int, default=60)
    args = parser.parse_args()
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
                                     "--separate-threads=no")
    bench = loadbench.Bench(bench_args)
    report = out / f"profile-{args.mode}-{scenario.key}.txt"
    lines = [f"# {args.mode} profile of Vantrel, scenario {scenario.name}", ""]
    try:
        bench.start_upstream()
        bench.start_standin()
        c = bench.start_contender("vantrel", scenario.body, tag="profile")
        problem = bench.check(c, scenario)
        if problem:
            raise SystemExit(f"Vantrel does not answer the check request: {problem}")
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
            dumps = sorted(out.glob(f"callgrind.out.{scenario.key}*"), key=lambda p: p.stat().st_mtime)
            measured = [p for p in dumps if "measured" in p.read_text(errors="replace")[:4000]] or dumps
            target = measured[-1]
            lines.append(f"data: {target}")
            for inclusive in ("no", "yes"):
                annotate = run_command(["callgrind_annotate", f"--inclusive={inclusive}", "--threshold=100",
                                        str(target)], timeout=120)
                body = annotate.stdout.splitlines()
                lines += ["", f"## callgrind_annotate --inclusive={inclusive}", ""]
                lines += body[: args.top + 25]
        else:
            env = dict(os.environ, BENCH_METHOD=scenario.method, BENCH_TARGET=scenario.target,
                       BENCH_BODY=scenario.form, BENCH_TOKEN=loadbench.TOKEN)
            wrk = subprocess.Popen(["wrk", "-t2", f"-c{scenario.connections}", f"-d{args.seconds + 2}s",
                                    "-s", str(HERE / "query.lua"), f"http://127.0.0.1:{c.port}"],
                                   env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            time.sleep(1)
            data = out / f"perf-{scenario.key}.data"
            run_command(["perf", "record", "-F", "999", "-g", "-o", str(data), "-p", str(c.proc.pid),
                         "--", "sleep", str(args.seconds)], timeout=args.seconds + 60)
            wrk_out, _ = wrk.communicate(timeout=args.seconds + 60)
            lines.append(next((l for l in wrk_out.splitlines() if l.startswith("BENCH_JSON")), wrk_out))
            for children in ("--no-children", "--children"):
                rep = run_command(["perf", "report", "-i", str(data), "--stdio", children, "-g", "none",
                                   "--percent-limit", "0.5"], timeout=300)
                lines += ["", f"## perf report {children}", ""]
                lines += [l for l in rep.stdout.splitlines() if l and not l.startswith("#")][: args.top]
    finally:
        bench.fleet.stop_all()
    report.write_text("\n".join(lines) + "\n")
    print("\n".join(lines[:args.top + 10]))
    print(f"\nwritten: {report}")


if __name__ == "__main__":
    main()
