"""Authentication through the service binary against stand-in validation peers:
the session back-end over plain HTTP and Keystone over HTTPS (test CA)."""

import threading
import time
import unittest

from standins import (ANY, EMPTY_VECTOR, KEYSTONE_PATH, SESSION_PATH, WAIT_SECONDS, Answer,
                      ServiceTestCase, encode_value, is_timestamp, json_answer, keystone_document,
                      log_lines, query_target, remove_certificate_dirs, session_document)

CONFINED_UP = 'up{project_id="p1"}'
VALIDATION_HEADERS = {"host", "user-agent", "accept-encoding", "cookie", "x-auth-token",
                      "x-subject-token"}


def tearDownModule():
    remove_certificate_dirs()


def token_of(length, fill="k"):
    return (fill * length)[:length]


class AuthTestCase(ServiceTestCase):
    def start(self, *flags, log_level="debug", keystone=None, ttl=None):
        """Starts the service against self.backend, self.upstream and `keystone`."""
        args = [*self.backend.flags, *self.upstream.flags, f"--log-level={log_level}"]
        if keystone is not None:
            args += keystone.flags
        if ttl is not None:
            args.append(f"--cache-item-ttl={ttl}")
        self.service = self.vantrel(*args, *flags)
        return self.service

    def setUp(self):
        self.backend = self.session_backend()
        self.upstream = self.upstream()

    def ask(self, token, params=(("query", "up"),), headers=(), path="/api/v1/query"):
        return self.service.get(query_target(path, params), token=token, headers=headers)

    def assertConfinedTo(self, response, project, upstream_index=-1):
        self.assertEqual(response.status, 200, response)
        self.assertEqual(response.body, EMPTY_VECTOR)
        expected = "up" if project == "" else f'up{{project_id="{project}"}}'
        self.assertEqual(self.upstream.requests[upstream_index].param_values("query"), [expected])

    def assertRefused(self, response, status=401):
        self.assertEqual(response.status, status, response)
        self.assertEqual(response.body, b"")
        self.assertEqual(response.header("Content-Type"), "application/json")

    def assertValidationRequest(self, request, url_path, token, cookie_header):
        self.assertEqual(request.request_line, f"GET {url_path} HTTP/1.1")
        self.assertEqual(request.header_values("X-Auth-Token"), [token])
        self.assertEqual(request.header_values("X-Subject-Token"), [token])
        self.assertEqual(request.header_values("Cookie"), [cookie_header])
        self.assertEqual(request.body, b"")
        self.assertLessEqual(set(request.header_names()), VALIDATION_HEADERS, request)
        self.assertIn("gzip", request.header("Accept-Encoding") or "", "gzip is offered")


