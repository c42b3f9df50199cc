"""The shapes of requests that real clients send, through the binary to real Prometheus.

Dashboards POST url-encoded forms (query_range with start, end and step in the
body); scripts and curl use GET with URL parameters. Prometheus's status and body
come back unchanged.
"""

import unittest

import peers
from peers import P1, T0, T_END

EXPRESSION = 'sum by (instance) (rate(vt_http_requests_total{code="200"}[5m]))'
RANGE = {"query": EXPRESSION, "start": T0 + 600, "end": T_END, "step": 120}
INSTANT = {"query": EXPRESSION, "time": T0 + 2400}

service = None
tenant = None
promP1 = None


def setUpModule():
    global service, tenant, promP1
    promFull = peers.prometheusFull()
    promP1 = peers.prometheusP1()
    keystone = peers.keystone()
    tenant = peers.token("alice")
    service = peers.Vantrel("--keystone-address=" + keystone.address,
                            "--prometheus-address=" + promFull.address, "--log-level=debug")


def tearDownModule():
    if service is not None:
        service.close()


class Shapes(unittest.TestCase):

    def expectP1(self, path, params, answer):
        reference = peers.prometheusQuery(promP1, path, params)
        self.assertEqual(answer.status, 200, answer)
        self.assertEqual(answer.headers.get("Content-Type"), "application/json")
        self.assertEqual(peers.canonical(answer.json()), peers.canonical(reference.json()))
        self.assertTrue(answer.json()["data"]["result"])

    def test_get_with_url_parameters(self):
        for path, params in (("/api/v1/query", INSTANT), ("/api/v1/query_range", RANGE)):
            with self.subTest(path=path):
                self.expectP1(path, params, service.query(path, tenant, params))

    def test_post_with_url_encoded_body(self):
        for path, params in (("/api/v1/query", INSTANT), ("/api/v1/query_range", RANGE)):
            with self.subTest(path=path):
                self.expectP1(path, params, service.query(path, tenant, form=params))

    def test_post_with_url_parameters_and_empty_body(self):
        answer = service.query("/api/v1/query_range", tenant, RANGE, method="POST")
        self.expectP1("/api/v1/query_range", RANGE, answer)

    def test_post_split_between_body_and_url(self):
        body = {"query": EXPRESSION, "start": RANGE["start"]}
        url = {"end": RANGE["end"], "step": RANGE["step"]}
        answer = service.query("/api/v1/query_range", tenant, url, form=body)
        self.expectP1("/api/v1/query_range", RANGE, answer)

    def test_post_with_multipart_form(self):
        # Every field of a multipart form travels on: without them an instant
        # query would answer for "now" and a range query would lack its step.
        for path, params in (("/api/v1/query", INSTANT), ("/api/v1/query_range", RANGE)):
            with self.subTest(path=path):
                boundary = "vantrel-e2e"
                body = "".join(f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"'
                               f"\r\n\r\n{v}\r\n" for k, v in params.items())
                body += f"--{boundary}--\r\n"
                answer = peers.request(service.port, "POST", path, None, None, {
                    "X-Auth-Token": tenant,
                    "Content-Type": f"multipart/form-data; boundary={boundary}"},
                    body=body.encode())
                self.expectP1(path, params, answer)

    def test_expression_larger_than_a_request_head_in_a_post_body(self):
        # Prometheus refuses a request head over 1 MB; a POST's parameters go
        # in its body, so an expression of 1.4 MB is answered as Prometheus
        # answers it asked directly.
        padding = "x" * 1_400_000
        params = {"query": 'vt_memory_bytes{instance!="%s"}' % padding, "time": T0 + 2400}
        answer = service.query("/api/v1/query", tenant, form=params)
        reference = peers.prometheusQuery(promP1, "/api/v1/query", params, method="POST")
        self.assertEqual(reference.status, 200)
        self.assertEqual(answer.status, 200, answer)
        self.assertEqual(peers.canonical(answer.json()), peers.canonical(reference.json()))
        self.assertTrue(answer.json()["data"]["result"])

    def test_forwarded_parameters(self):
        mark = len(service.upstreamQueries())
        service.query("/api/v1/query_range", tenant, dict(RANGE, all_projects="1"))
        sent = service.upstreamQueries()[mark:]
        self.assertEqual(len(sent), 1, sent)
        self.assertNotIn("all_projects", sent[0])
        self.assertEqual({k: sent[0][k] for k in ("start", "end", "step")},
                         {k: str(RANGE[k]) for k in ("start", "end", "step")})
        self.assertIn('project_id="%s"' % P1, sent[0]["query"])

    def test_prometheus_status_and_error_body_are_relayed(self):
        cases = [
            ("/api/v1/query_range", {"query": EXPRESSION, "start": T0, "end": T_END}),  # no step
            ("/api/v1/query_range", {"query": EXPRESSION, "start": T_END, "end": T0, "step": 60}),
            ("/api/v1/query", {"query": EXPRESSION, "time": "yesterday"}),
        ]
        for path, params in cases:
            with self.subTest(params=params):
                direct = peers.prometheusQuery(promP1, path, params)
                self.assertEqual(direct.status, 400)
                for answer in (service.query(path, tenant, params),
                               service.query(path, tenant, form=params)):
                    self.assertEqual(answer.status, direct.status)
                    self.assertEqual(answer.headers.get("Content-Type"), "application/json")
                    self.assertEqual(answer.json(), direct.json())

    def test_invalid_or_missing_expression_is_answered_as_prometheus_answers_it(self):
        for params in ({"query": "sum(", "time": T_END}, {"time": T_END}, {"query": "", "time": T_END},
                       {"query": "x @ 1704067200 @ 1", "time": T_END}):
            with self.subTest(params=params):
                direct = peers.prometheusQuery(promP1, "/api/v1/query", params)
                self.assertEqual(direct.status, 400)
                answer = service.query("/api/v1/query", tenant, params)
                self.assertEqual(answer.status, 400)
                self.assertEqual(answer.headers.get("Content-Type"), "application/json")
                self.assertEqual(answer.body, direct.body)


if __name__ == "__main__":
    unittest.main()
