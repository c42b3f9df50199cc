"""The confined text keeps the caller's order of matchers, and one expression's
size is bounded, through the binary to real Prometheus.

absent() and absent_over_time() take their labels from the matchers in the
order written: through the service they answer as Prometheus asked directly
answers the same selector with the project's matcher written last. An
expression of more tokens than the parser's bound gets a 400 naming the bound,
and costs the service no more memory than a small multiple of its request.
"""

import http.client
import unittest

import peers
from peers import P1, T_END

SESSIONS = [
    {"cookie": "c-order", "token": "s-order-p1", "body": {
        "is_superuser": False, "roles": [{"id": "member"}], "domain_id": "default", "project_id": P1}},
]
HEADERS = {"Cookie": "session=c-order"}
TOKEN = "s-order-p1"
MAX_TOKENS = 20000

# (what the caller writes, the selector's matchers with the project's matcher
# as the service places it, the labels of the answer for the tenant's data)
ABSENT = [
    ('absent(vt_never_written{k=~"s3.*",k="y"})',
     'absent(vt_never_written{k=~"s3.*",k="y",project_id="%s"})' % P1, {"k": "y"}),
    ('absent(vt_never_written{zone="b",zone!="a"})',
     'absent(vt_never_written{zone="b",zone!="a",project_id="%s"})' % P1, {}),
    ('absent_over_time(vt_never_written{zone!="a",zone="b"}[5m])',
     'absent_over_time(vt_never_written{zone!="a",zone="b",project_id="%s"}[5m])' % P1,
     {"zone": "b"}),
    ('absent(vt_never_written{b="2",project_id="other",a="1",b!="3"})',
     'absent(vt_never_written{b="2",project_id="%s",a="1",b!="3"})' % P1, {"a": "1"}),
]

service = None


def setUpModule():
    global service
    backend = peers.session(SESSIONS)
    service = peers.Vantrel("--backend-auth-url=" + backendUrl(backend),
                            "--prometheus-address=" + peers.prometheusFull().address,
                            "--log-level=debug")


def tearDownModule():
    if service is not None:
        service.close()


def backendUrl(backend):
    return "https://127.0.0.1:%d/whoami/" % backend.port


def labelsOf(document):
    return [entry["metric"] for entry in document["data"]["result"]]


class AbsentLabels(unittest.TestCase):

    def test_absent_answers_as_prometheus_for_the_matchers_as_written(self):
        for expression, confined, labels in ABSENT:
            with self.subTest(expression=expression):
                params = {"query": expression, "time": T_END}
                answer = service.query("/api/v1/query", TOKEN, params, headers=HEADERS)
                self.assertEqual(answer.status, 200, answer)
                direct = peers.prometheusQuery(peers.prometheusFull(), "/api/v1/query",
                                               dict(params, query=confined))
                self.assertEqual(direct.status, 200, direct)
                self.assertEqual(peers.canonical(answer.json()), peers.canonical(direct.json()))
                self.assertEqual(labelsOf(answer.json()), [dict(labels, project_id=P1)])
                self.assertEqual(service.upstreamQueries()[-1]["query"], confined)
                # The tenant's own Prometheus, asked without the project's matcher.
                own = peers.prometheusQuery(peers.prometheusP1(), "/api/v1/query",
                                            dict(params, query=expression.replace(
                                                'project_id="other",', "")))
                self.assertEqual(labelsOf(own.json()), [labels])


def peakMemory(pid):
    """The process's peak resident memory in bytes (VmHWM)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM for %d" % pid)


def multipart(fields, boundary="vantrel-size-boundary"):
    body = b"".join(b'--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n'
                    % (boundary.encode(), name.encode(), value) for name, value in fields)
    return body + b"--%s--\r\n" % boundary.encode(), "multipart/form-data; boundary=" + boundary


def post(port, path, body, contentType):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request("POST", path, body=body, headers=dict(HEADERS, **{
            "X-Auth-Token": TOKEN, "Content-Type": contentType}))
        answer = conn.getresponse()
        return peers.Answer(answer.status, answer.headers, answer.read())
    finally:
        conn.close()


def labelJoin(arguments):
    names = b", ".join(b'"l%d"' % i for i in range(arguments))
    return b'label_join(up, "all", ",", ' + names + b")"


class ExpressionSize(unittest.TestCase):

    def setUp(self):
        # A service of its own: its peak memory is this test's alone.
        self.local = peers.Vantrel("--backend-auth-url=" + backendUrl(peers.session(SESSIONS)),
                                   "--prometheus-address=" + peers.prometheusFull().address)
        self.addCleanup(self.local.close)

    def test_too_many_tokens_get_400_naming_the_bound_at_a_small_cost(self):
        # About 7 MB of label_join() with 600,000 arguments, multipart and
        # url-encoded; then one just within the bound, which Prometheus answers.
        small = post(self.local.port, "/api/v1/query", *multipart([("query", b"up")]))
        self.assertEqual(small.status, 200, small)
        for name, (body, contentType) in (
                ("multipart", multipart([("query", labelJoin(600000))])),
                ("url-encoded", (b"query=" + labelJoin(600000), "application/x-www-form-urlencoded"))):
            with self.subTest(form=name):
                before = peakMemory(self.local.proc.pid)
                answer = post(self.local.port, "/api/v1/query", body, contentType)
                grown = peakMemory(self.local.proc.pid) - before
                self.assertLessEqual(grown, 4 * len(body),
                                     "peak memory grew by %d bytes for a body of %d" % (grown, len(body)))
                self.assertEqual(answer.status, 400, answer)
                document = answer.json()
                self.assertEqual((document["status"], document["errorType"]), ("error", "bad_data"))
                self.assertIn("more than %d tokens" % MAX_TOKENS, document["error"])
                print("%s: peak memory grew by %d bytes for a body of %d" % (name, grown, len(body)))
        within = labelJoin(MAX_TOKENS // 2 - 4)
        answer = post(self.local.port, "/api/v1/query", *multipart([("query", within)]))
        self.assertEqual(answer.status, 200, answer)
        self.assertEqual(answer.json()["status"], "success")


if __name__ == "__main__":
    unittest.main()
