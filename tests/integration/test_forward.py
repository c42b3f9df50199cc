"""Confinement and forwarding through the service binary: what the stand-in
Prometheus receives, what the caller gets back, and what is logged."""

import json
import os
import re
import socket
import struct
import threading
import unittest

from standins import (EMPTY_VECTOR, WAIT_SECONDS, Answer, ServiceTestCase, encode_value,
                      query_target, read_response, session_document)

# Tokens the session back-end knows, by the project id they give. The
# administrator asks with all_projects=1 and so gets the empty project id.
TOKENS = {"p1": "tok-p1", "": "tok-admin", 'a"b': "tok-quote"}
CONFINED_UP = 'up{project_id="p1"}'
UPSTREAM_HEADERS_GET = {"host", "user-agent", "accept-encoding"}

# (expression received, project id, expression the upstream receives)
WORKED_EXAMPLES = [
    ("up", "p1", 'up{project_id="p1"}'),
    ("up", "", "up"),
    ("sum by(job)(rate(x[5m]))", "p1", 'sum by(job) (rate(x{project_id="p1"}[5m]))'),
    ("sum(x) by (job)", "p1", 'sum by(job) (x{project_id="p1"})'),
    ("SUM WITHOUT(instance) (x)", "p1", 'sum without(instance) (x{project_id="p1"})'),
    ("sum by() (x)", "p1", 'sum(x{project_id="p1"})'),
    ("sum without() (x)", "p1", 'sum without() (x{project_id="p1"})'),
    ("(up)", "p1", '(up{project_id="p1"})'),
    ('a{project_id!="x"}', "p1", 'a{project_id="p1"}'),
    ('a{project_id=~".+"}', "p1", 'a{project_id="p1"}'),
    ('a{project_id!="p1"}', "p1", 'a{project_id="p1"}'),
    ('a{job="j",project_id="p2"}', "p1", 'a{job="j",project_id="p1"}'),
    ('a{project_id="p1"}', "p1", 'a{project_id="p1"}'),
    ('a{project_id="p2",project_id="p1"}', "p1", 'a{project_id="p1",project_id="p1"}'),
    ('a{project_id="x",job="j"}', "", 'a{job="j"}'),
    ('a{project_id="x",project_id="y"}', "", 'a{project_id="y"}'),
    ('a{zone="z",app="x"}', "p1", 'a{zone="z",app="x",project_id="p1"}'),
    ('x{job=~"a.*"}', "p1", 'x{job=~"a.*",project_id="p1"}'),
    ('{__name__="up"}', "p1", '{__name__="up",project_id="p1"}'),
    ("topk(3, x)", "p1", 'topk(3, x{project_id="p1"})'),
    ("quantile(scalar(q), x)", "p1", 'quantile(scalar(q{project_id="p1"}), x{project_id="p1"})'),
    ("count_values('version', build_info)", "p1",
     'count_values("version", build_info{project_id="p1"})'),
    ("x[5m:]", "p1", 'x{project_id="p1"}[5m:]'),
    ("max_over_time(rate(x[1m])[10m:1m] offset 5m)", "p1",
     'max_over_time(rate(x{project_id="p1"}[1m])[10m:1m] offset 5m)'),
    ("a > bool on(job) group_left(inst) b", "p1",
     'a{project_id="p1"} > bool on(job) group_left(inst) b{project_id="p1"}'),
    ("a * on(job) group_left b", "p1",
     'a{project_id="p1"} * on(job) group_left() b{project_id="p1"}'),
    ("a * ignoring() group_right b", "p1",
     'a{project_id="p1"} * ignoring() group_right() b{project_id="p1"}'),
    ("a + ignoring() b", "p1", 'a{project_id="p1"} + b{project_id="p1"}'),
    ("a + on() b", "p1", 'a{project_id="p1"} + on() b{project_id="p1"}'),
    ("x offset 120m", "p1", 'x{project_id="p1"} offset 2h'),
    ("x[7d] offset 1h", "p1", 'x{project_id="p1"}[1w] offset 1h'),
    ("-x", "p1", '-x{project_id="p1"}'),
    ("x * -2 + 0x10", "p1", 'x{project_id="p1"} * -2 + 16'),
    ("x > 1000000", "p1", 'x{project_id="p1"} > 1e+06'),
    ("label_replace(up, 'dst', \"$1\", \"src\", \"(.*)\")", "p1",
     'label_replace(up{project_id="p1"}, "dst", "$1", "src", "(.*)")'),
    ("vector(1) + time()", "p1", "vector(1) + time()"),
    ("up # a comment", "p1", 'up{project_id="p1"}'),
    ("up", 'a"b', 'up{project_id="a\\"b"}'),
    # A selector left without any matcher selects every series.
    ('{project_id="x"}', "", '{__name__=~".+"}'),
    ('{project_id="x"}[5m]', "", '{__name__=~".+"}[5m]'),
    ('rate({project_id="x"}[5m])', "", 'rate({__name__=~".+"}[5m])'),
    # The parameter of an aggregation is confined like its argument.
    ("topk(scalar(x), y)", "p1", 'topk(scalar(x{project_id="p1"}), y{project_id="p1"})'),
    ('label_replace(up, "project_id", "p2", "", "")', "p1",
     'label_replace(up{project_id="p1"}, "project_id", "p2", "", "")'),
    ("sum by(project_id) (up)", "p1", 'sum by(project_id) (up{project_id="p1"})'),
    ('a{Project_ID="p2"}', "p1", 'a{Project_ID="p2",project_id="p1"}'),
]


