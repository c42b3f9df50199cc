"""The label APIs a Grafana data source calls, through the real binary and two real Prometheus 2.42.

Both Prometheus servers scrape one exporter started here (so that they hold metadata and
exemplars, which back-filled data has not): the full one scrapes project p1's series,
project p2's and series of no project; the reference one only p1's, with the same
labels. Some label names, label values and metric names exist only in p2's or in no
project's series, so that a leak shows. A p1 tenant asking the service in front of the
full Prometheus must get exactly what the reference answers directly, GET and POST as
Grafana sends them; an administrator asking for all projects what the full one answers.
"""

import http.server
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

import peers
import peerctl
from peers import P1, P2

# Exemplars carry the time the exporter started, so that both servers store the same.
STARTED = int(time.time())


def openMetrics(families):
    lines = []
    for name, kind, help, samples in families:
        lines += ["# TYPE %s %s" % (name, kind), "# HELP %s %s" % (name, help)]
        for suffix, labels, value, exemplar in samples:
            text = "%s%s{%s} %s" % (name, suffix, ",".join('%s="%s"' % kv for kv in sorted(labels.items())),
                                    value)
            if exemplar:
                text += ' # {trace_id="%s"} %s %d.000' % (exemplar[0], exemplar[1], STARTED)
            lines.append(text)
    return "\n".join(lines) + "\n# EOF\n"


def node(instance, project, **extra):
    labels = dict(instance=instance, job="node", **extra)
    if project:
        labels["project_id"] = project
    return labels


def api(instance, project, **extra):
    labels = node(instance, project, **extra)
    labels["job"] = "api"
    return labels


REQUESTS_HELP = "Requests served."
MEMORY_HELP = "Memory in use."
TARGETS = {
    "/p1": openMetrics([
        ("vt_requests", "counter", REQUESTS_HELP,
         [("_total", api("vm-a", P1, code="200"), 17, ("t-p1", 0.5))]),
        ("vt_memory_bytes", "gauge", MEMORY_HELP, [("", node("vm-a", P1), 1e9, None)]),
        ("vt_p1_only", "gauge", "Only p1 has it.", [("", node("vm-a", P1, tier="gold"), 1, None)]),
    ]),
    "/p2": openMetrics([
        ("vt_requests", "counter", REQUESTS_HELP,
         [("_total", api("vm-c", P2, code="500", secret_label="s"), 3, ("t-p2", 0.7))]),
        ("vt_memory_bytes", "gauge", MEMORY_HELP, [("", node("vm-c", P2), 2e9, None)]),
        ("vt_p2_secret", "gauge", "Only p2 has it.", [("", node("vm-c", P2, p2_label="hidden"), 1, None)]),
        # Named as p1's counter would be without its suffix: its metadata is p2's alone.
        ("vt_jobs", "gauge", "Only p2 has a gauge of this name.", [("", node("vm-c", P2), 4, None)]),
    ]),
    # The text format names a counter's family with its suffix: "vt_jobs_total".
    "/p1-text": ("# HELP vt_jobs_total Jobs run.\n# TYPE vt_jobs_total counter\n"
                 'vt_jobs_total{instance="vm-a",job="node",project_id="%s"} 9\n' % P1),
    "/infra": openMetrics([
        ("vt_memory_bytes", "gauge", MEMORY_HELP, [("", node("infra", None), 5e9, None)]),
        ("vt_infra_only", "gauge", "No project has it.", [("", node("infra", None), 1, None)]),
    ]),
}


class Exporter(http.server.BaseHTTPRequestHandler):

    def do_GET(self):
        body = TARGETS.get(self.path)
        if body is None:
            self.send_error(404)
            return
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; version=0.0.4" if self.path.endswith("-text")
                         else "application/openmetrics-text; version=1.0.0; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


