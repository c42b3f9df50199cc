"""The load benchmark's report: its tables in Markdown, and Vantrel's goals as ratios of the
one run, each marked ok or MISSED."""


def fmt(value, pattern, missing="-"):
    return missing if value is None else format(value, pattern)


def ratio(a, b):
    return a / b if a is not None and b else None


def times(value):
    return fmt(value, ".2f") + ("x" if value is not None else "")


class Goals:
    """Rows of the goals table: what, where, the ratio measured and the bound it must keep."""

    def __init__(self):
        self.rows = []

    def at_least(self, what, where, value, bound, unit="x"):
        self.rows.append((what, where, value, f">= {self.shown(bound, unit)}",
                          None if value is None else value >= bound, unit))

    def at_most(self, what, where, value, bound, unit="x"):
        self.rows.append((what, where, value, f"<= {self.shown(bound, unit)}",
                          None if value is None else value <= bound, unit))

    @staticmethod
    def shown(value, unit):
        return "-" if value is None else (f"{value:.2f}{unit}" if unit == "x" else f"{value:g}{unit}")

    def lines(self):
        out = ["| goal | where | measured | target | |", "|---|---|---:|---:|---|"]
        for what, where, value, target, ok, unit in self.rows:
            shown = self.shown(value, unit)
            verdict = "not measured" if ok is None else ("ok" if ok else "MISSED")
            out.append(f"| {what} | {where} | {shown} | {target} | {verdict} |")
        return out


def best_reference(res, references):
    """The highest throughput and the lowest p99 among the reference proxies that ran."""
    refs = [res[n] for n in references if res.get(n)]
    if not refs:
        return None, None
    return max(r["rps"] for r in refs), min(r["p99_ms"] for r in refs)