def multipart(fields, boundary="vantrelboundary"):
    parts = []
    for name, value in fields:
        parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n'
                     f"{value}\r\n")
    body = "".join(parts) + f"--{boundary}--\r\n"
    return body.encode(), f"multipart/form-data; boundary={boundary}"


class ForwardTestCase(ServiceTestCase):
    log_level = "info"

    def setUp(self):
        self.backend = self.session_backend()
        self.backend.set(TOKENS["p1"], session_document("p1"))
        self.backend.set(TOKENS[""], session_document("p0", roles=["admin"]))
        self.backend.set(TOKENS['a"b'], session_document('a"b'))
        self.upstream = self.upstream()

    def start(self, *flags, prometheus=None, env=None):
        prometheus_flags = self.upstream.flags if prometheus is None else [
            f"--prometheus-address={prometheus}"]
        self.service = self.vantrel(*self.backend.flags, *prometheus_flags,
                                    f"--log-level={self.log_level}", *flags, env=env)
        return self.service

    def ask(self, params, project="p1", path="/api/v1/query", headers=()):
        params = list(params)
        if project == "":
            params.append(("all_projects", "1"))
        return self.service.get(query_target(path, params), token=TOKENS[project], headers=headers)

    def warm(self, project="p1"):
        """Validates a credential without reaching the upstream (the empty
        expression is refused after authentication), so that later requests
        log nothing for it."""
        self.assertEqual(self.ask([("query", "")], project).status, 400)

    def only_request(self):
        requests = self.upstream.requests
        self.assertEqual(len(requests), 1, requests)
        return requests[0]


class Confinement(ForwardTestCase):
    def test_worked_examples(self):
        self.start()
        for expression, project, expected in WORKED_EXAMPLES:
            with self.subTest(expression=expression, project=project):
                self.upstream.clear()
                response = self.ask([("query", expression)], project)
                self.assertEqual(response.status, 200, response)
                self.assertEqual(response.body, EMPTY_VECTOR)
                self.assertEqual(self.only_request().param_values("query"), [expected])

    def test_worked_examples_by_post_body(self):
        self.start()
        for expression, project, expected in WORKED_EXAMPLES:
            with self.subTest(expression=expression, project=project):
                self.upstream.clear()
                form = [("query", expression)] + ([("all_projects", "1")] if project == "" else [])
                response = self.service.post_form("/api/v1/query", form, token=TOKENS[project])
                self.assertEqual(response.status, 200, response)
                request = self.only_request()
                self.assertEqual(request.method, "POST")
                self.assertEqual(request.params(), [("query", expected)])

    def test_invalid_expressions_give_400_bad_data_without_upstream_request_or_log_line(self):
        self.start()
        self.warm()
        cases = [([], "1:1: parse error: no expression found in input"),
                 ([("query", "")], "1:1: parse error: no expression found in input"),
                 ([("query", "up{")], "1:4: parse error: unexpected end of input inside braces"),
                 ([("query", "sum(")], "1:5: parse error: unclosed left parenthesis"),
                 ([("query", "1 +")], None), ([("query", "up[5m")], None),
                 ([("query", "nosuchfunction(up)")],
                  '1:1: parse error: unknown function with name "nosuchfunction"'),
                 ([("query", "rate(up)")], None), ([("query", "up{project_id=\"x\"")], None),
                 ([("query", "x offset +5m")],
                  "1:10: parse error: unexpected <op:+> in offset, expected duration"),
                 ([("time", "1")], None), ([("Query", "up")], None)]
        for path, prefix in (("/api/v1/query", 'invalid parameter "query": '),
                             ("/api/v1/query_range", "")):
            for params, message in cases:
                with self.subTest(params=params, path=path):
                    response = self.ask(params, path=path)
                    self.assertEqual(response.status, 400, response)
                    self.assertEqual(response.header("Content-Type"), "application/json")
                    body = json.loads(response.body)
                    self.assertEqual(list(body), ["status", "errorType", "error"])
                    self.assertEqual(body["status"], "error")
                    self.assertEqual(body["errorType"], "bad_data")
                    self.assertRegex(body["error"], "^" + re.escape(prefix) + r"\d+:\d+: parse error: ")
                    if message is not None:
                        self.assertEqual(body["error"], prefix + message)
        # Escaped as Prometheus's encoder escapes, "<" and ">" included.
        response = self.ask([("query", "x offset +5m")])
        self.assertIn(b"\\u003cop:+\\u003e", response.body)
        self.assertEqual(self.upstream.requests, [])
        log = self.service.stop_and_log()
        self.assertEqual([line.level for line in log], ["info"], "only the warm-up validation")

    def test_empty_project_selector_without_matchers_stays_valid_upstream(self):
        self.start()
        self.assertEqual(self.ask([("query", '{project_id="x"}')], "").status, 200)
        self.assertEqual(self.only_request().raw_query,
                         "query=" + encode_value('{__name__=~".+"}'))