class ScrapingPrometheus:
    """A Prometheus of this test's own, scraping the exporter's given paths every second."""

    def __init__(self, exporterPort, paths):
        self.dir = tempfile.mkdtemp(prefix="vantrel-label-apis-")
        jobs = []
        for path in paths:
            project = {"/p1": P1, "/p1-text": P1, "/p2": P2}.get(path)
            job = {
                "job_name": path.strip("/"),
                "honor_labels": True,
                "metrics_path": path,
                "static_configs": [{"targets": ["127.0.0.1:%d" % exporterPort]}],
            }
            if project:
                job["static_configs"][0]["labels"] = {"project_id": project}
            jobs.append(job)
        config = os.path.join(self.dir, "prometheus.yml")
        with open(config, "w", encoding="utf-8") as f:
            json.dump({"global": {"scrape_interval": "1s"}, "scrape_configs": jobs}, f)
        self.port = peerctl.freePort()
        self.log = open(os.path.join(self.dir, "log"), "wb")
        self.proc = subprocess.Popen([
            "prometheus", "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(self.dir, "data"),
            "--web.listen-address=127.0.0.1:%d" % self.port, "--enable-feature=exemplar-storage",
            "--log.level=warn"
        ],
                                     stdin=subprocess.DEVNULL,
                                     stdout=self.log,
                                     stderr=self.log)
        self.address = "127.0.0.1:%d" % self.port
        self.targets = len(paths)

    def ready(self):
        """Every target scraped, with its metadata and exemplars stored."""
        try:
            up = self.get("/api/v1/query", {"query": "up == 1"}).json()["data"]["result"]
            metadata = self.get("/api/v1/metadata").json()["data"]
            exemplars = self.get("/api/v1/query_exemplars", {"query": "vt_requests_total"}).json()["data"]
        except (OSError, ValueError, KeyError):
            return False
        return len(up) == self.targets and "vt_memory_bytes" in metadata and len(exemplars) > 0

    def get(self, path, params=None):
        return peers.request(self.port, "GET", path, params)

    def stop(self):
        peers.endProcess(self.proc, 15)
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


SESSIONS = [
    {"cookie": "c-tenant", "token": "s-tenant", "body": {"roles": [{"id": "member"}], "domain_id": "default",
                                                         "project_id": P1, "is_superuser": False}},
    {"cookie": "c-admin", "token": "s-admin", "body": {"roles": [], "domain_id": "default",
                                                       "project_id": P1, "is_superuser": True}},
]
TENANT = ("s-tenant", {"Cookie": "session=c-tenant"})
ADMIN = ("s-admin", {"Cookie": "session=c-admin"})

exporter = None
full = None
reference = None
service = None
serviceWithout = None


def setUpModule():
    global exporter, full, reference, service, serviceWithout
    if shutil.which("prometheus") is None:
        peerctl.installGroup("test")
    exporter = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Exporter)
    threading.Thread(target=exporter.serve_forever, daemon=True).start()
    port = exporter.server_address[1]
    full = ScrapingPrometheus(port, ["/p1", "/p1-text", "/p2", "/infra"])
    reference = ScrapingPrometheus(port, ["/p1", "/p1-text"])
    backend = peers.session(SESSIONS)
    flags = ["--backend-auth-url=https://127.0.0.1:%d/whoami/" % backend.port,
             "--prometheus-address=" + full.address]
    service = peers.Vantrel("--enable-label-apis", *flags)
    serviceWithout = peers.Vantrel(*flags)
    deadline = time.monotonic() + 90
    while not (full.ready() and reference.ready()):
        if time.monotonic() > deadline:
            raise AssertionError("the Prometheus servers did not scrape the exporter in time")
        time.sleep(0.5)


def tearDownModule():
    for each in (service, serviceWithout):
        if each is not None:
            each.close()
    for each in (full, reference):
        if each is not None:
            each.stop()
    if exporter is not None:
        exporter.shutdown()
        exporter.server_close()


