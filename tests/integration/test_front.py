"""The router's own answers, the 401 without a credential, and start-up failures
that need a running binary, all through the service binary on loopback."""

import resource
import socket
import unittest

from standins import LOOPBACK, ServiceTestCase, read_response

ROUTES = ("/api/v1/query", "/api/v1/query_range")
NOT_FOUND_BODY = b"404 page not found\n"
PLAIN_TEXT = "text/plain; charset=utf-8"


class RouterAnswers(ServiceTestCase):
    """Requests the router answers itself: no peer is asked, nothing is logged."""

    def setUp(self):
        self.backend = self.session_backend()
        self.upstream = self.upstream()
        self.service = self.vantrel(*self.backend.flags, *self.upstream.flags, "--log-level=debug")

    def tearDown(self):
        lines = self.service.stop_and_log()
        self.assertEqual(lines, [], "router answers log nothing")
        self.assertEqual(self.backend.requests, [], "router answers ask no validation peer")
        self.assertEqual(self.upstream.requests, [], "router answers forward nothing")

    def assertAllow(self, response):
        allow = response.header("Allow")
        self.assertIsNotNone(allow, response)
        methods = allow.split(", ")
        self.assertEqual(sorted(methods[:-1]), ["GET", "POST"], allow)
        self.assertEqual(methods[-1], "OPTIONS", allow)

    def assertPlainText(self, response, body):
        self.assertEqual(response.body, body)
        self.assertEqual(response.header("Content-Type"), PLAIN_TEXT)
        self.assertEqual(response.header("X-Content-Type-Options"), "nosniff")

    def test_not_found(self):
        cases = [
            ("GET", "/"),
            ("GET", "/api/v1/series"),
            ("POST", "/api/v1/labels"),
            ("GET", "/metrics"),
            ("PUT", "/api/v1/query/"),
            ("DELETE", "/api/v1/query_range/"),
            ("GET", "/api/v1/query/extra"),
            ("GET", "/api/v1"),
        ]
        for method, target in cases:
            with self.subTest(method=method, target=target):
                response = self.service.request(method, target)
                self.assertEqual(response.status, 404, response)
                self.assertPlainText(response, NOT_FOUND_BODY)

    def test_method_not_allowed(self):
        for path in ROUTES:
            for method in ("PUT", "DELETE", "PATCH"):
                with self.subTest(method=method, path=path):
                    response = self.service.request(method, path)
                    self.assertEqual(response.status, 405, response)
                    self.assertAllow(response)
                    self.assertPlainText(response, b"Method Not Allowed\n")

    def test_head_is_not_allowed_and_has_no_body(self):
        response = self.service.request("HEAD", "/api/v1/query")
        self.assertEqual(response.status, 405, response)
        self.assertAllow(response)
        self.assertEqual(response.body, b"")

    def test_options(self):
        for path in ROUTES:
            with self.subTest(path=path):
                response = self.service.request("OPTIONS", path)
                self.assertEqual(response.status, 200, response)
                self.assertAllow(response)
                self.assertEqual(response.body, b"")

    def test_redirects(self):
        # (method, target, status, location)
        cases = [
            ("GET", "/API/V1/QUERY?query=up", 301, "/api/v1/query?query=up"),
            ("GET", "/api/v1/query/?query=up", 301, "/api/v1/query?query=up"),
            ("GET", "/api/v1/query_range/", 301, "/api/v1/query_range"),
            ("GET", "/api//v1/query", 301, "/api/v1/query"),
            ("GET", "/api/v1/./query", 301, "/api/v1/query"),
            ("GET", "/api/x/../v1/query_range", 301, "/api/v1/query_range"),
            ("GET", "/Api/V1/Query_Range/?start=1&end=2", 301, "/api/v1/query_range?start=1&end=2"),
            ("POST", "/api/v1/query/?query=up", 307, "/api/v1/query?query=up"),
            ("POST", "/API/v1/query_range", 307, "/api/v1/query_range"),
        ]
        for method, target, status, location in cases:
            with self.subTest(method=method, target=target):
                response = self.service.request(method, target, [("X-Auth-Token", "t")])
                self.assertEqual(response.status, status, response)
                self.assertEqual(response.header("Location"), location)
                if method == "GET":
                    self.assertEqual(response.header("Content-Type"), "text/html; charset=utf-8")
                    self.assertIn(b"Moved Permanently", response.body)
                    self.assertIn(location.split("?")[0].encode(), response.body)
                else:
                    self.assertEqual(response.body, b"")

    def test_missing_credential_is_401_with_empty_json_answer(self):
        cases = [
            ("GET", "/api/v1/query?query=up", []),
            ("POST", "/api/v1/query?query=up", []),
            ("GET", "/api/v1/query_range?query=up&start=1&end=2&step=1", []),
            ("POST", "/api/v1/query_range", []),
            # The credential header must be "X-Auth-Token" and non-empty.
            ("GET", "/api/v1/query?query=up", [("X-Auth-Token", "")]),
            ("GET", "/api/v1/query?query=up", [("Authorization", "Bearer t")]),
            ("GET", "/api/v1/query?query=up", [("Cookie", "session=abc")]),
            ("GET", "/api/v1/query?query=up&X-Auth-Token=t", []),
            # Authentication comes before the expression is looked at.
            ("GET", "/api/v1/query?query=up%7B", []),
            ("GET", "/api/v1/query", []),
            # Routes match the decoded path.
            ("GET", "/api/v1/%71uery?query=up", []),
            ("GET", "/api%2Fv1%2Fquery_range", []),
        ]
        for method, target, headers in cases:
            with self.subTest(method=method, target=target, headers=headers):
                body = b"" if method == "POST" else None
                response = self.service.request(method, target, headers, body=body)
                self.assertEqual(response.status, 401, response)
                self.assertEqual(response.header("Content-Type"), "application/json")
                self.assertEqual(response.body, b"")
                self.assertEqual(response.header("Content-Length"), "0")