class Parameters(ForwardTestCase):
    def setUp(self):
        super().setUp()
        self.start()

    def test_query_range_parameters_sorted_and_escaped(self):
        response = self.ask([("query", "up"), ("start", "1"), ("end", "2"), ("step", "15")],
                            path="/api/v1/query_range")
        self.assertEqual(response.status, 200)
        request = self.only_request()
        self.assertEqual(request.request_line,
                         "GET /api/v1/query_range?end=2&query=up%7Bproject_id%3D%22p1%22%7D"
                         "&start=1&step=15 HTTP/1.1")

    def test_raw_query_strings(self):
        confined = "query=up%7Bproject_id%3D%22p1%22%7D"
        # (query string the caller sends, query string the upstream receives)
        cases = [
            ("query=up", confined),
            ("query=up&query=down", confined),
            ("query=down&query=up", "query=down%7Bproject_id%3D%22p1%22%7D"),
            ("query=up&a=1;b=2&c=3", f"c=3&{confined}"),
            ("query=up&d=%zz&e=%41", f"e=A&{confined}"),
            ("query=up&&flag&=v", f"=v&flag=&{confined}"),
            ("query=up&x=a+b", f"{confined}&x=a+b"),
            ("query=up&x=a%2Bb~%7E", f"{confined}&x=a%2Bb~~"),
            ("query=up&x=%C3%A9%2F%26%3D%3F%23", f"{confined}&x=%C3%A9%2F%26%3D%3F%23"),
            ("query=up&time=2024-01-01T00:00:00.5Z", f"{confined}&time=2024-01-01T00%3A00%3A00.5Z"),
            ("query=up&x=2&x=1&x=3", f"{confined}&x=2&x=1&x=3"),
            ("query=up&b=1&B=2&_=3&a=4&A=5", f"A=5&B=2&_=3&a=4&b=1&{confined}"),
            ("query=up&all_projects=1", confined),
            ("all_projects=true&query=up&all_projects=0", confined),
            ("query=up&timeout=5s&dedup=true", f"dedup=true&{confined}&timeout=5s"),
            ("x=%00&query=up", f"{confined}&x=%00"),
            ("query=up&x=%2", confined),
            ("%41=1&query=up&a%zz=2", f"A=1&{confined}"),
            ("query=%75%70", confined),
            ("query=up+%2B+1", "query=up%7Bproject_id%3D%22p1%22%7D+%2B+1"),
        ]
        for caller, expected in cases:
            with self.subTest(caller=caller):
                self.upstream.clear()
                response = self.service.get("/api/v1/query?" + caller, token=TOKENS["p1"])
                self.assertEqual(response.status, 200, response)
                self.assertEqual(self.only_request().raw_query, expected)

    def test_upstream_path_is_the_decoded_route(self):
        for target, path in (("/api/v1/query%5Frange", "/api/v1/query_range"),
                             ("/api/v1/%71uery", "/api/v1/query")):
            with self.subTest(target=target):
                self.upstream.clear()
                response = self.service.get(target + "?query=up", token=TOKENS["p1"])
                self.assertEqual(response.status, 200, response)
                self.assertEqual(self.only_request().path, path)

    def test_admin_all_projects_is_not_forwarded(self):
        for project in ("", "p1"):
            with self.subTest(project=project):
                self.upstream.clear()
                self.service.get(query_target(params=[("query", "up"), ("all_projects", "1")]),
                                 token=TOKENS[project])
                self.assertNotIn("all_projects", self.only_request().raw_query)

    def test_stats_reach_upstream_only_for_all_projects(self):
        # Prometheus's "stats" carry its timings over every project's index:
        # a tenant's never reach it, from the URL, a body or a multipart form.
        for project, kept in (("p1", False), ("", True)):
            for method in ("GET", "POST", "multipart"):
                with self.subTest(project=project, method=method):
                    self.upstream.clear()
                    fields = [("query", "up"), ("stats", "all"), ("STATS", "1"), ("time", "5")]
                    if project == "":
                        fields.append(("all_projects", "1"))
                    if method == "GET":
                        self.service.get(query_target(params=fields), token=TOKENS[project])
                    elif method == "POST":
                        self.service.post_form("/api/v1/query", fields, token=TOKENS[project])
                    else:
                        body, content_type = multipart(fields)
                        self.service.request("POST", "/api/v1/query",
                                             [("X-Auth-Token", TOKENS[project]),
                                              ("Content-Type", content_type)], body=body)
                    request = self.only_request()
                    self.assertEqual(request.param_values("stats"), ["all"] if kept else [])
                    self.assertEqual(request.param_values("STATS"), ["1"])
                    self.assertEqual(request.param_values("time"), ["5"])

    def test_no_caller_credential_or_header_reaches_upstream(self):
        secret_headers = [("Cookie", "session=secretcookie; other=secretother"),
                          ("X-Session-Id", "1"), ("Authorization", "Bearer secretbearer"),
                          ("X-Custom", "secretcustom"), ("User-Agent", "secretagent"),
                          ("Accept-Encoding", "secretencoding"), ("X-Forwarded-For", "10.0.0.1")]
        for method in ("GET", "POST"):
            with self.subTest(method=method):
                self.upstream.clear()
                target = query_target(params=[("query", "up")])
                headers = [("X-Auth-Token", TOKENS["p1"])] + secret_headers
                body = b"" if method == "POST" else None
                response = self.service.request(method, target, headers, body=body)
                self.assertEqual(response.status, 200, response)
                request = self.only_request()
                allowed = UPSTREAM_HEADERS_GET | (
                    {"content-length", "content-type"} if method == "POST" else set())
                self.assertLessEqual(set(request.header_names()), allowed, request)
                if method == "POST":
                    self.assertEqual(request.header_values("Content-Length"),
                                     [str(len(request.body))])
                self.assertEqual(request.header_values("Host"), [self.upstream.address])
                self.assertEqual(request.version, "HTTP/1.1")
                everything = repr(request.headers) + request.request_line + repr(request.body)
                for secret in (TOKENS["p1"], "secret", "10.0.0.1"):
                    self.assertNotIn(secret, everything)


