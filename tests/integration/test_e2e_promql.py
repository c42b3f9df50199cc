"""What real dashboards send, through the binary to real Prometheus.

Grafana's $__rate_interval written as Go writes durations, the @ modifier,
negative offsets, functions and the group aggregation of Prometheus 2.42, a
trailing comma in a label list, an offset before a subquery: each answered as
Prometheus answers it for the tenant's data alone (a Prometheus holding only
project p1's series is the reference). A mistyped expression gets Prometheus's
own 400 answer.
"""

import unittest

import peers
from peers import P1, P2, T0, T_END

SESSIONS = [
    {"cookie": "c-promql", "token": "s-promql-p1", "body": {
        "is_superuser": False, "roles": [{"id": "member"}], "domain_id": "default", "project_id": P1}},
]
HEADERS = {"Cookie": "session=c-promql"}
TOKEN = "s-promql-p1"

# Expressions of the language Prometheus 2.42 reads, whose answer must equal
# the reference's; the second item says whether the answer has series.
EXPRESSIONS = [
    ("rate(vt_cpu_seconds_total[1m0s])", True),
    ("rate(vt_cpu_seconds_total[1m15s])", True),
    ("sum by (instance) (increase(vt_cpu_seconds_total[2h0m0s]))", True),
    ("vt_memory_bytes @ end()", True),
    ("vt_memory_bytes @ start() - vt_memory_bytes offset -5m", True),
    ("vt_memory_bytes @ %d" % (T0 + 600), True),
    ("rate(vt_cpu_seconds_total[5m] @ %d.5)" % (T0 + 1200), True),
    ("last_over_time(vt_memory_bytes[5m])", True),
    ("present_over_time(up[5m]) * clamp(vt_memory_bytes, 0, 1000500)", True),
    ("sum by (job,) (vt_memory_bytes)", True),
    ("max_over_time(vt_memory_bytes offset 5m[10m:1m])", True),
    ("group by (instance) (up)", True),
    ("sgn(deriv(vt_memory_bytes[10m])) * scalar(deg(vector(pi())))", True),
    ("vt_memory_bytes atan2 on(instance, job) group_left up", True),
    ("absent_over_time(nothing_here[5m]) + count(vt_memory_bytes{instance=\"vm-c\"})", False),
    ("label_join(up, \"both\", \"/\", \"instance\")", True),
    ("max_over_time(rate(vt_cpu_seconds_total[5m])[30m:1m] @ end() offset -1m)", True),
]


service = None
promP1 = None


def setUpModule():
    global service, promP1
    promFull = peers.prometheusFull()
    promP1 = peers.prometheusP1()
    backend = peers.session(SESSIONS)
    service = peers.Vantrel("--backend-auth-url=https://127.0.0.1:%d/whoami/" % backend.port,
                            "--prometheus-address=" + promFull.address)


def tearDownModule():
    if service is not None:
        service.close()


def ask(path, params):
    return service.query(path, TOKEN, params, headers=HEADERS)