class SessionFlow(AuthTestCase):
    def test_debug_level_logs_validation_body_and_upstream_url_in_order(self):
        body = b'{"project_id":"p1",\n"roles":[]}'
        self.backend.set("tok1", Answer(body=body))
        self.start()
        response = self.ask("tok1", headers=[("X-Custom", "c")])
        self.assertConfinedTo(response, "p1")

        (exchange,) = self.backend.exchanges()
        self.assertValidationRequest(exchange, SESSION_PATH, "tok1", "session=")
        self.assertIsNone(exchange.header("X-Custom"))

        log = self.service.stop_and_log()
        self.assertEqual([line.level for line in log], ["debug", "info", "debug"], log)
        validate, answered, forwarded = log
        self.assertRegex(validate.raw,
                         r'^level=debug ts=\S+ caller=authenticate\.cpp:\d+ msg="Validate token"$')
        self.assertRegex(answered.raw, r"^level=info ts=\S+ caller=authenticate\.cpp:\d+ msg=")
        self.assertTrue(answered.raw.endswith(r' msg="{\"project_id\":\"p1\",\n\"roles\":[]}"'),
                        answered.raw)
        self.assertEqual(answered.msg.encode(), body)
        self.assertEqual(forwarded.keys, ["level", "ts", "caller", "msg"])
        self.assertEqual(forwarded.msg, self.upstream.url("/api/v1/query?query=") +
                         encode_value(CONFINED_UP))
        for line in log:
            self.assertTrue(is_timestamp(line.fields["ts"]), line)
            self.assertRegex(line.caller, r"^[A-Za-z0-9_]+\.cpp:[1-9]\d*$")
            self.assertNotRegex(line.caller, r"^logging\.", "the caller is the logging statement")

    def test_info_level_writes_only_the_body_once(self):
        self.backend.set("tok1", session_document("p1"))
        self.start(log_level="info")
        self.assertConfinedTo(self.ask("tok1"), "p1")
        self.assertConfinedTo(self.ask("tok1"), "p1")
        log = self.service.stop_and_log()
        self.assertEqual([(line.level, line.keys[3:]) for line in log], [("info", ["msg"])], log)
        self.assertEqual(len(self.backend.exchanges()), 1)

    def test_validation_answers_that_give_no_project(self):
        # (answer, log line's msg)
        cases = [
            (Answer(body=b""), ""),
            (Answer(body=b"not json"), "not json"),
            (json_answer({"project_id": ""}), '{"project_id":""}'),
            (json_answer({"project_id": None, "is_superuser": True}),
             '{"project_id":null,"is_superuser":true}'),
            (json_answer({"project_id": 7}), '{"project_id":7}'),
        ]
        for index, (answer, _) in enumerate(cases):
            self.backend.set(f"np{index}", answer)
        self.start(log_level="info")
        for index, _ in enumerate(cases):
            self.assertRefused(self.ask(f"np{index}"))
        log = self.service.stop_and_log()
        self.assertEqual([line.msg for line in log], [msg for _, msg in cases])
        self.assertTrue(log[0].raw.endswith(" msg="), "an empty body is written as nothing")
        self.assertEqual(self.upstream.requests, [])

    def test_answer_bodies_are_logged_on_one_escaped_line(self):
        # (answer body, how the line ends)
        cases = [
            (b"\xff\xfe ok", r' msg="\ufffd\ufffd ok"'),
            ("\ufffd".encode(), r' msg="\ufffd"'),
            ("caf\u00e9".encode(), " msg=caf\u00e9"),
            (b"a\tb\rc\x01", r' msg="a\tb\rc\u0001"'),
            (b"null", " msg=null"),
            (b"a=b", ' msg="a=b"'),
            (b'back\\slash"', r' msg="back\\slash\""'),
        ]
        for index, (body, _) in enumerate(cases):
            self.backend.set(f"esc{index}", Answer(body=body))
        self.start(log_level="info")
        for index, _ in enumerate(cases):
            self.assertRefused(self.ask(f"esc{index}"))
        log = self.service.stop_and_log()
        self.assertEqual(len(log), len(cases), log)
        for line, (body, ending) in zip(log, cases):
            with self.subTest(body=body):
                self.assertTrue(line.raw.endswith(ending), (line.raw, ending))

    def test_gzip_answer_is_decoded(self):
        self.backend.set("tokz", Answer(body=b'{"project_id":"p1"}', gzip_if_offered=True))
        self.start(log_level="info")
        self.assertConfinedTo(self.ask("tokz"), "p1")
        self.assertEqual([line.msg for line in self.service.stop_and_log()], ['{"project_id":"p1"}'])

    def test_answer_cut_short_is_decoded_as_far_as_it_came(self):
        # The peer closes the connection after 19 of the announced bytes. A
        # failure while reading is not reported: the part read is the body.
        body = b'{"project_id":"p1"}' + b" " * 100
        self.backend.set("cut", Answer(body=body, stall_after=19, drop=True))
        self.start(log_level="info")
        response = self.ask("cut")
        log = self.service.stop_and_log()
        self.assertEqual([line.level for line in log], ["info"], log)
        self.assertEqual(log[0].msg, '{"project_id":"p1"}')
        # Decoding the part read gives a project, so the request goes on.
        self.assertConfinedTo(response, "p1")

    def test_broken_gzip_answer_is_decoded_as_far_as_it_came(self):
        self.backend.set("badz", Answer(body=b"\x1f\x8bnot gzip",
                                        headers=[("Content-Encoding", "gzip")]))
        self.start(log_level="info")
        self.assertRefused(self.ask("badz"))
        log = self.service.stop_and_log()
        self.assertEqual([line.level for line in log], ["info"], log)

    def test_other_answer_statuses_refuse_and_are_not_cached(self):
        statuses = (401, 403, 404, 201, 204, 500, 503)
        for status in statuses:
            self.backend.set(f"s{status}", Answer(status=status, body=b'{"project_id":"p1"}'))
        self.start(log_level="info")
        for status in statuses:
            with self.subTest(status=status):
                self.assertRefused(self.ask(f"s{status}"))
                self.assertRefused(self.ask(f"s{status}"))
                self.assertEqual(len(self.backend.exchanges(f"s{status}")), 2,
                                 "a refused credential is asked again next time")
        self.assertEqual(self.service.stop_and_log(), [], "refusals log nothing")
        self.assertEqual(self.upstream.requests, [])

    def test_first_x_auth_token_empty_is_refused_without_exchange(self):
        self.backend.default = json_answer(session_document("p1"))
        self.start()
        cases = [
            [("X-Auth-Token", ""), ("X-Auth-Token", "tok")],
            [("x-auth-token", "")],
        ]
        for headers in cases:
            with self.subTest(headers=headers):
                self.assertRefused(self.service.get(query_target(params=[("query", "up")]),
                                                    headers=headers))
        # Only the first value counts, even when a second one is there.
        response = self.service.get(query_target(params=[("query", "up")]),
                                    headers=[("X-Auth-Token", "tokA"), ("X-Auth-Token", "tokB")])
        self.assertConfinedTo(response, "p1")
        response = self.service.get(query_target(params=[("query", "up")]),
                                    headers=[("x-AUTH-token", "tokC")])
        self.assertConfinedTo(response, "p1")
        self.assertEqual([r.header("X-Auth-Token") for r in self.backend.exchanges()],
                         ["tokA", "tokC"])

    def test_token_of_100_bytes_goes_to_session_backend(self):
        token = token_of(100)
        self.backend.set(token, session_document("p1"))
        # Keystone points at a closed port: reaching it would fail with 500.
        self.start("--keystone-address=127.0.0.1:1")
        self.assertConfinedTo(self.ask(token), "p1")
        (exchange,) = self.backend.exchanges()
        self.assertValidationRequest(exchange, SESSION_PATH, token, "session=")

    def test_session_admin_rules(self):
        # (document, all_projects given, project the query is confined to)
        cases = [
            (session_document("p1", roles=["admin"]), ""),
            (session_document("p1", roles=["member", "viewer"]), ""),
            (session_document("p1", roles=["admin"], domain_id="default"), ""),
            (session_document("p1", roles=["admin"], domain_id=""), "p1"),
            (session_document("p1", roles=["admin"], domain_id="other"), "p1"),
            (session_document("p1", is_superuser=True, domain_id="other"), ""),
            (session_document("p1", roles=["member"]), "p1"),
            ({"project_id": "p1", "ROLES": [{"id": "admin"}]}, ""),
            ({"project_id": "p1", "roles": [{"name": "admin"}]}, "p1"),
            ({"project_id": "p1", "is_superuser": "true", "roles": [{"id": "admin"}]}, ""),
        ]
        for index, (document, _) in enumerate(cases):
            self.backend.set(f"adm{index}", document)
        self.start()
        for index, (document, project) in enumerate(cases):
            with self.subTest(document=document):
                response = self.ask(f"adm{index}", [("query", "up"), ("all_projects", "1")])
                self.assertConfinedTo(response, project)