class PostBodies(ForwardTestCase):
    def setUp(self):
        super().setUp()
        self.start()

    def test_url_encoded_fields_are_forwarded_with_rewritten_query(self):
        # (URL query string, body, upstream query string)
        confined = "query=up%7Bproject_id%3D%22p1%22%7D"
        cases = [
            ("", "query=up&start=1&end=2&step=15", f"end=2&{confined}&start=1&step=15"),
            ("query=down", "query=up", confined),
            ("x=2", "query=up&x=1", f"{confined}&x=1&x=2"),
            ("start=9", "query=up&start=1", f"{confined}&start=1&start=9"),
            ("query=up", "", confined),
            ("", "query=up&all_projects=1", confined),
            ("", "query=up&a=1;b=2&c=%41", f"c=A&{confined}"),
        ]
        for url_query, body, expected in cases:
            with self.subTest(url_query=url_query, body=body):
                self.upstream.clear()
                target = "/api/v1/query_range" + (f"?{url_query}" if url_query else "")
                response = self.service.post_form(target, body, token=TOKENS["p1"])
                self.assertEqual(response.status, 200, response)
                request = self.only_request()
                # A POST goes on as a POST with its parameters in its body
                # only: nothing in the URL, so Prometheus reads one source,
                # and an expression of any size fits.
                self.assertEqual(request.request_line, "POST /api/v1/query_range HTTP/1.1")
                self.assertEqual(request.body, expected.encode())
                self.assertEqual(request.header_values("Content-Length"), [str(len(expected))])
                self.assertEqual(request.header_values("Content-Type"),
                                 ["application/x-www-form-urlencoded"])
                self.assertLessEqual(set(request.header_names()),
                                     UPSTREAM_HEADERS_GET | {"content-length", "content-type"},
                                     request)

    def test_media_type_of_the_body(self):
        # (Content-Type, whether the body's fields count)
        cases = [
            ("application/x-www-form-urlencoded", True),
            ("application/x-www-form-urlencoded; charset=UTF-8", True),
            ("APPLICATION/X-WWW-FORM-URLENCODED", True),
            ("text/plain", False),
            ("application/json", False),
        ]
        for content_type, counts in cases:
            with self.subTest(content_type=content_type):
                self.upstream.clear()
                response = self.service.post_form("/api/v1/query?query=down", "query=up&x=1",
                                                  token=TOKENS["p1"], content_type=content_type)
                self.assertEqual(response.status, 200, response)
                expected = ("query=up%7Bproject_id%3D%22p1%22%7D&x=1" if counts
                            else "query=down%7Bproject_id%3D%22p1%22%7D")
                self.assertEqual(self.only_request().raw_query, expected)

    def test_body_without_content_type_is_not_read(self):
        response = self.service.request("POST", "/api/v1/query?query=down",
                                        [("X-Auth-Token", TOKENS["p1"])], body="query=up&x=1")
        self.assertEqual(response.status, 200, response)
        self.assertEqual(self.only_request().raw_query, "query=down%7Bproject_id%3D%22p1%22%7D")

    def test_chunked_body(self):
        body = b"query=up&start=1"
        chunked = b"".join(b"%x\r\n%s\r\n" % (len(part), part) for part in (body[:5], body[5:]))
        with self.service.connect() as sock:
            sock.sendall(b"POST /api/v1/query HTTP/1.1\r\nHost: x\r\n"
                         b"X-Auth-Token: " + TOKENS["p1"].encode() + b"\r\n"
                         b"Content-Type: application/x-www-form-urlencoded\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\n" + chunked + b"0\r\n\r\n")
            response = read_response(sock.makefile("rb"))
        self.assertEqual(response.status, 200, response)
        self.assertEqual(self.only_request().raw_query,
                         "query=up%7Bproject_id%3D%22p1%22%7D&start=1")

    def test_url_encoded_body_over_10_mib_gives_no_fields(self):
        # (body size, query string the upstream receives); the padding is one
        # piece holding ";", which the query-string rule skips.
        filler = "&pad;"
        cases = [(10 * 1024 * 1024, "query=up%7Bproject_id%3D%22p1%22%7D&x=1"),
                 (10 * 1024 * 1024 + 1, "query=down%7Bproject_id%3D%22p1%22%7D")]
        for size, expected in cases:
            with self.subTest(size=size):
                self.upstream.clear()
                head = "query=up&x=1" + filler
                body = head + "a" * (size - len(head))
                self.assertEqual(len(body), size)
                response = self.service.post_form("/api/v1/query?query=down", body,
                                                  token=TOKENS["p1"])
                self.assertEqual(response.status, 200, response)
                self.assertEqual(self.only_request().raw_query, expected)

    def test_multipart_fields_come_after_the_url(self):
        # (URL query string, multipart fields, upstream query string)
        cases = [
            ("query=up", [("query", "down")], "query=up%7Bproject_id%3D%22p1%22%7D"),
            ("", [("query", "down"), ("x", "1")], "query=down%7Bproject_id%3D%22p1%22%7D&x=1"),
            # Every field travels on, after the URL's under the same name.
            ("step=9", [("query", "up"), ("start", "1"), ("step", "15")],
             "query=up%7Bproject_id%3D%22p1%22%7D&start=1&step=9&step=15"),
        ]
        for url_query, fields, expected in cases:
            with self.subTest(url_query=url_query, fields=fields):
                self.upstream.clear()
                body, content_type = multipart(fields)
                target = "/api/v1/query" + (f"?{url_query}" if url_query else "")
                response = self.service.request(
                    "POST", target, [("X-Auth-Token", TOKENS["p1"]),
                                     ("Content-Type", content_type)], body=body)
                self.assertEqual(response.status, 200, response)
                self.assertEqual(self.only_request().raw_query, expected)


