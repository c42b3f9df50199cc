#!/usr/bin/env python3
"""The session back-end's "whoami" over HTTPS, answering by the token's words.

    validation_peer.py --address A --port P --cert C --key K

A token "nc.<project>.<key>" with the cookie "session=ck<key>" is a member of
<project>; anything else is refused (401). Keeps no record, so a long run
holds no more than its connections. Ends on SIGTERM or when killed.
"""

import argparse
import asyncio
import json
import re
import signal
import ssl

HEAD_LIMIT = 64 * 1024
TOKEN = re.compile(r"^nc\.([0-9a-z]+)\.([0-9a-z]+)$")


def answer(status, body=b""):
    reason = {200: "OK", 400: "Bad Request", 401: "Unauthorized"}[status]
    return (b"HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" %
            (status, reason.encode(), len(body))) + body


def decide(headers):
    found = TOKEN.match(headers.get("x-auth-token", ""))
    cookie = re.search(r"(?:^|;\s*)session=([^;]*)", headers.get("cookie", ""))
    if not found or not cookie or cookie.group(1) != "ck" + found.group(2):
        return answer(401)
    document = {"is_superuser": False, "roles": [{"id": "member"}], "domain_id": "default",
                "project_id": found.group(1)}
    return answer(200, json.dumps(document).encode())


async def serve(reader, writer):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            if len(head) > HEAD_LIMIT:
                break
            lines = head.decode("latin-1").split("\r\n")
            headers = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            length = int(headers.get("content-length", "0") or 0)
            if length:
                await reader.readexactly(min(length, HEAD_LIMIT))
            writer.write(decide(headers))
            await writer.drain()
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError, ValueError,
            ssl.SSLError, OSError):
        pass
    finally:
        writer.close()


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    server = await asyncio.start_server(serve, args.address, args.port, ssl=context, backlog=1024,
                                        limit=HEAD_LIMIT, reuse_address=True)
    stopped = asyncio.Event()
    asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stopped.set)
    async with server:
        await stopped.wait()


if __name__ == "__main__":
    asyncio.run(main())
