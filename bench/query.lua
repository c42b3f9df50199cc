-- wrk script of the load benchmark: every connection sends the same query,
-- described by the environment, and the summary is printed as one JSON line
-- that bench/loadbench.py reads.
--   BENCH_METHOD  GET or POST
--   BENCH_TARGET  path and query string
--   BENCH_BODY    url-encoded form body of a POST
--   BENCH_TOKEN   value of X-Auth-Token
local method = os.getenv("BENCH_METHOD") or "GET"
wrk.method = method
wrk.path = os.getenv("BENCH_TARGET") or "/"
wrk.headers["X-Auth-Token"] = os.getenv("BENCH_TOKEN") or ""
if method == "POST" then
  wrk.body = os.getenv("BENCH_BODY") or ""
  wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
end

done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    'BENCH_JSON {"requests":%d,"duration_us":%d,"bytes":%d,' ..
    '"connect":%d,"read":%d,"write":%d,"status":%d,"timeout":%d,' ..
    '"p50_us":%d,"p90_us":%d,"p99_us":%d,"max_us":%d,"mean_us":%.1f}\n',
    summary.requests, summary.duration, summary.bytes,
    e.connect, e.read, e.write, e.status, e.timeout,
    latency:percentile(50), latency:percentile(90), latency:percentile(99),
    latency.max, latency.mean))
end