class Answers(ForwardTestCase):
    def test_status_and_body_are_relayed_as_json(self):
        self.start()
        self.warm()
        cases = [
            (200, b'{"status":"success","data":{"resultType":"scalar","result":[1,"2"]}}'),
            (400, b'{"status":"error","errorType":"bad_data","error":"invalid parameter"}'),
            (422, b'{"status":"error","errorType":"execution","error":"too many samples"}'),
            (503, b'{"status":"error","errorType":"unavailable","error":"shutting down"}'),
            (404, b"404 page not found\n"),
            (200, b""),
        ]
        for status, body in cases:
            with self.subTest(status=status, body=body):
                self.upstream.answer = Answer(status=status, body=body,
                                              content_type="text/plain; charset=utf-8")
                response = self.ask([("query", "up")])
                self.assertEqual(response.status, status)
                self.assertEqual(response.body, body)
                self.assertEqual(response.header_values("Content-Type"), ["application/json"])
        self.assertEqual(len(self.service.stop_and_log()), 1, "only the warm-up validation")

    def test_large_and_compressed_bodies_arrive_unchanged(self):
        self.start()
        large = os.urandom(3 * 1024 * 1024)
        held = os.urandom(300 * 1024)  # read whole into a pipe, then relayed
        for answer in (Answer(body=large), Answer(body=large, gzip_if_offered=True),
                       Answer(body=EMPTY_VECTOR * 1000, gzip_if_offered=True), Answer(body=held),
                       Answer(body=held, gzip_if_offered=True), Answer(body=held, chunked=len(held)),
                       Answer(body=held, chunked=100000)):
            with self.subTest(gzip=answer.gzip_if_offered, size=len(answer.body),
                              chunked=answer.chunked):
                self.upstream.answer = answer
                response = self.ask([("query", "up")])
                self.assertEqual(response.status, 200)
                self.assertEqual(response.body, answer.body)

    def test_chunked_answer_is_relayed_whole(self):
        self.start()
        body = b'{"status":"success","data":' + b"[1,2,3]," * 5000 + b"0}"
        self.upstream.answer = Answer(body=body, chunked=777)
        response = self.ask([("query", "up")])
        self.assertEqual(response.status, 200)
        self.assertEqual(response.body, body)

    def test_broken_answers_give_500_and_one_error_line(self):
        cases = [
            ("dropped", Answer(drop=True)),
            ("bad gzip", Answer(body=b"not gzip at all", headers=[("Content-Encoding", "gzip")])),
            ("cut short", Answer(body=b"0123456789", stall_after=5, drop=True)),
            # Past the head by more than a pipe is worth, within the first MiB.
            ("cut short, long", Answer(body=b"x" * 300000, stall_after=200000, drop=True)),
            ("cut short, long chunk", Answer(body=b"493e0\r\n" + b"x" * 300000 + b"\r\n0\r\n\r\n",
                                             chunked=0, stall_after=200000, drop=True)),
            # A field over the HTTP parser's own cap must fail this request only.
            ("oversized field", Answer(body=EMPTY_VECTOR, headers=[("X-Big", "x" * 100000)])),
        ]
        for name, answer in cases:
            with self.subTest(case=name):
                self.upstream.answer = answer
                service = self.start()
                self.warm()
                response = self.ask([("query", "up")])
                self.assertEqual(response.status, 500, response)
                self.assertEqual(response.body, b"")
                log = [line for line in service.stop_and_log() if line.level != "info"]
                self.assertEqual([(line.level, line.keys[3:]) for line in log],
                                 [("error", ["err"])], log)

    def test_statuses_that_cannot_carry_the_body_give_502_and_one_error_line(self):
        for status in (101, 204, 205, 304, 999):
            with self.subTest(status=status):
                self.upstream.answer = Answer(status=status, body=b'{"status":"success"}')
                service = self.start()
                self.warm()
                response = self.ask([("query", "up")])
                self.assertEqual(response.status, 502, response)
                self.assertEqual(response.body, b"")
                log = [line for line in service.stop_and_log() if line.level != "info"]
                self.assertEqual([(line.level, line.keys[3:]) for line in log],
                                 [("error", ["err"])], log)
                self.assertIn(f"status {status}", log[0].err)

    def test_upstream_redirects(self):
        # (status of the redirect, method the target receives after a POST)
        cases = [(301, "GET"), (302, "GET"), (303, "GET"), (307, "POST"), (308, "POST")]

        def respond(request):
            if request.path.startswith("/api/v1/"):
                status = int(request.param_values("step")[0])
                return Answer(status=status, headers=[("Location", "/moved?moved=1")])
            return Answer(body=b'{"moved":true}')

        redirecting = self.standin(respond)
        self.start(prometheus=redirecting.address)
        for status, method in cases:
            with self.subTest(status=status):
                redirecting.clear()
                response = self.service.post_form("/api/v1/query",
                                                  f"query=up&step={status}", token=TOKENS["p1"])
                self.assertEqual(response.status, 200, response)
                self.assertEqual(response.body, b'{"moved":true}')
                first, second = redirecting.requests
                self.assertEqual(first.method, "POST")
                self.assertEqual((second.method, second.target), (method, "/moved?moved=1"))
                # A POST goes on with its body; one made a GET leaves it behind.
                self.assertEqual(second.body, first.body if method == "POST" else b"")
                self.assertEqual(second.param_values("step"), [str(status)] if method == "POST"
                                 else [])

    def test_endless_upstream_redirects_give_500(self):
        looping = self.standin(lambda request: Answer(status=302,
                                                      headers=[("Location", request.target)]))
        self.start(prometheus=looping.address)
        response = self.ask([("query", "up")])
        self.assertEqual(response.status, 500)
        self.assertEqual(response.body, b"")
        self.assertEqual(len(looping.requests), 10, "the first request and 9 redirects")
        log = [line for line in self.service.stop_and_log() if line.level != "info"]
        self.assertEqual([(line.level, line.keys[3:]) for line in log], [("error", ["err"])])


