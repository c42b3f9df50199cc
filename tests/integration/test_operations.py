"""What an operator sees of the service through the binary: the version, the
start-up line, the configuration check, the access log and the error lines."""

import http.client
import os
import re
import socket
import tempfile
import unittest

from standins import (LOOPBACK, WAIT_SECONDS, Answer, ServiceTestCase, free_port, json_answer,
                      keystone_document, log_lines, query_target, remove_certificate_dirs,
                      session_document)

KEYSTONE_TOKEN = "k" * 120


def tearDownModule():
    remove_certificate_dirs()


def closed_port():
    with socket.socket() as sock:
        sock.bind((LOOPBACK, 0))
        return sock.getsockname()[1]


class Version(ServiceTestCase):
    def test_version_is_printed_and_carried_in_the_user_agent(self):
        status, stdout, stderr = self.run_binary("--version")
        self.assertEqual((status, stderr), (0, ""))
        match = re.fullmatch(r"vantrel (\S+)\n", stdout)
        self.assertIsNotNone(match, stdout)
        version = match.group(1)

        backend = self.session_backend()
        backend.set("tok", json_answer(session_document("p1")))
        upstream = self.upstream()
        service = self.vantrel(*backend.flags, *upstream.flags)
        self.assertEqual(service.get(query_target(params=[("query", "up")]), token="tok").status,
                         200)
        self.assertEqual(upstream.requests[0].header("User-Agent"), f"vantrel/{version}")
        self.assertEqual(backend.exchanges()[0].header("User-Agent"), f"vantrel/{version}")

        # The start-up line says what runs.
        line = log_lines([service.startup_line])[0]
        self.assertEqual(line.level, "info")
        self.assertEqual(line.fields["version"], version)
        self.assertEqual(line.fields["listen_address"], service.address)
        self.assertRegex(line.fields["fd_limit"], r"^(\d+|unlimited)$")
        self.assertEqual(line.fields["validation"], "keystone,session")
        self.assertEqual(line.fields["access_log"], "false")


class ConfigurationCheck(ServiceTestCase):
    def argument_file(self, *lines):
        handle, path = tempfile.mkstemp(prefix="vantrel-args-")
        self.addCleanup(os.unlink, path)
        with os.fdopen(handle, "w") as out:
            out.write("".join(line + "\n" for line in lines))
        return "@" + path

    def test_check_catches_what_would_fail_the_start(self):
        cases = [
            (["--listen-address=127.0.0.1:0"], 0, "The configuration is usable.\n"),
            (["--log-level=warn", "--log-level=error"], 1,
             "Error parsing commandline arguments: flag 'log-level' cannot be repeated"),
            (["--log-level=DEBUG"], 1, "unrecognized log level: DEBUG"),
            (["--prometheus-address=http://127.0.0.1:9090"], 1,
             'Failed to initialize vantrel: --prometheus-address="http://127.0.0.1:9090" has a '
             "scheme"),
            (["--backend-auth-url=not a url"], 1,
             'Failed to initialize vantrel: --backend-auth-url="not a url"'),
            (["--listen-address=127.0.0.1:nosuchservice"], 1,
             "Failed to initialize http server: "),
            (["--keystone-auth-url=/v3 auth"], 1,
             'Failed to initialize vantrel: --keystone-address="127.0.0.1:5000" and '
             '--keystone-auth-url="/v3 auth" do not make a URL'),
            (["--keystone-address=[zz]:5000"], 1, "do not make a URL"),
            (["--listen-address=127.0.0.1:39877", "--internal-listen-address=0.0.0.0:39877"], 1,
             "--internal-listen-address 0.0.0.0:39877 takes the port of --listen-address "
             "127.0.0.1:39877"),
        ]
        for lines, status, text in cases:
            with self.subTest(lines=lines):
                result = self.run_binary(self.argument_file(*lines), "--check-config")
                self.assertEqual(result[0], status, result)
                self.assertEqual(result[1], "")
                self.assertIn(text, result[2])
                # The same file fails the start with the same reason.
                if status != 0:
                    started = self.run_binary(self.argument_file(*lines))
                    self.assertEqual(started[0], 1)
                    self.assertEqual(started[2].splitlines()[0], result[2].splitlines()[0])