class CookieSelection(AuthTestCase):
    def test_session_cookie_rules(self):
        # (X-Session-Id values, Cookie headers, Cookie header the back-end receives)
        cases = [
            ([], [], "session="),
            ([], ["session=x; session2=y"], "session=x"),
            (["2abc"], ["session=x; session2=y"], "session=y"),
            (["2abc", "3"], ["session=x; session2=y; session3=z"], "session=y"),
            (["2"], ["a=1", "session2=z"], "session=z"),
            (["2"], ["session=x"], "session="),
            ([""], ["session=x; session2=y"], "session=x"),
            (["\u00e9"], ["session=x"], "session="),
            ([], ['session="qv"'], "session=qv"),
            ([], ['session="a b"'], 'session="a b"'),
            ([], ['session="a,b"'], 'session="a,b"'),
            ([], ["session=a\\b; session=ok"], "session=ok"),
            ([], ["other=1; session=first; session=second"], "session=first"),
            ([], ["Session=x"], "session="),
            (["=abc"], ["session=x"], "session="),
            ([], ["session=a=b"], "session=a=b"),
            ([], ["session="], "session="),
        ]
        self.backend.default = json_answer(session_document("p1"))
        self.start()
        for index, (session_ids, cookies, expected) in enumerate(cases):
            with self.subTest(session_ids=session_ids, cookies=cookies):
                token = f"cookie{index}"
                headers = [("X-Session-Id", v.encode("utf-8")) for v in session_ids]
                headers += [("Cookie", c) for c in cookies]
                self.assertConfinedTo(self.ask(token, headers=headers), "p1")
                (exchange,) = self.backend.exchanges(token)
                self.assertValidationRequest(exchange, SESSION_PATH, token, expected)

    def test_cookie_and_token_are_one_credential_without_ambiguity(self):
        # Cookie "ab" with token "c" and cookie "a" with token "bc" are different
        # credentials: each is validated, and each keeps its own project.
        self.backend.set("c", session_document("pAB"), cookie="ab")
        self.backend.set("bc", session_document("pA"), cookie="a")
        self.start()
        self.assertConfinedTo(self.ask("c", headers=[("Cookie", "session=ab")]), "pAB")
        self.assertConfinedTo(self.ask("bc", headers=[("Cookie", "session=a")]), "pA")
        self.assertConfinedTo(self.ask("c", headers=[("Cookie", "session=ab")]), "pAB")
        self.assertConfinedTo(self.ask("bc", headers=[("Cookie", "session=a")]), "pA")
        self.assertEqual([r.header("Cookie") for r in self.backend.exchanges()],
                         ["session=ab", "session=a"])

    def test_cookies_set_by_the_peer_are_not_kept(self):
        self.backend.set("setter", Answer(body=b'{"project_id":"p1"}',
                                          headers=[("Set-Cookie", "session=evil; Path=/"),
                                                   ("Set-Cookie", "other=1; Path=/")]))
        self.backend.set("mover", Answer(status=302, headers=[("Location", "/moved"),
                                                              ("Set-Cookie", "moved=1")]))
        self.backend.set_path("/moved", session_document("p1"))
        self.backend.default = json_answer(session_document("p1"))
        self.start()
        self.assertConfinedTo(self.ask("setter"), "p1")
        self.assertConfinedTo(self.ask("mover"), "p1")
        self.assertConfinedTo(self.ask("after"), "p1")
        self.assertEqual([r.header_values("Cookie") for r in self.backend.requests],
                         [["session="]] * 4)

    def test_same_token_with_different_cookies_is_validated_apart(self):
        self.backend.set("t", session_document("p1"), cookie="one")
        self.backend.set("t", session_document("p2"), cookie="two")
        self.start()
        self.assertConfinedTo(self.ask("t", headers=[("Cookie", "session=one")]), "p1")
        self.assertConfinedTo(self.ask("t", headers=[("Cookie", "session=two")]), "p2")
        self.assertConfinedTo(self.ask("t", headers=[("Cookie", "session=one")]), "p1")
        self.assertEqual(len(self.backend.exchanges("t")), 2)


