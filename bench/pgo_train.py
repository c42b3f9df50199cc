#!/usr/bin/env python3
"""Training load for the profile-guided release build (scripts/build.sh release).

Runs a service built with VANTREL_PGO=generate in front of a stand-in upstream
and the session stand-in, all on 127.0.0.1, and sends it a fixed mix of
requests shaped as the load benchmark's and as dashboards send them: instant
queries by GET and range queries by POST with answers of a few hundred bytes,
some of about 100 KB, a few of 2 MB (relayed as they arrive), and a few
refused ones. Then it ends the service with SIGTERM, on which that build writes
its profile. Only the standard library is used; the load is bounded in count
and time, and every process started here is ended here by its PID.
"""
import argparse
import asyncio
import email.utils
import pathlib
import signal
import subprocess
import sys
import urllib.parse

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import bodies  # noqa: E402
import loadbench  # noqa: E402

SMALL = bodies.small_body()
LARGE = bodies.large_body()
# Past what an exchange holds before it relays the rest as it arrives.
HUGE = bodies.large_body(2 * 1024 * 1024)
# Picks the upstream's answer: the metric name survives the confinement.
LARGE_METRIC = "node_network_receive_bytes_total"
HUGE_METRIC = "container_cpu_usage_seconds_total"


def requests():
    """One cycle of the mix, as raw HTTP/1.1 requests."""
    small_get = loadbench.Scenario("small", "GET", 0).raw_request()
    small_post = loadbench.Scenario("small", "POST", 0).raw_request()
    large = ("GET /api/v1/query?" + urllib.parse.urlencode(
        {"query": f'rate({LARGE_METRIC}{{job="node"}}[5m])', "time": bodies.T_END}) +
        f" HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Auth-Token: {loadbench.TOKEN}\r\n\r\n").encode()
    huge = ("GET /api/v1/query_range?" + urllib.parse.urlencode(
        {"query": f'sum by(pod) (rate({HUGE_METRIC}[5m]))', "start": bodies.T_START,
         "end": bodies.T_END, "step": bodies.STEP}) +
        f" HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Auth-Token: {loadbench.TOKEN}\r\n\r\n").encode()
    no_token = b"GET /api/v1/query?query=up HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    bad_query = ("GET /api/v1/query?query=sum(up HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                 f"X-Auth-Token: {loadbench.TOKEN}\r\n\r\n").encode()
    cycle = [small_get, small_post] * 48 + [large] * 8 + [no_token, bad_query]
    return cycle, huge


async def serve_upstream(reader, writer):
    """A keep-alive HTTP/1.1 peer answering as Prometheus's query API would."""
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            payload = await reader.readexactly(length) if length else b""
            text = urllib.parse.unquote_plus((head + payload).decode("latin-1"))
            body = HUGE if HUGE_METRIC in text else LARGE if LARGE_METRIC in text else SMALL
            writer.write(b"HTTP/1.1 200 OK\r\nServer: standin\r\nDate: " +
                         email.utils.formatdate(usegmt=True).encode() +
                         b"\r\nContent-Type: application/json\r\nContent-Length: " +
                         str(len(body)).encode() + b"\r\nConnection: keep-alive\r\n\r\n" + body)
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()


async def drive(port, connections, cycles, huge_every):
    cycle, huge = requests()
    conns = await loadbench.open_connections(port, connections)
    statuses = {}

    async def one(reader, writer, index):
        for n in range(cycles):
            batch = cycle + ([huge] if (n + index) % huge_every == 0 else [])
            for request in batch:
                writer.write(request)
                await writer.drain()
                status, _ = await asyncio.wait_for(loadbench.read_response(reader), 60)
                statuses[status] = statuses.get(status, 0) + 1

    try:
        await asyncio.gather(*(one(r, w, i) for i, (r, w) in enumerate(conns)))
    finally:
        loadbench.close_all(conns)
    return statuses


async def train(args, fleet):
    upstream = await asyncio.start_server(serve_upstream, "127.0.0.1", 0)
    upstream_port = upstream.sockets[0].getsockname()[1]
    standin_port = loadbench.free_port()
    standin = fleet.start("standin", [sys.executable, str(HERE / "session_standin.py"),
                                      "--port", str(standin_port)])
    if not loadbench.wait_port(standin_port, standin):
        raise SystemExit("pgo_train: the session stand-in did not start")
    port = loadbench.free_port()
    service = fleet.start("vantrel", [
        args.vantrel, f"--listen-address=127.0.0.1:{port}", "--keystone-address=127.0.0.1:9",
        f"--backend-auth-url=http://127.0.0.1:{standin_port}/api/v2/accounts/whoami/",
        f"--prometheus-address=127.0.0.1:{upstream_port}", "--log-level=warn"], nofile=True)
    loop = asyncio.get_running_loop()
    if not await loop.run_in_executor(None, loadbench.wait_port, port, service, 60.0):
        raise SystemExit("pgo_train: the service did not start listening")
    statuses = await drive(port, args.connections, args.cycles, args.huge_every)
    # SIGTERM makes the training build write its profile and exit 0; its
    # upstream connections close with it, which ends their handlers here.
    service.send_signal(signal.SIGTERM)
    code = await loop.run_in_executor(None, service.wait, 60)
    upstream.close()
    await upstream.wait_closed()
    return code, statuses


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--vantrel", required=True, help="a build with VANTREL_PGO=generate")
    parser.add_argument("--out", default=str(loadbench.ROOT / "build/pgo-train/training-logs"),
                        help="where the processes' logs go")
    parser.add_argument("--connections", type=int, default=16)
    parser.add_argument("--cycles", type=int, default=12, help="rounds of the mix per connection")
    parser.add_argument("--huge-every", type=int, default=4,
                        help="a 2 MB answer in every this many rounds of a connection")
    args = parser.parse_args()
    args.connections = max(1, min(args.connections, 64))
    args.cycles = max(1, min(args.cycles, 200))
    args.huge_every = max(1, args.huge_every)

    logs = pathlib.Path(args.out)
    logs.mkdir(parents=True, exist_ok=True)
    fleet = loadbench.Fleet(logs)
    try:
        code, statuses = asyncio.run(asyncio.wait_for(train(args, fleet), 600))
    finally:
        fleet.stop_all()
    print(f"pgo_train: answers {dict(sorted(statuses.items()))}, service exited {code}")
    if code != 0 or set(statuses) != {200, 400, 401}:
        raise SystemExit("pgo_train: the training run went wrong; see " + str(logs))


if __name__ == "__main__":
    main()
