"""Requests per proxy core: each proxy on cores of its own, the load on the others.

In the default scenarios every contender shares its CPUs with wrk and the upstream, so on a
large machine they measure the load generator as much as the proxy. Here the proxy runs with
1, 2 or 4 threads (nginx workers, HAProxy threads, GOMAXPROCS, Vantrel's loops: one per CPU it
may use) pinned to as many CPUs, and wrk and an upstream with several workers run on CPUs of
their own, so that the figure divided by the proxy's cores is what one core of it does.
"""
import loadbench


def placement_cpus(all_cpus, load_count, cores):
    """(CPUs of the load side, CPUs of the proxy), or None when the machine has too few."""
    if load_count + cores > len(all_cpus):
        return None
    return all_cpus[:load_count], all_cpus[load_count:load_count + cores]


def run(bench, args, names, all_cpus):
    """Per core count: the scenario's summary as run_scenario gives it, with the placement."""
    proxies = [n for n in names if n in loadbench.PROXIES]
    counts = [int(x) for x in args.per_core.split(",") if x.strip()]
    load_count = args.per_core_load_cpus or max(2, min(12, len(all_cpus) - max(counts)))
    usable = [k for k in counts if placement_cpus(all_cpus, load_count, k)]
    for k in sorted(set(counts) - set(usable)):
        print(f"note: per proxy core: {k} cores skipped, {len(all_cpus)} CPUs do not hold {load_count} for the "
              f"load and {k} for the proxy", flush=True)
    if not usable or not proxies:
        return {}
    load_cpus = all_cpus[:load_count]
    # The upstream and wrk share the load side; both must outrun four proxy cores.
    upstream_workers = max(1, load_count // 2)
    wrk_threads = max(1, load_count - upstream_workers)
    upstream = bench.start_upstream(name="upstream-per-core", workers=upstream_workers, cpus=load_cpus)
    out = {}
    try:
        for key in args.per_core_scenarios.split(","):
            scenario = next((s for s in loadbench.default_scenarios(True) if s.key == key), None)
            if scenario is None:
                print(f"note: per proxy core: no scenario {key}", flush=True)
                continue
            out[key] = {}
            for i, k in enumerate(usable):
                _, proxy_cpus = placement_cpus(all_cpus, load_count, k)
                # direct (wrk straight at the upstream) once: what the load side can do at most.
                contenders = (["direct"] if i == 0 and "direct" in names else []) + proxies
                summary = bench.run_scenario(
                    scenario, contenders, tag=f"{key}-{k}core", placement={n: (k, proxy_cpus) for n in proxies},
                    upstream=upstream, load_cpus=load_cpus, wrk_threads=wrk_threads)
                out[key][k] = {"scenario": scenario.name, "proxy_cpus": proxy_cpus, "load_cpus": load_cpus,
                               "upstream_workers": upstream_workers, "wrk_threads": wrk_threads,
                               "results": summary}
    finally:
        bench.fleet.stop(upstream[0])
    return out