class CacheAndCoalescing(AuthTestCase):
    def burst(self, token, count):
        """Sends `count` simultaneous requests while the back-end holds its answer."""
        gate = threading.Event()
        self.backend.set(token, json_answer(session_document("p1"), gate=gate))
        responses = [None] * count
        sent = threading.Semaphore(0)

        def one(index):
            try:
                connection_headers = [("X-Auth-Token", token)]
                responses[index] = self.service.request(
                    "GET", query_target(params=[("query", "up")]), connection_headers,
                    timeout=WAIT_SECONDS * 2)
            except Exception as failure:  # reported by the assertions below
                responses[index] = failure
            finally:
                sent.release()

        threads = [threading.Thread(target=one, args=(i,), daemon=True) for i in range(count)]
        try:
            for thread in threads:
                thread.start()
            self.backend.wait_requests(1)
            # Give every request time to reach the service while the first run
            # is held; a late one would find the stored entry anyway.
            time.sleep(0.5)
        finally:
            gate.set()
        for thread in threads:
            thread.join(WAIT_SECONDS * 3)
        return responses

    def test_burst_with_one_new_credential_makes_one_exchange(self):
        self.start(log_level="info")
        responses = self.burst("burst", 16)
        for response in responses:
            self.assertNotIsInstance(response, Exception)
            self.assertEqual(response.status, 200, response)
        self.assertEqual(len(self.backend.exchanges("burst")), 1)
        self.assertEqual(len(self.upstream.requests), 16)
        for request in self.upstream.requests:
            self.assertEqual(request.param_values("query"), [CONFINED_UP])
        # A cached credential needs no exchange at all.
        self.assertConfinedTo(self.ask("burst"), "p1")
        self.assertEqual(len(self.backend.exchanges("burst")), 1)
        log = self.service.stop_and_log()
        self.assertEqual([line.level for line in log], ["info"], log)

    def test_all_projects_is_decided_for_each_request_of_a_burst(self):
        self.backend.set("admin", json_answer(session_document("p1", roles=["admin"]),
                                              gate=threading.Event()))
        gate = self.backend.answers[(ANY, "admin")].gate
        self.start(log_level="info")
        results = {}

        def one(index):
            params = [("query", "up"), ("step", str(index))]
            if index % 2:
                params.append(("all_projects", "1"))
            results[index] = self.ask("admin", params).status

        threads = [threading.Thread(target=one, args=(i,), daemon=True) for i in range(8)]
        for thread in threads:
            thread.start()
        self.backend.wait_requests(1)
        time.sleep(0.3)
        gate.set()
        for thread in threads:
            thread.join(WAIT_SECONDS * 3)
        self.assertEqual(results, {i: 200 for i in range(8)})
        self.assertEqual(len(self.backend.exchanges("admin")), 1)
        for request in self.upstream.requests:
            odd = int(request.param_values("step")[0]) % 2
            self.assertEqual(request.param_values("query"), ["up" if odd else CONFINED_UP])

    def test_waiters_share_a_refusal(self):
        self.start(log_level="info")
        gate = threading.Event()
        self.backend.set("bad", Answer(status=403, gate=gate))
        results = []

        def one():
            results.append(self.ask("bad").status)

        threads = [threading.Thread(target=one, daemon=True) for _ in range(4)]
        for thread in threads:
            thread.start()
        self.backend.wait_requests(1)
        time.sleep(0.3)
        gate.set()
        for thread in threads:
            thread.join(WAIT_SECONDS * 3)
        self.assertEqual(results, [401] * 4)
        self.assertEqual(self.upstream.requests, [])

    def test_ttl_zero_or_less_validates_every_request(self):
        for ttl in ("0", "-5"):
            with self.subTest(ttl=ttl):
                self.backend.clear()
                self.backend.set("tokttl", session_document("p1"))
                service = self.vantrel(*self.backend.flags, *self.upstream.flags,
                                       f"--cache-item-ttl={ttl}")
                self.service = service
                for _ in range(3):
                    self.assertConfinedTo(self.ask("tokttl"), "p1")
                self.assertEqual(len(self.backend.exchanges("tokttl")), 3)
                service.stop()

    def test_cached_credential_makes_no_exchange(self):
        self.backend.set("tok1", session_document("p1"))
        self.start(ttl=3600)
        for _ in range(5):
            self.assertConfinedTo(self.ask("tok1"), "p1")
        self.assertEqual(len(self.backend.exchanges("tok1")), 1)