def scenario_lines(results, scenarios, meta, goals):
    lines = [
        "| scenario | contender | req/s | p50 ms | p99 ms | CPU s/1k req proxy | CPU s/1k req upstream "
        "| CPU s/1k req wrk | peak RSS MB | errors | vs nginx | vs HAProxy | vs Go | p99 vs best anchor |",
        "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    refs = meta["references"]
    for sc in scenarios:
        res = results.get(sc.key, {})
        nginx, haproxy, go = res.get("nginx"), res.get("haproxy"), res.get("go")
        best_rps, best_p99 = best_reference(res, refs)
        for name in meta["contenders"]:
            r = res.get(name)
            if not r:
                continue
            rss = r["peak_rss_kb"] / 1024 if r["peak_rss_kb"] else None
            lines.append(
                f"| {sc.name} | {name} | {r['rps']:.0f} | {r['p50_ms']:.2f} | {r['p99_ms']:.2f} "
                f"| {fmt(r['cpu_per_1k_proxy'], '.3f')} | {fmt(r['cpu_per_1k_upstream'], '.3f')} "
                f"| {fmt(r.get('cpu_per_1k_load'), '.3f')} | {fmt(rss, '.1f')} | {r['errors']} "
                f"| {times(ratio(r['rps'], nginx and nginx['rps']))} "
                f"| {times(ratio(r['rps'], haproxy and haproxy['rps']))} "
                f"| {times(ratio(r['rps'], go and go['rps']))} "
                f"| {times(ratio(r['p99_ms'], best_p99))} |")
        v = res.get("vantrel")
        if v:
            goals.at_least("throughput vs the best of nginx and HAProxy", sc.name, ratio(v["rps"], best_rps), 1.0)
            goals.at_most("p99 vs the best of nginx and HAProxy", sc.name, ratio(v["p99_ms"], best_p99), 1.0)
            goals.at_least("throughput vs Go", sc.name, ratio(v["rps"], go and go["rps"]), 2.0)
            if sc.body == "huge":
                goals.at_most("peak RSS vs nginx", sc.name,
                              ratio(v["peak_rss_kb"], nginx and nginx["peak_rss_kb"]), 2.0)
        with_metrics = res.get("vantrel-metrics")
        if v and "vantrel-metrics" in meta["requested"]:
            goals.at_least("throughput with the metrics listener on vs off", sc.name,
                           ratio(with_metrics and with_metrics["rps"], v["rps"]), 0.98)
        counted = v or with_metrics
        if counted and "validations" in counted:
            started = counted.get("vantrels_started", 1)
            goals.at_most("credential validations per Vantrel started", sc.name,
                          counted["validations"] / started, 1.0, unit="")
    # The metric-name lookup must cost Vantrel about what a query does, relative to nginx.
    if "labels-get-64" in results:
        labels, small = results["labels-get-64"], results.get("small-get-64", {})
        lr = ratio(labels.get("vantrel", {}).get("rps"), labels.get("nginx", {}).get("rps"))
        sr = ratio(small.get("vantrel", {}).get("rps"), small.get("nginx", {}).get("rps"))
        goals.at_least("label values: vs nginx, relative to small GET c64's vs nginx", "label values GET c64",
                       ratio(lr, sr), 0.90)
    return lines


def per_core_lines(per_core, meta, goals):
    if not per_core:
        return []
    lines = ["", "## Requests per proxy core", "",
             "Each proxy with as many threads as cores (nginx workers, HAProxy threads, GOMAXPROCS, Vantrel's "
             "loops), pinned to those cores; wrk and the upstream (several nginx workers) on other CPUs. "
             "`direct` is wrk straight at the upstream: what the load side gives at most. Busy cores: the "
             "proxy's CPU time over the run's wall time.", "",
             "| scenario | proxy cores | contender | req/s | req/s per proxy core | busy cores | p50 ms | p99 ms "
             "| errors | per core vs best anchor | p99 vs best anchor |",
             "|---|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for key, by_cores in per_core.items():
        for cores, run in sorted(by_cores.items(), key=lambda kv: int(kv[0])):
            res = run["results"]
            name_of = run.get("scenario", key)
            best_rps, best_p99 = best_reference(res, meta["references"])
            for name in meta["contenders"]:
                r = res.get(name)
                if not r:
                    continue
                per = r["rps"] / int(cores) if name != "direct" else None
                lines.append(
                    f"| {name_of} | {cores if name != 'direct' else '-'} | {name} | {r['rps']:.0f} "
                    f"| {fmt(per, '.0f')} | {fmt(r.get('proxy_cores_busy'), '.2f')} | {r['p50_ms']:.2f} "
                    f"| {r['p99_ms']:.2f} | {r['errors']} "
                    f"| {times(ratio(r['rps'], best_rps) if name != 'direct' else None)} "
                    f"| {times(ratio(r['p99_ms'], best_p99) if name != 'direct' else None)} |")
            v = res.get("vantrel")
            if v:
                where = f"{name_of}, {cores} proxy core{'s' if int(cores) > 1 else ''}"
                goals.at_least("requests/s per proxy core vs the best of nginx and HAProxy", where,
                               ratio(v["rps"], best_rps), 1.0)
                goals.at_most("p99 vs the best of nginx and HAProxy", where, ratio(v["p99_ms"], best_p99), 1.0)
    lines.append("")
    for key, by_cores in per_core.items():
        for cores, run in sorted(by_cores.items(), key=lambda kv: int(kv[0])):
            lines.append(f"CPUs of {run.get('scenario', key)} at {cores}: proxy "
                         f"{run['proxy_cpus']}, wrk ({run['wrk_threads']} threads) and upstream "
                         f"({run['upstream_workers']} workers) {run['load_cpus']}.  ")
    return lines


def fair_share_lines(fair, goals):
    if not fair:
        return []
    st = fair["settings"]
    lines = ["", "## The tenant who is not flooding", "",
             "Upstream: a stand-in that serves like a Prometheus under load: at most "
             f"{st['slots']} queries at once, each {st['service_ms']:g} ms, the rest queued in arrival "
             f"order (so at most {st['slots'] * 1000 / st['service_ms']:.0f} answers/s). Tenant A floods "
             f"with wrk on {st['flood_connections']} connections, back to back; tenant B sends "
             f"{st['quiet_rate']:g} requests/s on {st['quiet_connections']} connections for "
             f"{st['seconds']} s, each request's latency counted from its sending (a request whose "
             "connection is still busy when it is due goes late, and B's rate falls). B runs alone "
             "first, then under A's flood; the upstream's answers/s are of B's window, the most it "
             "held at once of the whole flood. Upstream and B ran on CPUs "
             f"{st['side_cpus'] or 'shared with the proxy'}, the proxy and A on the bench's CPUs. "
             "nginx and HAProxy cannot tell tenants apart.", "",
             "| proxy | limits | B alone p50 ms | B alone p99 ms | B flooded p50 ms | B flooded p99 ms "
             "| B flooded p99 vs alone | B flooded answers | B flooded sent/s | upstream answers/s "
             "| most at the upstream at once | A answered/s | A refused/s |",
             "|---|---|---:|---:|---:|---:|---:|---|---:|---:|---:|---:|---:|"]
    by_setting = {}
    for row in fair["rows"]:
        label = " ".join(row["flags"]) or ("off" if row["proxy"] == "vantrel" else "-")
        if "error" in row:
            lines.append(f"| {row['proxy']} | {label} | not measured: {row['error']} | | | | | | | | | | |")
            continue
        alone, flooded = row["alone"]["quiet"], row["flooded"]["quiet"]
        up, a = row["flooded"]["upstream"], row["flooded"]["flood"]
        rel = ratio(flooded["p99_ms"], alone["p99_ms"])
        by_setting[(row["proxy"], row["setting"])] = (row, rel)
        lines.append(
            f"| {row['proxy']} | {label} | {fmt(alone['p50_ms'], '.1f')} | {fmt(alone['p99_ms'], '.1f')} "
            f"| {fmt(flooded['p50_ms'], '.1f')} | {fmt(flooded['p99_ms'], '.1f')} | {fmt(rel, '.2f')}x "
            f"| {flooded['statuses']} | {fmt(flooded.get('achieved_rate'), '.1f')} | {fmt(up['rps'], '.0f')} "
            f"| {up['max_present_whole_flood']} "
            f"| {fmt(a.get('ok_rps'), '.0f')} | {fmt(a.get('refused_rps'), '.0f')} |")
    both = by_setting.get(("vantrel", "both limits"))
    goals.at_most("fair share, both limits: B's p99 flooded vs alone", "fair share", both and both[1], 2.0)
    off, glob = by_setting.get(("vantrel", "limits off")), by_setting.get(("vantrel", "global limit"))
    goals.at_least("fair share, global limit: upstream answers/s vs limits off", "fair share",
                   ratio(glob and glob[0]["flooded"]["upstream"]["rps"],
                         off and off[0]["flooded"]["upstream"]["rps"]),
                   0.95)
    goals.at_most("fair share, global limit: most queries at the upstream at once", "fair share",
                  glob and glob[0]["flooded"]["upstream"]["max_present_whole_flood"], st["slots"], unit="")
    if glob:
        p99 = fmt(glob[0]['flooded']['quiet']['p99_ms'], '.1f')
        lines += ["", f"With the global limit alone B's p99 flooded is {p99} ms "
                  f"({fmt(glob[1], '.2f')}x alone): A may hold every slot, B gets each other one that frees."]
    return lines


def metrics_lines(metrics, goals):
    if not metrics:
        return []
    lines = ["", "## What the metrics cost", "",
             "Vantrel with `--internal-listen-address` (and /metrics scraped once a second) against Vantrel "
             "without, in pairs of runs back to back, the order swapped every pair; the ratio is the "
             "geometric mean of the medians of the pairs run in each order, which cancels what going "
             "second in a pair does by itself.", "",
             "| scenario | pairs | req/s off (median) | req/s on (median) | on vs off | lowest, highest pair "
             "| CPU per request on vs off | scrapes (failed) | /metrics bytes | errors |",
             "|---|---:|---:|---:|---:|---|---:|---:|---:|---:|"]
    for key, m in metrics.items():
        if "error" in m:
            lines.append(f"| {m['scenario']} | not measured: {m['error']} | | | | | | | | |")
            goals.at_least("throughput with the metrics listener on vs off", m["scenario"], None, 0.98)
            continue
        lines.append(
            f"| {m['scenario']} | {m['pairs']} | {m['rps_off']:.0f} | {m['rps_on']:.0f} | {times(m['ratio'])} "
            f"| {times(m['ratio_min'])}, {times(m['ratio_max'])} | {times(m['cpu_ratio'])} "
            f"| {m['scrapes']} ({m['scrape_failures']}) | {fmt(m['metrics_bytes'], 'd')} | {m['errors']} |")
        goals.at_least("throughput with the metrics listener on vs off", m["scenario"], m["ratio"], 0.98)
        # On a shared machine the CPU each request costs drifts far less than throughput does.
        goals.at_most("CPU per request with the metrics listener on vs off", m["scenario"], m["cpu_ratio"], 1.02)
    return lines


def idle_lines(idle):
    if not idle:
        return []
    lines = ["", "## Idle keep-alive connections", "",
             "RSS (VmRSS) after start-up and one request, with the connections opened (no request yet), "
             "and after each carried one request and stayed open.", "",
             "| process | connections | RSS idle MB | RSS open MB | RSS after one request each MB "
             "| KB per open connection | KB per used connection | answers |",
             "|---|---:|---:|---:|---:|---:|---:|---|"]
    for name, r in idle.items():
        if "error" in r:
            lines.append(f"| {name} | - | - | - | - | - | - | {r['error']} |")
            continue
        lines.append(
            f"| {name} | {r['count']} | {r['rss_idle_kb'] / 1024:.1f} | {r['rss_open_kb'] / 1024:.1f} "
            f"| {r['rss_used_kb'] / 1024:.1f} | {r['per_conn_open_kb']:.2f} | {r['per_conn_used_kb']:.2f} "
            f"| {r['statuses']} |")
    return lines


def burst_lines(burst):
    if not burst:
        return []
    lines = ["", "## Burst with one new credential", ""]
    if "error" in burst:
        return lines + [f"Not measured: {burst['error']}"]
    return lines + [
        f"{burst['count']} connections opened first, then one request each, at once, carrying one "
        f"credential not seen before; the session stand-in holds its answer "
        f"{burst['validation_delay_ms']} ms so that every request arrives while the validation runs.",
        "",
        "| requests | validation exchanges | answers | first ms | median ms | last ms "
        "| Vantrel CPU s | upstream connections before, after |",
        "|---:|---:|---|---:|---:|---:|---:|---|",
        f"| {burst['count']} | {burst['validations']} "
        f"{'(ok)' if burst['validations'] == 1 else '(expected 1)'} | {burst['statuses']} "
        f"| {burst['first_ms']:.1f} | {burst['p50_ms']:.1f} | {burst['last_ms']:.1f} "
        f"| {burst['cpu_s']:.2f} | {burst['upstream_connections'][0]}, "
        f"{burst['upstream_connections'][1]} |"]


def render(results, scenarios, idle, burst, per_core, fair, metrics, meta):
    queries = meta["queries"]
    lines = [
        "# Vantrel load benchmark",
        "",
        f"{meta['when']}; {meta['rounds']} rounds of {meta['duration']} s per contender and scenario, "
        f"interleaved; medians. Command: `{meta['command']}`.",
        "",
        "GET: `/api/v1/query` with `" + queries["sumrate"] + "`.  ",
        "POST: `/api/v1/query_range`, url-encoded body, with `" + queries["groupleft"] + "`.  ",
        "Label values: `GET /api/v1/label/__name__/values` (Vantrel with `--enable-label-apis`).  ",
        f"Vantrel: `{meta['vantrel']}` ({meta['revision']}); `vantrel-metrics`, where it runs, is the same "
        "with `--internal-listen-address` and /metrics scraped once a second. Load average (1 min) of the "
        "machine: "
        f"{meta['load']}; the scenarios ran on CPUs {','.join(map(str, meta['cpus']))} of {meta['all_cpus']}.  ",
        f"Bodies: small {meta['small_bytes']} B, large {meta['large_bytes']} B, huge "
        f"{meta['huge_bytes']} B, label values {meta['labels_bytes']} B. CPU is utime+stime from "
        "/proc/PID/stat of the process and its children (nginx: master and workers), and for wrk its rusage; "
        "peak RSS is VmHWM. The best anchor is the better of nginx and HAProxy in each figure.",
        "",
    ]
    goals = Goals()
    lines += scenario_lines(results, scenarios, meta, goals)
    lines += metrics_lines(metrics, goals)
    lines += per_core_lines(per_core, meta, goals)
    lines += fair_share_lines(fair, goals)
    lines += idle_lines(idle)
    lines += burst_lines(burst)
    if goals.rows:
        lines += ["", "## Vantrel against the goals", ""] + goals.lines()
    return "\n".join(lines) + "\n"
