"""What Vantrel's metrics cost: the same binary with and without its operators' listener.

The difference sought (a few per cent) is smaller than what a shared machine's drift does to
two runs a minute apart, so the two run in pairs, back to back, the order swapped every pair,
and the figure is taken from the pairs' ratios (balanced_median). With the listener on, /metrics is scraped
once a second during each run (loadbench.Scraper), so that rendering the figures is paid too.
"""
import statistics

import loadbench

NAMES = ("vantrel", "vantrel-metrics")


def balanced_median(ratios):
    """The geometric mean of the medians of the pairs run in each order: a run that goes second
    in a pair can fare better or worse for that alone, and this cancels it. `ratios` alternate
    between the orders, as the pairs do; None for a pair without a figure."""
    halves = [[r for r in ratios[start::2] if r] for start in (0, 1)]
    medians = [statistics.median(h) for h in halves if h]
    if not medians:
        return None
    return (medians[0] * medians[-1]) ** 0.5


def run(bench, args):
    out = {}
    for key in args.metrics_scenarios.split(","):
        scenario = next((s for s in loadbench.default_scenarios(True) if s.key == key), None)
        if scenario is None:
            print(f"note: metrics cost: no scenario {key}", flush=True)
            continue
        print(f"\n== metrics cost, {scenario.name}: {args.metrics_pairs} pairs of {args.duration} s", flush=True)
        contenders = bench.start_checked(list(NAMES), scenario, f"{key}-metrics-cost")
        try:
            if set(contenders) != set(NAMES):
                out[key] = {"scenario": scenario.name,
                            "error": "Vantrel with and without the listener must both run: see the log above"}
                continue
            upstream_pids = loadbench.process_tree(bench.upstream.pid)
            watched = {n: {"proxy": c.pids(), "upstream": upstream_pids} for n, c in contenders.items()}
            for c in contenders.values():
                if args.warmup > 0:
                    bench.wrk(c, scenario, args.warmup, {})
            pairs = []
            for i in range(args.metrics_pairs):
                order = NAMES if i % 2 == 0 else NAMES[::-1]
                pair = {n: bench.wrk(contenders[n], scenario, args.duration, watched[n]) for n in order}
                pairs.append(pair)
                off, on = pair["vantrel"], pair["vantrel-metrics"]
                print(f"  pair {i + 1:2d} off {off['rps']:9.0f} req/s, on {on['rps']:9.0f} req/s "
                      f"({on['rps'] / off['rps']:.3f}x); CPU us/req off {loadbench.us_per_request(off, 'proxy')}"
                      f" on {loadbench.us_per_request(on, 'proxy')}; scrapes {on['scrapes']}", flush=True)
            ratios = [p["vantrel-metrics"]["rps"] / p["vantrel"]["rps"] if p["vantrel"]["rps"] else None
                      for p in pairs]
            cpu_ratios = [p["vantrel-metrics"]["cpu_per_1k"]["proxy"] / p["vantrel"]["cpu_per_1k"]["proxy"]
                          if p["vantrel"]["cpu_per_1k"].get("proxy") else None for p in pairs]
            out[key] = {
                "scenario": scenario.name, "pairs": len(pairs),
                "rps_off": statistics.median(p["vantrel"]["rps"] for p in pairs),
                "rps_on": statistics.median(p["vantrel-metrics"]["rps"] for p in pairs),
                "ratio": balanced_median(ratios),
                "ratio_min": min(r for r in ratios if r), "ratio_max": max(r for r in ratios if r),
                "cpu_ratio": balanced_median(cpu_ratios),
                "scrapes": sum((p["vantrel-metrics"]["scrapes"] or {}).get("scrapes", 0) for p in pairs),
                "scrape_failures": sum((p["vantrel-metrics"]["scrapes"] or {}).get("failures", 0) for p in pairs),
                "metrics_bytes": (pairs[-1]["vantrel-metrics"]["scrapes"] or {}).get("bytes") if pairs else None,
                "errors": sum(p[n]["errors"] for p in pairs for n in NAMES),
            }
        finally:
            for c in contenders.values():
                bench.fleet.stop(c.proc)
    return out