class LargeAnswers(ForwardTestCase):
    """Past its first MiB, an answer is relayed as it arrives."""

    BODY = bytes(range(256)) * (5 * 4096)  # 5 MiB

    def request(self, version):
        return (b"GET /api/v1/query?query=up " + version + b"\r\nHost: x\r\nX-Auth-Token: " +
                TOKENS["p1"].encode() + b"\r\n\r\n")

    def read_past(self, sock, size):
        """Asks on `sock` and reads at least `size` bytes of a 200 answer."""
        sock.sendall(self.request(b"HTTP/1.1"))
        received = sock.recv(1 << 16)
        self.assertTrue(received.startswith(b"HTTP/1.1 200 "), received[:40])
        while len(received) < size:
            part = sock.recv(1 << 20)
            self.assertTrue(part, "the answer ended early")
            received += part

    def read_to_the_end(self):
        """Asks once and reads until the service ends the connection: a 200
        answer's head and what came of its body."""
        with self.service.connect() as sock:
            sock.sendall(self.request(b"HTTP/1.1"))
            received = b""
            while part := sock.recv(1 << 16):
                received += part
        head, _, body = received.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head)
        return head, body

    def assert_two_answers(self, body):
        """Two requests on one connection, each answered with `body`."""
        with self.service.connect() as sock:
            sock.sendall(self.request(b"HTTP/1.1") * 2)
            stream = sock.makefile("rb")
            for _ in range(2):
                response = read_response(stream)
                self.assertEqual(response.status, 200)
                self.assertTrue(response.body == body, (len(response.body), response.body[:40]))

    def test_relayed_whole_in_a_framing_the_caller_reads(self):
        self.start()
        self.warm()
        cases = [
            # (answer, caller's version, framing header the caller gets)
            (Answer(body=self.BODY), b"HTTP/1.1", ("Content-Length", str(len(self.BODY)))),
            (Answer(body=self.BODY, chunked=50000), b"HTTP/1.1", ("Transfer-Encoding", "chunked")),
            (Answer(body=self.BODY, chunked=50000), b"HTTP/1.0", None),
        ]
        for answer, version, framing in cases:
            with self.subTest(chunked=answer.chunked, version=version):
                self.upstream.answer = answer
                with self.service.connect() as sock:
                    # A second request waits on the connection behind the first.
                    sock.sendall(self.request(version) * (2 if version == b"HTTP/1.1" else 1))
                    stream = sock.makefile("rb")
                    response = read_response(stream)
                    self.assertEqual(response.status, 200)
                    self.assertTrue(response.body == self.BODY, len(response.body))
                    if framing is None:
                        self.assertIsNone(response.header("Content-Length"))
                        self.assertEqual(stream.read(), b"")
                        continue
                    self.assertEqual(response.header(framing[0]), framing[1])
                    self.assertTrue(read_response(stream).body == self.BODY)
        log = [line for line in self.service.stop_and_log() if line.level == "error"]
        self.assertEqual(log, [])

    def test_a_cut_past_the_first_mib_ends_the_callers_connection_with_one_error_line(self):
        cut = 3 << 20
        self.upstream.answer = Answer(body=self.BODY, stall_after=cut, drop=True)
        service = self.start()
        self.warm()
        head, body = self.read_to_the_end()
        self.assertIn(b"Content-Length: %d" % len(self.BODY), head)
        self.assertEqual(len(body), cut, "the caller gets what arrived, then the end")
        log = [line for line in service.stop_and_log() if line.level != "info"]
        self.assertEqual([(line.level, line.keys[3:]) for line in log], [("error", ["err"])], log)
        self.assertIn("reading the answer", log[0].err)

    def test_bytes_behind_an_answer_never_reach_a_caller(self):
        smuggled = b"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nsmuggled"
        self.start()
        self.warm()
        for body in (self.BODY, b'{"status":"success"}'):
            with self.subTest(size=len(body)):
                self.upstream.answer = Answer(body=body, trailing=smuggled)
                self.assert_two_answers(body)
        self.assertEqual([line for line in self.service.stop_and_log() if line.level == "error"], [])

    def test_a_caller_leaving_midway_ends_the_relay(self):
        self.upstream.answer = Answer(body=self.BODY * 4)
        self.start()
        self.warm()
        with self.service.connect() as sock:
            # Past the first MiB, then gone with a reset.
            self.read_past(sock, 3 << 20)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        # The service goes on serving.
        self.upstream.answer = Answer(body=b'{"status":"success"}')
        self.assertEqual(self.ask([("query", "up")]).status, 200)
        # A write to the caller that fails is no upstream failure; a relay
        # that was waiting for the upstream when the caller left has its
        # exchange canceled, which the error line says.
        errors = [line.err for line in self.service.stop_and_log() if line.level == "error"]
        self.assertLessEqual(len(errors), 1, errors)
        for err in errors:
            self.assertIn("context canceled", err)

    def test_broken_chunked_framing_past_the_first_mib_ends_the_callers_connection(self):
        size = 5 << 20
        chunk = b"%x\r\n" % size + self.BODY
        cases = [
            # (what the upstream sends, chunk framing the test wrote, then the connection ends)
            ("cut inside a chunk", chunk[:3 << 20]),
            ("not a chunk size", chunk + b"\r\nzz\r\n"),
            ("no CRLF after the data", chunk + b"xx0\r\n\r\n"),
            ("endless extension", chunk + b"\r\n1;" + b"e" * 10000),
            ("endless trailers", chunk + b"\r\n0\r\n" + b"X-T: 1\r\n" * 2000),
        ]
        service = self.start()
        self.warm()
        for name, framed in cases:
            with self.subTest(name):
                self.upstream.answer = Answer(body=framed, chunked=0, drop=True,
                                              stall_after=len(framed))
                head, body = self.read_to_the_end()
                self.assertIn(b"Transfer-Encoding: chunked", head)
                self.assertFalse(body.endswith(b"0\r\n\r\n"), "no last chunk: the answer is cut")
        log = [line for line in service.stop_and_log() if line.level != "info"]
        self.assertEqual(len(log), len(cases), log)
        for line in log:
            self.assertIn("reading the answer", line.err)

    def test_chunked_answers_with_trailers_and_extensions_arrive_whole(self):
        first = self.BODY[:3 << 20]
        second = self.BODY[3 << 20:]
        framed = (b"%x;name=value\r\n" % len(first) + first + b"\r\n" + b"%x\r\n" % len(second) +
                  second + b"\r\n" + b"5\r\ntail.\r\n0;last\r\nX-Trailer: 1\r\n\r\n")
        self.start()
        self.warm()
        self.upstream.answer = Answer(body=framed, chunked=0)
        self.assert_two_answers(self.BODY + b"tail.")
        self.assertEqual([line for line in self.service.stop_and_log() if line.level == "error"], [])

    def test_a_caller_leaving_while_the_rest_stalls_abandons_the_upstream_exchange(self):
        self.upstream.answer = Answer(body=self.BODY, stall_after=2 << 20)
        self.start()
        self.warm()
        with self.service.connect() as sock:
            # Past the first MiB: the rest is then on its way from socket to socket.
            self.read_past(sock, 3 << 19)
        self.assertEqual(len(self.upstream.wait_hang_ups(1)), 1,
                         "the upstream sees its connection closed")