class AllProjects(AuthTestCase):
    def setUp(self):
        super().setUp()
        self.backend.set("admin", session_document("p1", roles=["admin"]))
        self.backend.set("member", session_document("p1", roles=["member"]))
        self.start()

    def test_truth_values(self):
        # (all_projects values in the URL, project the query is confined to)
        cases = [
            (["1"], ""), (["t"], ""), (["T"], ""), (["TRUE"], ""), (["true"], ""),
            (["True"], ""),
            (["yes"], "p1"), (["on"], "p1"), ([""], "p1"), (["0"], "p1"), (["false"], "p1"),
            (["tRUE"], "p1"), ([" 1"], "p1"), (["y"], "p1"), ([], "p1"),
            (["1", "0"], ""), (["0", "1"], "p1"),
        ]
        for values, project in cases:
            with self.subTest(values=values):
                params = [("query", "up")] + [("all_projects", v) for v in values]
                response = self.ask("admin", params)
                self.assertConfinedTo(response, project)
                self.assertNotIn("all_projects", dict(self.upstream.requests[-1].params()))
        self.assertEqual(len(self.backend.exchanges("admin")), 1, "the identity is cached")

    def test_value_in_url_encoded_post_body_counts(self):
        response = self.service.post_form(query_target(params=[("query", "up")]),
                                          "all_projects=1", token="admin")
        self.assertConfinedTo(response, "")
        response = self.service.post_form(query_target(params=[("query", "up"),
                                                               ("all_projects", "1")]),
                                          "all_projects=0", token="admin")
        self.assertConfinedTo(response, "p1")

    def test_value_in_multipart_body_counts_after_the_url(self):
        # (URL all_projects, multipart all_projects, project)
        cases = [(None, "1", ""), ("0", "1", "p1"), (None, "no", "p1")]
        for url_value, part_value, project in cases:
            with self.subTest(url=url_value, multipart=part_value):
                params = [("query", "up")] + ([("all_projects", url_value)] if url_value else [])
                boundary = "b0undary"
                body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"all_projects\""
                        f"\r\n\r\n{part_value}\r\n--{boundary}--\r\n")
                response = self.service.request(
                    "POST", query_target(params=params),
                    [("X-Auth-Token", "admin"),
                     ("Content-Type", f"multipart/form-data; boundary={boundary}")], body=body)
                self.assertConfinedTo(response, project)

    def test_non_admin_keeps_own_project(self):
        self.assertConfinedTo(self.ask("member", [("query", "up"), ("all_projects", "1")]), "p1")

    def test_decided_for_each_request_not_cached(self):
        sequence = [("1", ""), (None, "p1"), ("true", ""), ("0", "p1"), (None, "p1"), ("1", "")]
        for value, project in sequence:
            params = [("query", "up")] + ([("all_projects", value)] if value else [])
            self.assertConfinedTo(self.ask("admin", params), project)
        self.assertEqual(len(self.backend.exchanges("admin")), 1)


