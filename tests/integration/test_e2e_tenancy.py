"""Tenancy through the real binary, real Keystone tokens and real Prometheus servers.

For every expression of a table of dashboard and alerting queries, the service asked
as a p1 tenant in front of the Prometheus that holds every project must answer exactly
what a Prometheus holding only p1's series answers directly. An administrator asking
for all projects must see what the full Prometheus answers directly.
"""

import unittest

import peers
from peers import P1, P2, T0, T_END

# name, expression. Prometheus gives the series of an instant answer in an order of its
# own (for many functions that of a hash map), so answers are compared as sets of series,
# except where the expression orders them (ORDERED).
EXPRESSIONS = [
    ("counter rate", "rate(vt_cpu_seconds_total[5m])"),
    ("rate by instance", 'sum by (instance) (rate(vt_cpu_seconds_total{mode="user"}[5m]))'),
    ("irate without mode", "sum without (mode) (irate(vt_cpu_seconds_total[5m]))"),
    ("increase", 'increase(vt_http_requests_total{code="200"}[10m])'),
    ("trailing by", 'sum(rate(vt_http_requests_total{handler="/query"}[5m])) by (code)'),
    ("histogram quantile",
     "histogram_quantile(0.9, sum by (le) (rate(vt_http_request_duration_seconds_bucket[5m])))"),
    ("histogram quantile per instance",
     'histogram_quantile(0.5, sum by (instance, le) '
     '(rate(vt_http_request_duration_seconds_bucket{job="api"}[5m])))'),
    ("average latency",
     "rate(vt_http_request_duration_seconds_sum[5m]) / rate(vt_http_request_duration_seconds_count[5m])"),
    ("error ratio, ignoring + group_left",
     "sum by (instance, code) (rate(vt_http_requests_total[5m])) / ignoring (code) group_left "
     "sum by (instance) (rate(vt_http_requests_total[5m]))"),
    ("info join, on + group_left",
     "rate(vt_cpu_seconds_total[5m]) * on (instance) group_left (version) vt_instance_info"),
    ("one-to-one on", "vt_memory_bytes * on (instance, project_id) vt_instance_info"),
    ("set operator", 'vt_memory_bytes and on (instance) vt_instance_info{version="1.4.2"}'),
    ("subquery max", "max_over_time(vt_memory_bytes[30m:1m])"),
    ("subquery of rate", "avg_over_time(rate(vt_cpu_seconds_total[5m])[20m:2m])"),
    ("subquery default step", "max_over_time(sum by (instance) (vt_memory_bytes)[10m:])"),
    ("offset", "rate(vt_cpu_seconds_total[5m] offset 10m)"),
    ("change over offset", "vt_memory_bytes - vt_memory_bytes offset 30m"),
    ("subquery offset", "max_over_time(rate(vt_cpu_seconds_total[1m])[10m:1m] offset 5m)"),
    ("label_replace", 'label_replace(vt_memory_bytes, "host", "$1", "instance", "vm-(.*)")'),
    ("label_join", 'label_join(vt_instance_info, "id", "/", "instance", "version")'),
    ("topk", "topk(1, vt_memory_bytes)"),
    ("topk of aggregation", "topk(2, sum by (instance) (rate(vt_http_requests_total[5m])))"),
    ("bottomk", 'bottomk(3, rate(vt_cpu_seconds_total{mode="system"}[5m]))'),
    ("topk with selector parameter", "topk(scalar(count(vt_instance_info)), vt_memory_bytes)"),
    ("quantile", "quantile(0.5, vt_memory_bytes)"),
    ("count_values", 'count_values("version", vt_instance_info)'),
    ("count by", "count by (version) (vt_instance_info)"),
    ("was down", "min_over_time(up[1h]) == 0"),
    ("availability", "avg_over_time(up[1h])"),
    ("bool comparison", "vt_memory_bytes > bool 2e9"),
    ("predict_linear alert", "predict_linear(vt_memory_bytes[30m], 3600) > 1e9"),
    ("quantile_over_time", "quantile_over_time(0.95, vt_memory_bytes[30m])"),
    ("deriv and delta", "deriv(vt_memory_bytes[15m]) + delta(vt_memory_bytes[15m])"),
    ("resets", "resets(vt_cpu_seconds_total[1h])"),
    ("scalar times vector", "scalar(sum(up)) * vt_memory_bytes"),
    ("ratio of aggregations", "sum(vt_memory_bytes) / count(vt_instance_info)"),
    ("name regex", '{__name__=~"vt_memory_bytes|up", job="node"}'),
    ("unary minus", "-vt_memory_bytes"),
    ("sort_desc", "sort_desc(sum by (instance) (rate(vt_http_requests_total[5m])))"),
    ("no selector", "vector(1) + time()"),
]

ORDERED = {"sort_desc"}

# Expressions that try to reach other projects' series.
HOSTILE = [
    'vt_memory_bytes{project_id="%s"}' % P2,
    'vt_memory_bytes{project_id!="%s"}' % P1,
    'vt_memory_bytes{project_id=~".+"}',
    '{__name__=~"vt_.+"}',
    '{__name__=~".+", project_id="%s"}' % P2,
    'vt_memory_bytes{project_id="%s",project_id="%s"}' % (P2, P1),
    'vt_memory_bytes or on () vt_memory_bytes{instance="vm-c"}',
    'label_replace(vt_memory_bytes{instance="vm-c"}, "project_id", "%s", "", "")' % P1,
    'topk(scalar(count(up{project_id="%s"})), up)' % P2,
    'sum by (project_id) (rate(vt_cpu_seconds_total{project_id=~"%s|%s"}[5m]))' % (P1, P2),
    'max_over_time(vt_memory_bytes{project_id="%s"}[10m:1m])' % P2,
    'count_over_time(up{project_id!=""}[1h])',
]