def canonical(answer):
    """An answer with the lists whose order Prometheus leaves to chance sorted."""
    document = json.loads(answer.body)
    data = document.get("data")
    inOrder = lambda entries: sorted(entries, key=lambda entry: json.dumps(entry, sort_keys=True))  # noqa: E731
    if isinstance(data, list):
        data = inOrder(data)
    elif isinstance(data, dict):
        data = {name: inOrder(entries) if isinstance(entries, list) else entries for name, entries in data.items()}
    return dict(document, data=data)


def grafanaCases():
    """Grafana's requests: endpoint, method, parameters (pairs; match[] may repeat)."""
    now = int(time.time())
    start, end = str(now - 3600), str(now + 60)
    return [
        ("/api/v1/labels", "GET", []),
        ("/api/v1/labels", "POST", [("start", start), ("end", end)]),
        ("/api/v1/labels", "POST", [("match[]", '{__name__!=""}'), ("start", start), ("end", end)]),
        ("/api/v1/labels", "GET", [("match[]", 'vt_requests_total{job="api"}')]),
        ("/api/v1/label/__name__/values", "GET", []),
        ("/api/v1/label/__name__/values", "GET",
         [("match[]", '{__name__=~".*mem.*"}'), ("limit", "40000"), ("start", start), ("end", end)]),
        ("/api/v1/label/instance/values", "GET", []),
        ("/api/v1/label/code/values", "GET", [("match[]", "vt_requests_total")]),
        ("/api/v1/label/secret_label/values", "GET", []),
        ("/api/v1/label/p2_label/values", "GET", [("match[]", '{project_id="%s"}' % P2)]),
        ("/api/v1/label/job/values", "GET", [("match[]", "up")]),
        ("/api/v1/series", "POST", [("match[]", '{__name__!=""}'), ("start", start), ("end", end)]),
        ("/api/v1/series", "GET", [("match[]", '{__name__!=""}')]),
        ("/api/v1/series", "POST", [("match[]", '{job="node",instance!=""}')]),
        ("/api/v1/series", "GET", [("match[]", "up"), ("match[]", "vt_memory_bytes"), ("limit", "100")]),
        ("/api/v1/series", "GET", [("match[]", '{project_id!="%s"}' % P1), ("match[]", "vt_p1_only")]),
        ("/api/v1/query_exemplars", "POST", [("query", "vt_requests_total"), ("start", start), ("end", end)]),
        ("/api/v1/query_exemplars", "GET", [("query", "sum(rate(vt_requests_total[5m]))")]),
        ("/api/v1/query_exemplars", "POST", [("query", "test"), ("start", "%d.123" % (now - 60)),
                                              ("end", "%d.456" % now)]),
        ("/api/v1/metadata", "GET", []),
        ("/api/v1/metadata", "GET", [("metric", "vt_memory_bytes")]),
        ("/api/v1/metadata", "GET", [("metric", "vt_p2_secret")]),
        ("/api/v1/metadata", "GET", [("limit", "40000")]),
        # Refused as Prometheus refuses them, without asking it.
        ("/api/v1/series", "GET", []),
        ("/api/v1/series", "POST", [("match[]", "rate(up[5m])")]),
        ("/api/v1/series", "GET", [("match[]", "{}")]),
        ("/api/v1/labels", "GET", [("match[]", "up{")]),
        ("/api/v1/labels", "GET", [("match[]", "up{"), ("start", "yesterday")]),
        ("/api/v1/label/job/values", "GET", [("match[]", '{job=~".*"}')]),
        ("/api/v1/label/a-b/values", "GET", []),
        ("/api/v1/query_exemplars", "GET", [("query", "up{")]),
        ("/api/v1/query_exemplars", "GET", [("query", "up{"), ("start", "10"), ("end", "5")]),
        ("/api/v1/metadata", "GET", [("limit", "x")]),
    ]


def encoded(pairs):
    return urllib.parse.urlencode(pairs)