class ValidationFailures(AuthTestCase):
    def error_lines(self):
        return [line for line in self.service.stop_and_log() if line.level == "error"]

    def test_backend_down_gives_500_and_one_error_line(self):
        self.backend.stop()
        self.start(log_level="error")
        self.assertRefused(self.ask("tok1"), 500)
        log = self.service.stop_and_log()
        self.assertEqual(len(log), 1, log)
        self.assertEqual(log[0].keys, ["level", "ts", "caller", "err"])
        self.assertRegex(log[0].caller, r"^authenticate\.cpp:\d+$")
        self.assertIn(self.backend.address, log[0].err, "the error names the URL")
        self.assertEqual(self.upstream.requests, [])

    def test_unmakeable_validation_url_ends_the_start(self):
        status, _, stderr = self.run_binary("--keystone-address=127.0.0.1:notaport",
                                            "--listen-address=127.0.0.1:0")
        self.assertEqual(status, 1)
        self.assertEqual(stderr, 'Failed to initialize vantrel: --keystone-address='
                                 '"127.0.0.1:notaport": the port "notaport" is not in 1-65535\n')

    def test_caller_leaving_abandons_the_validation(self):
        self.backend.set("slow", Answer(hold=None, body=b'{"project_id":"p1"}'))
        self.start(log_level="error")
        with self.service.connect() as sock:
            sock.sendall(b"GET /api/v1/query?query=up HTTP/1.1\r\nHost: x\r\n"
                         b"X-Auth-Token: slow\r\n\r\n")
            self.backend.wait_requests(1)
        self.assertEqual(len(self.backend.wait_hang_ups(1)), 1,
                         "the back-end sees the exchange abandoned")
        self.assertEqual(len(self.service.wait_log(lambda line: line.level == "error")), 1)
        self.assertEqual(self.upstream.requests, [])
        log = self.service.stop_and_log()
        self.assertEqual(len(log), 1, log)

    def test_answer_from_another_origin_is_a_failed_validation(self):
        # Credentials never leave the origin asked, and whoever answers
        # elsewhere cannot vouch for them: 500, even for a document with a project.
        def other_answer(request):
            if request.path == "/back":
                return Answer(status=307, headers=[("Location", self.backend.url("/moved"))])
            if request.path == "/cut":
                return Answer(body=b'{"project_id":"p9"}' + b" " * 100, stall_after=19,
                              drop=True)
            return json_answer(session_document("p9"))
        other = self.standin(other_answer)
        # The back-end moves every token to where the test says.
        targets = {
            "port": other.url("/whoami"),
            "host": f"http://localhost:{other.port}/whoami",
            "cut": other.url("/cut"),
            "back": other.url("/back"),
            "same": self.backend.url("/moved"),
        }
        for name, location in targets.items():
            self.backend.set(name, Answer(status=302, headers=[("Location", location)]))
        self.backend.set_path("/moved", session_document("p1"))
        self.start(log_level="error")
        for name in ("port", "host", "cut"):
            with self.subTest(kind=name):
                self.assertRefused(self.ask(name, headers=[("Cookie", "session=cv")]), 500)
                followed = other.requests[-1]
                for header in ("X-Auth-Token", "X-Subject-Token", "Cookie"):
                    self.assertIsNone(followed.header(header), followed)
        # Back on the origin asked, the answer counts again.
        for name in ("back", "same"):
            with self.subTest(kind=name):
                self.assertConfinedTo(self.ask(name, headers=[("Cookie", "session=cv")]), "p1")
                followed = self.backend.requests[-1]
                self.assertEqual(followed.path, "/moved")
                self.assertEqual(followed.header("X-Auth-Token"), name)
                self.assertEqual(followed.header("X-Subject-Token"), name)
                self.assertEqual(followed.header("Cookie"), "session=cv")
        self.assertEqual(len(self.upstream.requests), 2, "only the two from the origin asked")
        log = self.service.stop_and_log()
        self.assertEqual([line.level for line in log], ["error"] * 3, log)
        self.assertIn(f"localhost:{other.port}/whoami", log[1].err)
        for line in log:
            self.assertIn(f"not from http://{self.backend.address}", line.err)

    def test_too_many_redirects_gives_500(self):
        self.backend.set("loop", Answer(status=302, headers=[("Location", SESSION_PATH)]))
        self.start(log_level="error")
        self.assertRefused(self.ask("loop"), 500)
        self.assertEqual(len(self.backend.requests), 10, "the first request and 9 redirects")
        log = self.service.stop_and_log()
        self.assertEqual([line.level for line in log], ["error"], log)

    def test_peer_that_never_answers_gives_500_and_error_line(self):
        # The one slow case: the validation exchange is limited to 10 s in all.
        self.backend.set("mute", Answer(hold=None))
        self.start(log_level="info")
        response = self.service.get(query_target(params=[("query", "up")]), token="mute",
                                    timeout=25)
        self.assertRefused(response, 500)
        log = self.service.stop_and_log()
        self.assertEqual([(line.level, line.keys[3:]) for line in log], [("error", ["err"])], log)
        self.assertIn(self.backend.address, log[0].err)
        self.assertEqual(len(self.backend.wait_hang_ups(1)), 1, "the service closed the exchange")