class AccessLog(ServiceTestCase):
    def setUp(self):
        self.backend = self.session_backend()
        self.upstream = self.upstream()

    def test_one_line_per_answered_request_without_secrets(self):
        keystone = self.keystone()
        document = keystone_document("p1")
        document["token"]["user"] = {"id": "u-42", "name": "alice", "domain": {"id": "default"}}
        keystone.set(KEYSTONE_TOKEN, json_answer(document))
        self.backend.set("short-secret", json_answer(session_document("p2")))
        service = self.vantrel(*self.backend.flags, *self.upstream.flags, *keystone.flags,
                               "--access-log")

        long_expression = 'up{job="' + "j" * 9000 + '"}'  # beyond 8 KiB
        self.assertEqual(service.post_form(
            "/api/v1/query", [("query", long_expression)], token=KEYSTONE_TOKEN,
            headers=[("X-Forwarded-For", "192.0.2.7")]).status, 200)
        self.assertEqual(service.get(query_target(params=[("query", "up")]), token="short-secret",
                                     headers=[("Cookie", "session=cookie-secret")]).status, 200)
        self.assertEqual(service.get(query_target(params=[("query", "up")]),
                                     token="unknown").status, 401)
        self.assertEqual(service.get(query_target(params=[("query", "up(")]),
                                     token="short-secret").status, 400)

        lines = [line for line in service.wait_log(lambda l: l.msg == "Request answered", 4)]
        self.assertEqual(len(lines), 4, service.lines())
        keystone_line, session_line, refused_line, invalid_line = lines
        for line in lines:
            self.assertEqual(line.level, "info")
            for secret in (KEYSTONE_TOKEN, "short-secret", "cookie-secret"):
                self.assertNotIn(secret, line.raw)
            self.assertRegex(line.fields["remote_addr"], r"^127\.0\.0\.1:\d+$")
            self.assertRegex(line.fields["duration"], r"^\d+\.\d{6}$")

        fields = keystone_line.fields
        self.assertEqual(fields["forwarded_for"], "192.0.2.7")
        self.assertEqual((fields["user_id"], fields["user_name"]), ("u-42", "alice"))
        self.assertEqual((fields["project"], fields["all_projects"]), ("p1", "false"))
        self.assertEqual((fields["method"], fields["path"], fields["status"]),
                         ("POST", "/api/v1/query", "200"))
        self.assertRegex(fields["upstream_duration"], r"^\d+\.\d{6}$")
        self.assertEqual(fields["bytes"], str(len(self.upstream.answer.body)))
        cut = len(long_expression) - 8192
        self.assertEqual(fields["query"], long_expression[:8192] + f"...[{cut} bytes cut]")

        self.assertEqual(session_line.fields["project"], "p2")
        self.assertEqual(session_line.fields["user_id"], "null")  # a session names no user
        self.assertEqual(session_line.fields["query"], "up")
        self.assertEqual(refused_line.fields["status"], "401")
        self.assertEqual(refused_line.fields["project"], "null")
        self.assertEqual(refused_line.fields["upstream_duration"], "null")
        self.assertEqual(invalid_line.fields["status"], "400")
        self.assertEqual(invalid_line.fields["query"], "up(")

    def test_off_by_default(self):
        self.backend.set("tok", json_answer(session_document("p1")))
        service = self.vantrel(*self.backend.flags, *self.upstream.flags)
        self.assertEqual(service.get(query_target(params=[("query", "up")]), token="tok").status,
                         200)
        log = service.stop_and_log()
        self.assertEqual([line for line in log if line.msg == "Request answered"], [])


class QuietFailures(ServiceTestCase):
    def test_without_a_session_back_end_short_tokens_get_401_quietly(self):
        backend = self.session_backend()
        service = self.vantrel("--backend-auth-url=", *self.upstream().flags)
        self.assertEqual(service.startup_line.count("validation=keystone "), 1,
                         service.startup_line)
        for _ in range(3):
            self.assertEqual(service.get(query_target(params=[("query", "up")]),
                                         token="short").status, 401)
        self.assertEqual(backend.exchanges(), [])
        self.assertEqual(service.stop_and_log(), [])

    def test_error_line_cuts_a_long_query_string(self):
        backend = self.session_backend()
        backend.set("tok", json_answer(session_document("p1")))
        service = self.vantrel(*backend.flags, f"--prometheus-address={LOOPBACK}:{closed_port()}",
                               "--log-level=error")
        expression = 'up{job="' + "j" * 100000 + '"}'
        # In the URL: a POST's form goes to Prometheus in the body.
        self.assertEqual(service.get(query_target(params=[("query", expression)]),
                                     token="tok").status, 500)
        (line,) = service.wait_log(lambda l: l.level == "error")
        self.assertLess(len(line.raw), 9000 + 500, "the URL is cut, not written whole")
        self.assertRegex(line.err, r"\.\.\.\[\d+ bytes cut\]\": ")