class TenantSeesItsOwnPrometheus(unittest.TestCase):

    def ask(self, who, method, path, pairs, all_projects=False):
        token, headers = who
        url = path + ("?all_projects=1" if all_projects else "")
        if method == "POST":
            body = encoded(pairs).encode()
            headers = dict(headers, **{"Content-Type": "application/x-www-form-urlencoded"})
        else:
            if pairs:
                url += ("&" if all_projects else "?") + encoded(pairs)
            body = None
        return rawRequest(service.port, method, url, body, dict(headers, **{"X-Auth-Token": token}))

    def direct(self, prometheus, path, pairs):
        return rawRequest(prometheus.port, "GET", path + ("?" + encoded(pairs) if pairs else ""), None, {})

    def test_every_grafana_request_is_answered_as_the_tenants_prometheus_answers(self):
        for path, method, pairs in grafanaCases():
            with self.subTest(path=path, method=method, params=pairs):
                expected = self.direct(reference, path, pairs)
                answer = self.ask(TENANT, method, path, pairs)
                self.assertEqual(answer.status, expected.status, (answer, expected))
                self.assertEqual(answer.headers["Content-Type"], "application/json")
                self.assertEqual(canonical(answer), canonical(expected))

    def test_the_data_would_show_a_leak(self):
        # Without confinement each of these would answer with another project's names or values.
        for path, pairs in [("/api/v1/labels", []), ("/api/v1/label/__name__/values", []),
                            ("/api/v1/label/instance/values", []), ("/api/v1/metadata", []),
                            ("/api/v1/series", [("match[]", '{__name__!=""}')]),
                            ("/api/v1/query_exemplars", [("query", "vt_requests_total")])]:
            with self.subTest(path=path):
                self.assertNotEqual(canonical(self.direct(full, path, pairs)),
                                    canonical(self.direct(reference, path, pairs)))

    def test_an_administrator_sees_its_own_project_unless_it_asks_for_all(self):
        for path, method, pairs in grafanaCases():
            with self.subTest(path=path, method=method, params=pairs):
                own = self.ask(ADMIN, method, path, pairs)
                self.assertEqual(canonical(own), canonical(self.direct(reference, path, pairs)))
                # Asking for all projects drops the first project_id matcher the caller
                # wrote, as in a query: those selectors mean something else then.
                if any("project_id" in value for _, value in pairs):
                    continue
                everything = self.ask(ADMIN, method, path, pairs, all_projects=True)
                expected = self.direct(full, path, pairs)
                self.assertEqual(everything.status, expected.status, (everything, expected))
                self.assertEqual(canonical(everything), canonical(expected))

    def test_the_project_label_has_the_tenants_project_alone(self):
        answer = self.ask(TENANT, "GET", "/api/v1/label/project_id/values", [])
        self.assertEqual(answer.json(), {"status": "success", "data": [P1]})
        everything = self.ask(ADMIN, "GET", "/api/v1/label/project_id/values", [], all_projects=True)
        self.assertEqual(sorted(everything.json()["data"]), sorted([P1, P2]))

    def test_metadata_limit_counts_the_tenants_metrics(self):
        answer = self.ask(TENANT, "GET", "/api/v1/metadata", [("limit", "1")])
        self.assertEqual(answer.status, 200, answer)
        names = list(answer.json()["data"])
        self.assertEqual(len(names), 1)
        self.assertIn(names[0], self.direct(reference, "/api/v1/metadata", []).json()["data"])
        self.assertEqual(self.ask(TENANT, "GET", "/api/v1/metadata", [("limit", "0")]).json()["data"], {})

    def test_buildinfo_is_relayed_unchanged(self):
        expected = self.direct(full, "/api/v1/status/buildinfo", [])
        answer = self.ask(TENANT, "GET", "/api/v1/status/buildinfo", [])
        self.assertEqual((answer.status, answer.body), (200, expected.body))

    def test_without_a_credential_nothing_is_asked(self):
        for path, method in ENDPOINTS:
            with self.subTest(path=path, method=method):
                answer = rawRequest(service.port, method, path + "?match[]=up&query=up", None, {})
                self.assertEqual(answer.status, 401)
                self.assertEqual(answer.body, b"")
                self.assertEqual(answer.headers["Content-Type"], "application/json")

    def test_router_answers_for_the_new_routes(self):
        cases = [
            ("POST", "/api/v1/label/job/values", 405, "GET, OPTIONS"),
            ("OPTIONS", "/api/v1/label/job/values", 200, "GET, OPTIONS"),
            ("PUT", "/api/v1/series", 405, None),
            ("GET", "/api/v1/rules", 404, None),
            ("GET", "/api/v1/alerts", 404, None),
            ("GET", "/api/v1/status/config", 404, None),
            ("GET", "/federate", 404, None),
            ("GET", "/api/v1/label/a%2Fb/values", 404, None),
        ]
        for method, path, status, allow in cases:
            with self.subTest(method=method, path=path):
                answer = rawRequest(service.port, method, path, None, {})
                self.assertEqual(answer.status, status)
                if allow:
                    self.assertEqual(answer.headers["Allow"], allow)
        moved = rawRequest(service.port, "GET", "/API/V1/LABEL/Job/VALUES?limit=5", None, {})
        self.assertEqual((moved.status, moved.headers["Location"]), (301, "/api/v1/label/Job/values?limit=5"))

    def test_without_the_flag_every_new_path_is_not_found(self):
        token, headers = TENANT
        for path, method in ENDPOINTS:
            with self.subTest(path=path, method=method):
                answer = rawRequest(serviceWithout.port, method, path, None, dict(headers, **{"X-Auth-Token": token}))
                self.assertEqual(answer.status, 404)
                self.assertEqual(answer.body, b"404 page not found\n")