# The validation client reads at most this much of a decoded answer.
ANSWER_LIMIT = 8 << 20
PROJECT_P1 = b'{"project_id":"p1"}'


class AnswerSize(AuthTestCase):
    def test_answer_over_the_limit_is_a_failed_validation(self):
        over = PROJECT_P1 + b" " * (ANSWER_LIMIT + 1 - len(PROJECT_P1))
        cases = {
            "length": Answer(body=over),
            "chunked": Answer(body=over, chunked=1 << 16),
            # About 32 KiB on the wire.
            "gzip": Answer(body=PROJECT_P1 + b" " * (32 << 20), gzip_if_offered=True),
        }
        for token, answer in cases.items():
            self.backend.set(token, answer)
        self.start(log_level="debug")
        for token in cases:
            with self.subTest(answer=token):
                self.assertRefused(self.ask(token), 500)
        self.assertEqual(self.upstream.requests, [])
        raw = self.service.stop()
        self.assertLess(max(len(line) for line in raw), 4096, "no line carries the body")
        log = log_lines(raw)
        self.assertEqual([line.level for line in log], ["debug", "error"] * len(cases), log)
        for line, token in zip(log[1::2], cases):
            self.assertIn(self.backend.address, line.err, token)
            self.assertIn(f"longer than {ANSWER_LIMIT} bytes", line.err, token)

    def test_answer_at_the_limit_is_read_whole(self):
        body = PROJECT_P1 + b" " * (ANSWER_LIMIT - len(PROJECT_P1))
        self.backend.set("full", Answer(body=body))
        self.backend.set("fullz", Answer(body=body, gzip_if_offered=True))
        self.start(log_level="info")
        self.assertConfinedTo(self.ask("full"), "p1")
        self.assertConfinedTo(self.ask("fullz"), "p1")
        raw = [line.raw for line in self.service.stop_and_log()]
        self.assertEqual(len(raw), 2, [line[:200] for line in raw])
        for line in raw:
            # The body is quoted with its own quotes escaped; the escapes
            # would take the value past the bound of a logged value, where it
            # is cut and marked.
            self.assertTrue(line.startswith("level=info "), line[:200])
            self.assertIn(' msg="{\\"project_id\\":\\"p1\\"}   ', line[:200])
            self.assertTrue(line.endswith('..."'), line[-20:])
            self.assertLessEqual(len(line) - line.index(' msg="'), ANSWER_LIMIT + 16)