class Connections(ServiceTestCase):
    """HTTP/1.x framing the service must keep: keep-alive, pipelining, HTTP/1.0."""

    def setUp(self):
        self.service = self.vantrel()

    def test_pipelined_requests_are_answered_in_order(self):
        requests = [
            ("GET", b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 404),
            ("PUT", b"PUT /api/v1/query HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405),
            ("GET", b"GET /api/v1/query HTTP/1.1\r\nHost: x\r\n\r\n", 401),
            ("OPTIONS", b"OPTIONS /api/v1/query HTTP/1.1\r\nHost: x\r\n\r\n", 200),
            ("GET", b"GET /API/V1/QUERY HTTP/1.1\r\nHost: x\r\n\r\n", 301),
        ]
        with self.service.connect() as sock:
            sock.sendall(b"".join(raw for _, raw, _ in requests))
            stream = sock.makefile("rb")
            statuses = [read_response(stream, method).status for method, _, _ in requests]
        self.assertEqual(statuses, [status for _, _, status in requests])

    def test_http_1_0(self):
        with self.service.connect() as sock:
            sock.sendall(b"GET /api/v1/query HTTP/1.0\r\n\r\n")
            stream = sock.makefile("rb")
            response = read_response(stream)
            self.assertEqual(response.status, 401)
            self.assertEqual(response.body, b"")
            # Without keep-alive an HTTP/1.0 connection ends after the answer.
            self.assertEqual(stream.read(), b"")

    def test_malformed_request_gets_400(self):
        with self.service.connect() as sock:
            sock.sendall(b"GET /api/v1/query HTTP/1.1\r\nHost x\r\nBroken\r\n\r\n")
            response = read_response(sock.makefile("rb"))
        self.assertEqual(response.status // 100, 4, response)
        self.assertTrue(self.service.running())


class ListenAddresses(ServiceTestCase):
    def test_ipv6_loopback(self):
        service = self.vantrel(host="::1")
        self.assertEqual(service.request("GET", "/").status, 404)
        self.assertEqual(service.request("GET", "/api/v1/query").status, 401)


class StartUpFailures(ServiceTestCase):
    def test_busy_listen_address(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
            taken.bind((LOOPBACK, 0))
            taken.listen(1)
            address = f"{LOOPBACK}:{taken.getsockname()[1]}"
            status, stdout, stderr = self.run_binary(f"--listen-address={address}")
        self.assertEqual(status, 1)
        self.assertEqual(stdout, "")
        # The start-up line comes before the listener is opened.
        lines = [line for line in stderr.splitlines() if 'msg="Starting vantrel"' not in line]
        self.assertEqual(len(lines), 1, stderr)
        self.assertTrue(lines[0].startswith("Failed to initialize http server: "), stderr)
        self.assertGreater(len(lines[0]), len("Failed to initialize http server: "))

    def test_unparsable_listen_address(self):
        # A port that is no number is looked up as a service name when listening.
        status, _, stderr = self.run_binary("--listen-address=127.0.0.1:notaport")
        self.assertEqual(status, 1)
        self.assertRegex(stderr, r"\AFailed to initialize http server: .+\n\Z")

    def test_unusable_addresses_end_the_start_naming_the_flag(self):
        cases = [
            ("--listen-address=127.0.0.1:99999", '--listen-address="127.0.0.1:99999": the port'),
            ("--listen-address=[::1", '--listen-address="[::1": missing "]"'),
            ("--prometheus-address=127.0.0.1:abc", '--prometheus-address="127.0.0.1:abc": the port'),
            ("--prometheus-address=http://127.0.0.1:9090", "has a scheme"),
            ("--prometheus-address=", "--prometheus-address is empty"),
            ("--keystone-address=:5000", '--keystone-address=":5000" has no host'),
            ("--keystone-address=127.0.0.1:0", "is not in 1-65535"),
            ("--keystone-auth-url=v3/auth/tokens", "--keystone-auth-url"),
            ("--backend-auth-url=not a url", '--backend-auth-url="not a url" is not an absolute URL'),
        ]
        for flag, reason in cases:
            with self.subTest(flag=flag):
                listen = [] if flag.startswith("--listen-address") else ["--listen-address=127.0.0.1:0"]
                status, stdout, stderr = self.run_binary(*listen, flag, timeout=5)
                self.assertEqual(status, 1, "the service must refuse to start, not serve")
                self.assertEqual(stdout, "")
                self.assertRegex(stderr, r"\AFailed to initialize vantrel: .+\n\Z")
                self.assertIn(reason, stderr)


if __name__ == "__main__":
    unittest.main()


class DescriptorLimit(ServiceTestCase):
    """Idle keep-alive callers must not lock new ones out at the usual soft limit."""

    def test_soft_limit_is_raised_to_the_hard_one(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard <= 256:
            self.skipTest("hard descriptor limit too low to tell")
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))
        try:
            service = self.vantrel()
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        with open(f"/proc/{service.process.pid}/limits") as limits:
            line = next(line for line in limits if line.startswith("Max open files"))
        service_soft, service_hard = line.split()[3:5]
        self.assertEqual(service_soft, service_hard, line)