INSTANT_TIMES = [T_END, T0 + 1800]
RANGE = {"start": T0 + 900, "end": T_END, "step": 60}

service = None
tenant = None
administrator = None
promFull = None
promP1 = None


def setUpModule():
    global service, tenant, administrator, promFull, promP1
    promFull = peers.prometheusFull()
    promP1 = peers.prometheusP1()
    keystone = peers.keystone()
    tenant = peers.token("alice")
    administrator = peers.token("admin")
    service = peers.Vantrel("--keystone-address=" + keystone.address,
                            "--prometheus-address=" + promFull.address, "--log-level=debug")


def tearDownModule():
    if service is not None:
        service.close()


def withoutForeignProjects(test, answer):
    """No byte of another project's series in an answer: its id, its instance, the unowned ones."""
    for foreign in (P2.encode(), b'"vm-c"', b'"infra"'):
        test.assertNotIn(foreign, answer.body)
    for labels in peers.seriesLabels(answer.json()):
        test.assertIn(labels.get("project_id", P1), (P1,), labels)


class TenantSeesOwnProject(unittest.TestCase):

    def compare(self, path, params, reference):
        mine = service.query(path, tenant, params)
        theirs = peers.prometheusQuery(reference, path, params)
        self.assertEqual(theirs.status, 200, theirs)
        self.assertEqual(mine.status, 200, mine)
        self.assertEqual(mine.headers.get("Content-Type"), "application/json")
        self.assertEqual(peers.canonical(mine.json(), self.ordered),
                         peers.canonical(theirs.json(), self.ordered))
        withoutForeignProjects(self, mine)
        return mine

    def test_instant(self):
        for name, expression in EXPRESSIONS:
            self.ordered = name in ORDERED
            for at in INSTANT_TIMES:
                with self.subTest(name=name, time=at):
                    self.compare("/api/v1/query", {"query": expression, "time": at}, promP1)

    def test_range(self):
        for name, expression in EXPRESSIONS:
            self.ordered = name in ORDERED
            with self.subTest(name=name):
                self.compare("/api/v1/query_range", dict(RANGE, query=expression), promP1)

    def test_data_is_not_vacuous(self):
        """The comparison means something only when p1 has data for the expression."""
        for name, expression in EXPRESSIONS:
            with self.subTest(name=name):
                answer = peers.prometheusQuery(promP1, "/api/v1/query_range",
                                               dict(RANGE, query=expression)).json()
                self.assertEqual(answer["status"], "success", answer)
                self.assertTrue(answer["data"]["result"], "no data for " + expression)
                full = peers.prometheusQuery(promFull, "/api/v1/query_range",
                                             dict(RANGE, query=expression)).json()
                if name != "no selector":
                    self.assertNotEqual(full, answer, "p1's data equals everybody's")

    def test_printed_expressions_are_accepted_by_prometheus(self):
        """What the service sends on parses in Prometheus and means the caller's expression."""
        for name, expression in EXPRESSIONS:
            with self.subTest(name=name):
                mark = len(service.upstreamQueries())
                service.query("/api/v1/query", tenant, {"query": expression, "time": T_END})
                sent = service.upstreamQueries()[mark:]
                self.assertEqual(len(sent), 1, sent)
                printed = sent[0]["query"]
                if name != "no selector":
                    self.assertIn('project_id="%s"' % P1, printed)
                for reference in (promFull, promP1):
                    direct = peers.prometheusQuery(reference, "/api/v1/query", {
                        "query": printed,
                        "time": T_END
                    }).json()
                    self.assertEqual(direct["status"], "success", (printed, direct))
                original = peers.prometheusQuery(promP1, "/api/v1/query", {
                    "query": expression,
                    "time": T_END
                }).json()
                self.assertEqual(peers.canonical(direct, name in ORDERED),
                                 peers.canonical(original, name in ORDERED), printed)

    def test_hostile_expressions_stay_in_project(self):
        for expression in HOSTILE:
            with self.subTest(expression=expression):
                for path, params in (("/api/v1/query", {"query": expression, "time": T_END}),
                                     ("/api/v1/query_range", dict(RANGE, query=expression))):
                    answer = service.query(path, tenant, params)
                    self.assertEqual(answer.status, 200, answer)
                    self.assertEqual(answer.json()["status"], "success", answer)
                    withoutForeignProjects(self, answer)


class AdministratorSeesAllProjects(unittest.TestCase):

    def test_instant_and_range(self):
        for name, expression in EXPRESSIONS:
            for path, params in (("/api/v1/query", {"query": expression, "time": T_END}),
                                 ("/api/v1/query_range", dict(RANGE, query=expression))):
                with self.subTest(name=name, path=path):
                    mine = service.query(path, administrator, dict(params, all_projects="1"))
                    theirs = peers.prometheusQuery(promFull, path, params)
                    self.assertEqual(mine.status, 200, mine)
                    self.assertEqual(peers.canonical(mine.json(), name in ORDERED),
                                     peers.canonical(theirs.json(), name in ORDERED))

    def test_every_project_is_present(self):
        answer = service.query("/api/v1/query", administrator, {
            "query": "vt_memory_bytes",
            "time": T_END,
            "all_projects": "1"
        })
        self.assertEqual(answer.status, 200, answer)
        projects = {labels.get("project_id") for labels in peers.seriesLabels(answer.json())}
        self.assertEqual(projects, {P1, P2, None})


if __name__ == "__main__":
    unittest.main()