class KeystoneFlow(AuthTestCase):
    def setUp(self):
        super().setUp()
        self.identity = self.keystone()

    def test_token_of_101_bytes_is_validated_by_keystone(self):
        token = token_of(101)
        self.identity.set(token, keystone_document("p1"))
        self.start(keystone=self.identity)
        self.assertConfinedTo(self.ask(token, headers=[("Cookie", "session=cv")]), "p1")
        (exchange,) = self.identity.exchanges()
        # Keystone is asked without the catalogue, which is never read.
        self.assertValidationRequest(exchange, KEYSTONE_PATH + "?nocatalog", token, "session=cv")
        self.assertEqual(self.backend.requests, [])
        log = self.service.stop_and_log()
        self.assertEqual([line.level for line in log], ["debug", "info", "debug"], log)
        self.assertEqual(log[0].msg, "Validate token")

    def test_redirects_keep_credentials_only_on_the_same_origin(self):
        plain = self.standin(lambda request: json_answer(keystone_document("p9")))
        moved, elsewhere = token_of(101, "m"), token_of(101, "e")
        self.identity.set(moved, Answer(status=307, headers=[("Location", "/moved")]))
        self.identity.set(elsewhere, Answer(status=302, headers=[
            ("Location", plain.url("/v3/auth/tokens"))]))
        self.identity.set_path("/moved", keystone_document("p1"))
        self.start(keystone=self.identity)
        self.assertConfinedTo(self.ask(moved, headers=[("Cookie", "session=cv")]), "p1")
        followed = self.identity.requests[-1]
        self.assertEqual(followed.path, "/moved")
        self.assertEqual(followed.header_values("X-Auth-Token"), [moved])
        self.assertEqual(followed.header_values("X-Subject-Token"), [moved])
        self.assertEqual(followed.header_values("Cookie"), ["session=cv"])
        # From https to plain http on another port: none of the three goes along,
        # and what answers there is no validation.
        self.assertRefused(self.ask(elsewhere, headers=[("Cookie", "session=cv")]), 500)
        (followed,) = plain.requests
        for header in ("X-Auth-Token", "X-Subject-Token", "Cookie"):
            self.assertIsNone(followed.header(header), followed)
        log = self.service.stop_and_log()
        self.assertEqual([line.level for line in log if line.level == "error"], ["error"], log)
        self.assertEqual(len(self.upstream.requests), 1)

    def test_keystone_admin_rules(self):
        # (document, project the query is confined to when all_projects=1)
        cases = [
            (keystone_document("p1", "admin", "default", ["member", "viewer"]), ""),
            (keystone_document("p1", "admin", "default", ["admin"]), ""),
            (keystone_document("p1", "Admin", "default", ["admin"]), "p1"),
            (keystone_document("p1", "admin", "Default", ["admin"]), "p1"),
            (keystone_document("p1", "admin", "default", ["member"]), "p1"),
            (keystone_document("p1", "demo", "default", ["admin"]), "p1"),
        ]
        for index, (document, _) in enumerate(cases):
            self.identity.set(token_of(101, str(index)), document)
        self.start(keystone=self.identity)
        for index, (document, project) in enumerate(cases):
            with self.subTest(document=document):
                response = self.ask(token_of(101, str(index)),
                                    [("query", "up"), ("all_projects", "1")])
                self.assertConfinedTo(response, project)

    def test_tokens_without_project_are_refused(self):
        cases = [
            {"token": {"methods": ["password"], "expires_at": "2999-01-01T00:00:00Z"}},
            keystone_document(""),
            {"token": {"project": {"domain": {"id": "default"}, "name": "p"}}},
        ]
        for index, document in enumerate(cases):
            self.identity.set(token_of(101, str(index)), document)
        self.start(keystone=self.identity, log_level="info")
        for index, _ in enumerate(cases):
            self.assertRefused(self.ask(token_of(101, str(index))))
        self.assertEqual(len(self.service.stop_and_log()), len(cases))

    def test_an_answer_naming_another_token_is_a_failed_validation(self):
        # Keystone names the token it validated; an answer meant for another
        # request (read late from a reused connection) names that one.
        own, other = "own", token_of(101, "x")
        cases = [  # (values of X-Subject-Token in the answer, status)
            ([own], 200),
            ([], 200),
            ([other], 500),
            ([own, other], 500),
        ]
        for index, (values, _) in enumerate(cases):
            token = token_of(101, str(index))
            echoed = [("X-Subject-Token", token if v == own else v) for v in values]
            self.identity.set(token, json_answer(keystone_document("p1"), headers=echoed))
        self.start(keystone=self.identity, log_level="error", ttl=3600)
        for index, (values, status) in enumerate(cases):
            with self.subTest(values=values):
                token = token_of(101, str(index))
                for _ in range(2):
                    response = self.ask(token)
                    if status == 200:
                        self.assertConfinedTo(response, "p1")
                    else:
                        self.assertRefused(response, status)
                # Such an answer is not remembered for the token.
                self.assertEqual(len(self.identity.exchanges(token)), 1 if status == 200 else 2)
        errors = self.service.stop_and_log()
        self.assertEqual(len(errors), 4, errors)
        for line in errors:
            self.assertRegex(line.err, r'^Get "https://.*": answered for another token$')

    def test_token_expiry_caps_the_cache_entry(self):
        # (expires_at, exchanges for three requests)
        cases = [
            ("2000-01-01T00:00:00.000000Z", 3),
            ("2020-06-01T12:00:00Z", 3),
            ("2999-01-01T00:00:00.000000Z", 1),
            (None, 1),
            ("soon", 1),
        ]
        for index, (expires_at, _) in enumerate(cases):
            self.identity.set(token_of(101, str(index)),
                              keystone_document("p1", expires_at=expires_at))
        self.start(keystone=self.identity, ttl=3600)
        for index, (expires_at, exchanges) in enumerate(cases):
            with self.subTest(expires_at=expires_at):
                token = token_of(101, str(index))
                for _ in range(3):
                    self.assertConfinedTo(self.ask(token), "p1")
                self.assertEqual(len(self.identity.exchanges(token)), exchanges)


class UntrustedKeystone(AuthTestCase):
    def test_untrusted_certificate_gives_500_and_error_line(self):
        keystone = self.keystone(trusted=False)
        keystone.set(token_of(101), keystone_document("p1"))
        self.start(keystone=keystone, log_level="info")
        self.assertRefused(self.ask(token_of(101)), 500)
        self.assertEqual(keystone.requests, [], "no request is sent over an unverified channel")
        log = self.service.stop_and_log()
        self.assertEqual([(line.level, line.keys[3:]) for line in log], [("error", ["err"])], log)
        self.assertIn(keystone.address, log[0].err)
        self.assertEqual(self.upstream.requests, [])


if __name__ == "__main__":
    unittest.main()