class Failures(ForwardTestCase):
    def test_prometheus_down_gives_500_and_one_error_line(self):
        self.upstream.stop()
        self.start()
        self.warm()
        response = self.ask([("query", "up")])
        self.assertEqual(response.status, 500)
        self.assertEqual(response.body, b"")
        self.assertEqual(response.header("Content-Type"), "application/json")
        log = [line for line in self.service.stop_and_log() if line.level != "info"]
        self.assertEqual([(line.level, line.keys[3:]) for line in log], [("error", ["err"])], log)
        self.assertIn(self.upstream.address, log[0].err)

    def test_caller_hanging_up_abandons_the_upstream_exchange(self):
        self.upstream.answer = Answer(hold=None, body=EMPTY_VECTOR)
        self.start()
        self.warm()
        with self.service.connect() as sock:
            sock.sendall(b"GET /api/v1/query?query=up HTTP/1.1\r\nHost: x\r\n"
                         b"X-Auth-Token: " + TOKENS["p1"].encode() + b"\r\n\r\n")
            self.upstream.wait_requests(1)
        self.assertEqual(len(self.upstream.wait_hang_ups(1)), 1,
                         "the upstream sees its connection closed")
        errors = self.service.wait_log(lambda line: line.level == "error")
        self.assertEqual(len(errors), 1, self.service.lines())
        self.assertEqual(errors[0].keys[3:], ["err"])
        log = self.service.stop_and_log()
        self.assertEqual([line.level for line in log], ["info", "error"], log)

    def test_caller_hanging_up_while_the_body_is_read(self):
        self.upstream.answer = Answer(body=b"x" * 100, stall_after=10)
        self.start()
        self.warm()
        with self.service.connect() as sock:
            sock.sendall(b"GET /api/v1/query?query=up HTTP/1.1\r\nHost: x\r\n"
                         b"X-Auth-Token: " + TOKENS["p1"].encode() + b"\r\n\r\n")
            # The head and part of the body are on their way to the service.
            self.assertEqual(len(self.upstream.wait_stalled(1)), 1)
        self.assertEqual(len(self.upstream.wait_hang_ups(1)), 1,
                         "the upstream sees its connection closed")
        errors = self.service.wait_log(lambda line: line.level == "error")
        self.assertEqual(len(errors), 1, self.service.lines())
        log = self.service.stop_and_log()
        self.assertEqual([line.level for line in log], ["info", "error"], log)

    def test_other_requests_go_on_while_one_caller_leaves(self):
        slow = Answer(hold=None, body=b'{"slow":true}')
        fast = Answer(body=b'{"fast":true}')
        upstream = self.standin(lambda r: slow if r.param_values("step") == ["slow"] else fast)
        self.start(prometheus=upstream.address)
        with self.service.connect() as sock:
            sock.sendall(b"GET /api/v1/query?query=up&step=slow HTTP/1.1\r\nHost: x\r\n"
                         b"X-Auth-Token: " + TOKENS["p1"].encode() + b"\r\n\r\n")
            upstream.wait_requests(1)
            response = self.ask([("query", "up")])
            self.assertEqual(response.body, b'{"fast":true}')
        self.assertEqual(len(upstream.wait_hang_ups(1)), 1)