def scrape(port):
    """The metrics' samples: {(name, frozenset of label pairs): value}."""
    connection = http.client.HTTPConnection(LOOPBACK, port, timeout=WAIT_SECONDS)
    try:
        connection.request("GET", "/metrics")
        response = connection.getresponse()
        text = response.read().decode()
    finally:
        connection.close()
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        match = re.fullmatch(r'([a-z_]+)(?:\{(.*)\})? (\S+)', line)
        assert match, line
        labels = frozenset(re.findall(r'([a-z_]+)="([^"]*)"', match.group(2) or ""))
        samples[(match.group(1), labels)] = float(match.group(3))
    return samples


def sample(samples, name, **labels):
    return samples.get((name, frozenset(labels.items())), 0.0)


class Metrics(ServiceTestCase):
    def test_the_metrics_follow_requests_validations_the_cache_and_upstream_failures(self):
        backend = self.session_backend()
        backend.set("tok", json_answer(session_document("p1")))
        upstream = self.upstream()
        internal = free_port()
        service = self.vantrel(*backend.flags, *upstream.flags, "--enable-label-apis",
                               f"--internal-listen-address={LOOPBACK}:{internal}")
        up = query_target(params=[("query", "up")])
        self.assertEqual(service.get(up, token="tok").status, 200)        # miss, validated
        self.assertEqual(service.get(up, token="tok").status, 200)        # hit
        self.assertEqual(service.get(up, token="nobody").status, 401)     # refused by the peer
        self.assertEqual(service.get(query_target(params=[("query", "up(")]),
                                     token="tok").status, 400)
        # Refused too: a match[] that is no series selector, an exemplar query that does not parse.
        self.assertEqual(service.get(query_target("/api/v1/series", [("match[]", "sum(up)")]),
                                     token="tok").status, 400)
        self.assertEqual(service.get(query_target("/api/v1/query_exemplars", [("query", "up(")]),
                                     token="tok").status, 400)
        upstream.answer = Answer(status=503, body=b'{"status":"error"}')
        self.assertEqual(service.get(up, token="tok").status, 503)
        upstream.stop()
        self.assertEqual(service.get(up, token="tok").status, 500)

        after = scrape(internal)
        route = {"handler": "/api/v1/query", "method": "get"}
        for code, count in (("200", 2), ("401", 1), ("400", 1), ("503", 1), ("500", 1)):
            self.assertEqual(sample(after, "vantrel_http_requests_total", code=code, **route), count,
                             code)
        self.assertEqual(sample(after, "vantrel_http_request_duration_seconds_count", **route), 6)
        self.assertEqual(sample(after, "vantrel_http_requests_in_flight"), 0)
        self.assertEqual(sample(after, "vantrel_validations_total", backend="session",
                                outcome="ok"), 1)
        self.assertEqual(sample(after, "vantrel_validations_total", backend="session",
                                outcome="refused"), 1)
        self.assertEqual(sample(after, "vantrel_validation_duration_seconds_count",
                                backend="session"), 2)
        self.assertEqual(sample(after, "vantrel_token_cache_lookups_total", result="miss"), 2)
        self.assertEqual(sample(after, "vantrel_token_cache_lookups_total", result="hit"), 6)
        self.assertEqual(sample(after, "vantrel_token_cache_entries"), 1)
        self.assertEqual(sample(after, "vantrel_upstream_requests_total", outcome="relayed",
                                status_class="2xx"), 2)
        self.assertEqual(sample(after, "vantrel_upstream_requests_total", outcome="relayed",
                                status_class="5xx"), 1)
        self.assertEqual(sample(after, "vantrel_upstream_requests_total", outcome="failed",
                                status_class="none"), 1)
        self.assertEqual(sample(after, "vantrel_upstream_request_duration_seconds_count"), 4)
        self.assertEqual(sample(after, "vantrel_promql_refused_total"), 3)
        version = re.search(r"version=(\S+)", service.startup_line).group(1)
        revision = re.search(r"revision=(\S+)", service.startup_line).group(1)
        self.assertEqual(sample(after, "vantrel_build_info", version=version, revision=revision), 1)
        # CPU time counts in ticks of 10 ms: a short run may have none yet.
        self.assertIn(("process_cpu_seconds_total", frozenset()), after)
        for name in ("process_resident_memory_bytes", "process_open_fds", "process_max_fds",
                     "process_start_time_seconds"):
            self.assertGreater(sample(after, name), 0, name)
        self.assertLessEqual(sample(after, "process_open_fds"), sample(after, "process_max_fds"))
        # No label carries what a caller sent: the tokens, the project, the expression.
        labels = {value for (_, pairs) in after for (_, value) in pairs}
        for chosen in ("tok", "nobody", "p1", "up", "up("):
            self.assertNotIn(chosen, labels)


if __name__ == "__main__":
    unittest.main()