class DashboardExpressions(unittest.TestCase):

    def check(self, path, params, hasSeries):
        reference = peers.prometheusQuery(promP1, path, params)
        self.assertEqual(reference.status, 200, reference)
        answer = ask(path, params)
        self.assertEqual(answer.status, 200, answer)
        self.assertEqual(peers.canonical(answer.json()), peers.canonical(reference.json()))
        result = answer.json()["data"]["result"]
        self.assertEqual(bool(result), hasSeries, answer)
        projects = {labels.get("project_id") for labels in peers.seriesLabels(answer.json())}
        self.assertNotIn(P2, projects)

    def test_instant_queries_answer_for_the_tenants_data_alone(self):
        for expression, hasSeries in EXPRESSIONS:
            with self.subTest(expression=expression):
                self.check("/api/v1/query", {"query": expression, "time": T_END - 300}, hasSeries)

    def test_range_queries_answer_for_the_tenants_data_alone(self):
        # start() and end() are the range's ends here.
        for expression, hasSeries in EXPRESSIONS:
            with self.subTest(expression=expression):
                params = {"query": expression, "start": T0 + 1200, "end": T_END, "step": 300}
                self.check("/api/v1/query_range", params, hasSeries)

    def test_long_range_answers_arrive_whole(self):
        # Every series of the tenant at each second: Prometheus sends an answer
        # of several MiB, chunked, which is relayed as it arrives. Every ten
        # seconds: a few hundred KiB in one long chunk, held whole in a pipe
        # before it is relayed.
        for step, low, high in ((1, 2 << 20, None), (10, 128 << 10, 1 << 20)):
            with self.subTest(step=step):
                params = {"query": '{__name__=~".+"}', "start": T0, "end": T_END, "step": step}
                reference = peers.prometheusQuery(promP1, "/api/v1/query_range", params)
                self.assertEqual(reference.status, 200, reference)
                answer = ask("/api/v1/query_range", params)
                self.assertEqual(answer.status, 200, answer)
                self.assertGreater(len(answer.body), low)
                if high is not None:
                    self.assertLess(len(answer.body), high)
                self.assertEqual(peers.canonical(answer.json()), peers.canonical(reference.json()))

    def test_the_upstream_gets_the_confined_text_in_prometheus_form(self):
        local = peers.Vantrel("--backend-auth-url=" + service_backend_url(),
                              "--prometheus-address=" + peers.prometheusFull().address,
                              "--log-level=debug")
        try:
            for expression, sent in (
                    ("rate(x[1m0s])", 'rate(x{project_id="%s"}[1m])' % P1),
                    ("x @ end()", 'x{project_id="%s"} @ end()' % P1),
                    ("x @ 1704067200.5 offset -5m", 'x{project_id="%s"} @ 1704067200.500 offset -5m' % P1),
                    ("sum by (job,) (x)", 'sum by(job) (x{project_id="%s"})' % P1),
                    ("max_over_time(x offset 5m[10m:1m])",
                     'max_over_time(x{project_id="%s"} offset 5m[10m:1m])' % P1),
            ):
                with self.subTest(expression=expression):
                    answer = local.query("/api/v1/query", TOKEN, {"query": expression, "time": T_END},
                                         headers=HEADERS)
                    self.assertEqual(answer.status, 200, answer)
                    self.assertEqual(local.upstreamQueries()[-1]["query"], sent)
        finally:
            local.close()


def service_backend_url():
    return "https://127.0.0.1:%d/whoami/" % peers.session(SESSIONS).port


class Mistakes(unittest.TestCase):

    def test_invalid_expression_gets_prometheuss_own_answer(self):
        for path, extra in (("/api/v1/query", {"time": T_END}),
                            ("/api/v1/query_range", {"start": T0, "end": T_END, "step": 60})):
            for expression in ("sum(", "rate(up)", "up{", "x offset +5m", "nosuch(up)", "",
                               "sum by (without) (up)", "info(up)", "rate(up[1.5m])"):
                with self.subTest(path=path, expression=expression):
                    params = dict(extra, query=expression)
                    reference = peers.prometheusQuery(promP1, path, params)
                    self.assertEqual(reference.status, 400, reference)
                    answer = ask(path, params)
                    self.assertEqual(answer.status, 400, answer)
                    self.assertEqual(answer.headers.get("Content-Type"), "application/json")
                    self.assertEqual(answer.json()["errorType"], "bad_data")
                    self.assertEqual(answer.json()["status"], "error")
                    self.assertRegex(answer.json()["error"], r"\d+:\d+: parse error: ")

    def test_common_mistakes_get_the_very_same_body(self):
        for path, extra in (("/api/v1/query", {"time": T_END}),
                            ("/api/v1/query_range", {"start": T0, "end": T_END, "step": 60})):
            for expression in ("sum(", "up{", "", "nosuch(up)", "x offset +5m",
                               "rate(vt_cpu_seconds_total[5m]", "x @ 1 @ 2"):
                with self.subTest(path=path, expression=expression):
                    params = dict(extra, query=expression)
                    reference = peers.prometheusQuery(promP1, path, params)
                    self.assertEqual(ask(path, params).body, reference.body)


if __name__ == "__main__":
    unittest.main()
