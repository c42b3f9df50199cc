"""Deterministic Prometheus answer bodies for the upstream stand-in."""
import json

T_END = 1704070800
T_START = T_END - 3600
STEP = 60


def _compact(document):
    return json.dumps(document, separators=(",", ":")).encode()


def small_body():
    """An instant-vector answer of a few hundred bytes, as a dashboard panel gets."""
    result = []
    for i in range(3):
        result.append({
            "metric": {"instance": f"10.0.0.{11 + i}:9100", "job": "api-server",
                       "project_id": "p1"},
            "value": [T_END, repr(0.05 + 0.0137 * i)],
        })
    return _compact({"status": "success", "data": {"resultType": "vector", "result": result}})


def large_body(target_bytes=100 * 1024):
    """A range-query answer of about `target_bytes`: series of 61 samples each."""
    result = []
    i = 0
    while True:
        values = [[T_START + STEP * k, repr(round(1000.0 + 37.25 * i + 0.5 * k * (i % 7), 3))]
                  for k in range(61)]
        series = {
            "metric": {"__name__": "node_network_receive_bytes_total", "device": f"eth{i % 4}",
                       "instance": f"10.0.{i // 250}.{i % 250}:9100", "job": "node",
                       "nodename": f"compute-{i:03d}", "project_id": "p1"},
            "values": values,
        }
        candidate = result + [series]
        body = _compact({"status": "success", "data": {"resultType": "matrix", "result": candidate}})
        if len(body) > target_bytes and result:
            return _compact({"status": "success", "data": {"resultType": "matrix", "result": result}})
        result = candidate
        i += 1


def huge_body(target_bytes=20 * 1000 * 1000):
    """A range-query answer of about `target_bytes`, as a query over a large
    fleet gets: the same series as large_body, built in one pass."""
    parts = []
    size = 0
    i = 0
    while size < target_bytes:
        values = [[T_START + STEP * k, repr(round(1000.0 + 37.25 * i + 0.5 * k * (i % 7), 3))]
                  for k in range(61)]
        part = _compact({
            "metric": {"__name__": "node_network_receive_bytes_total", "device": f"eth{i % 4}",
                       "instance": f"10.{i // 62500}.{i // 250 % 250}.{i % 250}:9100",
                       "job": "node", "nodename": f"compute-{i:05d}", "project_id": "p1"},
            "values": values,
        })
        parts.append(part)
        size += len(part) + 1
        i += 1
    return (b'{"status":"success","data":{"resultType":"matrix","result":[' + b",".join(parts) +
            b"]}}")



def label_values_body():
    """The answer of a metric-name lookup (label values of __name__) for one project: the
    120 names of a node-and-service fleet, about 3 KB, as Grafana's metrics browser gets."""
    families = ["node_cpu", "node_memory", "node_network_receive", "node_network_transmit",
                "node_disk_read", "node_disk_write", "node_filesystem", "node_load", "http_requests",
                "http_request_duration", "http_response_size", "grpc_server_handled", "process_cpu",
                "process_resident_memory", "go_gc_duration", "go_memstats_alloc", "up_checks",
                "scrape_duration", "apiserver_request", "kube_pod_status"]
    suffixes = ["bytes", "bytes_total", "errors_total", "info", "seconds_total", "total"]
    names = sorted(f"{family}_{suffix}" for family in families for suffix in suffixes)
    return _compact({"status": "success", "data": names})