class GrafanaWithAKeystoneToken(unittest.TestCase):
    """As Grafana sends it: a Keystone token in X-Auth-Token and nothing else."""

    @classmethod
    def setUpClass(cls):
        keystone = peers.keystone()  # skips when Keystone cannot be installed here
        cls.service = peers.Vantrel("--enable-label-apis", "--keystone-address=" + keystone.address,
                                    "--prometheus-address=" + full.address)

    @classmethod
    def tearDownClass(cls):
        cls.service.close()

    def test_a_tenants_token_sees_its_project(self):
        token = peers.token("alice")  # a member of p1
        for method, path, pairs in [("GET", "/api/v1/label/instance/values", []),
                                    ("POST", "/api/v1/labels", [("match[]", '{__name__!=""}')]),
                                    ("POST", "/api/v1/series", [("match[]", "vt_memory_bytes")]),
                                    ("GET", "/api/v1/metadata", [])]:
            with self.subTest(path=path, method=method):
                body = encoded(pairs).encode() if method == "POST" else None
                url = path + ("?" + encoded(pairs) if pairs and method == "GET" else "")
                headers = {"X-Auth-Token": token}
                if body is not None:
                    headers["Content-Type"] = "application/x-www-form-urlencoded"
                answer = rawRequest(self.service.port, method, url, body, headers)
                expected = rawRequest(reference.port, "GET", path + ("?" + encoded(pairs) if pairs else ""),
                                      None, {})
                self.assertEqual(answer.status, 200, answer)
                self.assertEqual(canonical(answer), canonical(expected))


ENDPOINTS = [
    ("/api/v1/labels", "GET"),
    ("/api/v1/labels", "POST"),
    ("/api/v1/label/job/values", "GET"),
    ("/api/v1/series", "GET"),
    ("/api/v1/series", "POST"),
    ("/api/v1/query_exemplars", "GET"),
    ("/api/v1/query_exemplars", "POST"),
    ("/api/v1/metadata", "GET"),
    ("/api/v1/status/buildinfo", "GET"),
]


def rawRequest(port, method, url, body, headers):
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request(method, url, body=body, headers=headers)
        answer = conn.getresponse()
        return peers.Answer(answer.status, answer.headers, answer.read())
    finally:
        conn.close()


if __name__ == "__main__":
    unittest.main()