class Isolation(ForwardTestCase):
    def test_concurrent_tenants_each_get_their_own_confinement(self):
        projects = [f"proj{i}" for i in range(8)]
        for project in projects:
            self.backend.set(f"tok-{project}", session_document(project))
        self.start()
        failures = []
        lock = threading.Lock()

        def worker(offset):
            for round_ in range(12):
                project = projects[(offset + round_) % len(projects)]
                marker = f"{project}.{offset}.{round_}"
                try:
                    response = self.service.get(
                        query_target(params=[("query", "sum(rate(x[5m]))"), ("step", marker)]),
                        token=f"tok-{project}")
                except OSError as failure:
                    response = failure
                if not hasattr(response, "status") or response.status != 200:
                    with lock:
                        failures.append((marker, response))

        threads = [threading.Thread(target=worker, args=(i,), daemon=True) for i in range(12)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(WAIT_SECONDS * 6)
        self.assertEqual(failures, [], self.service.lines())
        requests = self.upstream.requests
        self.assertEqual(len(requests), 12 * 12)
        for request in requests:
            project = request.param_values("step")[0].split(".")[0]
            self.assertEqual(request.param_values("query"),
                             [f'sum(rate(x{{project_id="{project}"}}[5m]))'])
        for project in projects:
            self.assertEqual(len(self.backend.exchanges(f"tok-{project}")), 1)


class Proxies(ForwardTestCase):
    def test_loopback_is_never_proxied_and_other_hosts_are(self):
        proxy = self.standin(lambda request: Answer(body=b'{"via":"proxy"}'))
        env = {"http_proxy": proxy.url(""), "HTTP_PROXY": proxy.url("")}
        for address, proxied in ((self.upstream.address, False),
                                 (f"localhost:{self.upstream.port}", False),
                                 ("prometheus.example.invalid:9090/sub", True)):
            with self.subTest(address=address):
                proxy.clear()
                self.upstream.clear()
                service = self.start(prometheus=address, env=env)
                response = self.ask([("query", "up")])
                self.assertEqual(response.status, 200, response)
                if proxied:
                    (request,) = proxy.requests
                    self.assertEqual(request.target,
                                     "http://prometheus.example.invalid:9090/sub/api/v1/query?"
                                     "query=up%7Bproject_id%3D%22p1%22%7D")
                    self.assertEqual(response.body, b'{"via":"proxy"}')
                else:
                    self.assertEqual(proxy.requests, [])
                    self.assertEqual(len(self.upstream.requests), 1)
                service.stop()
        self.assertEqual(len(self.backend.requests), 3, "validation never goes through a proxy")


class Pipelining(ForwardTestCase):
    def test_pipelined_queries_are_answered_in_order_while_the_first_waits(self):
        # The first query is held by the upstream while the second is already
        # on the connection: the second is neither lost nor taken for a hang-up.
        held = threading.Event()
        answers = {"1": Answer(body=b'{"n":1}', gate=held), "2": Answer(body=b'{"n":2}')}
        upstream = self.standin(lambda r: answers[r.param_values("step")[0]])
        self.start(prometheus=upstream.address)
        self.warm()
        token = TOKENS["p1"].encode()
        with self.service.connect() as sock:
            sock.sendall(b"".join(
                b"GET /api/v1/query?query=up&step=%d HTTP/1.1\r\nHost: x\r\n"
                b"X-Auth-Token: %s\r\n\r\n" % (n, token) for n in (1, 2)))
            upstream.wait_requests(1)
            held.set()
            stream = sock.makefile("rb")
            bodies = [read_response(stream).body for _ in range(2)]
        self.assertEqual(bodies, [b'{"n":1}', b'{"n":2}'])
        self.assertEqual(upstream.hang_ups, [])
        log = [line for line in self.service.stop_and_log() if line.level == "error"]
        self.assertEqual(log, [])

    def test_http_1_0_query(self):
        self.start()
        with self.service.connect() as sock:
            sock.sendall(b"GET /api/v1/query?query=up HTTP/1.0\r\n"
                         b"X-Auth-Token: " + TOKENS["p1"].encode() + b"\r\n\r\n")
            stream = sock.makefile("rb")
            response = read_response(stream)
            self.assertEqual(response.status, 200, response)
            self.assertEqual(response.body, EMPTY_VECTOR)
            self.assertEqual(stream.read(), b"")


class DebugLog(ForwardTestCase):
    log_level = "debug"

    def test_upstream_url_with_path_prefix(self):
        # (address suffix, upstream path for /api/v1/query_range)
        cases = [("/sub/", "/sub/api/v1/query_range"), ("/a/b", "/a/b/api/v1/query_range"),
                 ("/sub//", "/sub/api/v1/query_range"), ("", "/api/v1/query_range")]
        for suffix, path in cases:
            with self.subTest(suffix=suffix):
                self.upstream.clear()
                service = self.start(prometheus=self.upstream.address + suffix)
                params = [("query", "up"), ("start", "1"), ("end", "2"), ("step", "15")]
                response = self.ask(params, path="/api/v1/query_range")
                self.assertEqual(response.status, 200, response)
                request = self.only_request()
                self.assertEqual(request.path, path)
                log = service.stop_and_log()
                self.assertEqual([line.level for line in log], ["debug", "info", "debug"], log)
                url = (f"http://{self.upstream.address}{path}?end=2&query="
                       f"{encode_value(CONFINED_UP)}&start=1&step=15")
                self.assertEqual(log[2].msg, url)
                self.assertEqual(log[2].keys, ["level", "ts", "caller", "msg"])
                self.assertIn(f' msg="{url}"', log[2].raw, "a URL with '=' is quoted")

    def test_warn_level_writes_only_errors(self):
        self.log_level = "warn"
        self.upstream.stop()
        self.start()
        self.assertEqual(self.ask([("query", "up")]).status, 500)
        log = self.service.stop_and_log()
        self.assertEqual([line.level for line in log], ["error"], log)

    def test_default_level_logs_nothing_for_a_cached_successful_query(self):
        self.log_level = "info"
        self.start()
        self.warm()
        for _ in range(3):
            self.assertEqual(self.ask([("query", "up")]).status, 200)
        self.assertEqual(len(self.service.stop_and_log()), 1)


if __name__ == "__main__":
    unittest.main()
