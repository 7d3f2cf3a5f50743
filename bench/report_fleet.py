"""The summary's rows of bench_fleet and bench_local_addr: a camera fleet in
one process beside the plain-libcurl floor, and setLocalAddr's CPU per call
after a pause, for the x86-64 build (OUT_DIR) and the i386 build
(OUT_DIR/i386) when it ran.

A fleet run is one process per side and repetition, fleet.SIDE.N.json (or
one process with both sides, fleet.json, in smoke mode); a ratio pairs the
module's repetition N with the floor's."""
import glob
import json
import os
import statistics

CPU_GOAL = 1.05
SAME_URL_GOAL_US = 10.0
# A new URL is read once by libcurl's URL parser, whose cost the module
# accepts rather than keep a second reader of URLs: its figure is shown,
# with no goal of the module's own.
NEW_URL_GOAL_US = None


def load_fleet(out_dir):
    """side -> {repetition key: run}."""
    runs = {}
    for path in sorted(glob.glob(os.path.join(out_dir, "fleet*.json"))):
        with open(path) as f:
            doc = json.load(f)
        stem = os.path.basename(path)[:-len(".json")]
        for run in doc.get("runs", []):
            runs.setdefault(run["side"], {})[f"{stem}:{run['repetition']}"] = run
            run["_pair"] = stem.rsplit(".", 1)[-1] if stem.count(".") == 2 else str(run["repetition"])
    return runs


def median_of(runs, field):
    values = [r[field] for r in runs if field in r]
    return statistics.median(values) if values else None


def add_fleet(table, fmt, out_dir, label):
    runs = load_fleet(out_dir)
    module = list(runs.get("module", {}).values())
    floor = list(runs.get("floor", {}).values())
    if not module or not floor:
        return
    ports = module[0]["ports"]
    pre = f"fleet {label}, {ports} ports"
    for side, rs in (("module", module), ("floor", floor)):
        req = sum(r["requested"] for r in rs)
        got = sum(r["delivered"] for r in rs)
        bad = sum(r["wrong"] for r in rs)
        table.add(f"{pre}, {side}: pictures requested / delivered / wrong ({len(rs)} runs)",
                  f"{req} / {got} / {bad}", "all, none wrong", got == req and bad == 0)
    by_pair = {r["_pair"]: r for r in floor}
    ratios = [r["cpu_us_per_picture"] / by_pair[r["_pair"]]["cpu_us_per_picture"]
              for r in module if r["_pair"] in by_pair and by_pair[r["_pair"]]["cpu_us_per_picture"]]
    cpu_ratio = statistics.median(ratios) if ratios else None
    table.add(f"{pre}: CPU per picture, module / floor (median of {len(ratios)})",
              fmt(cpu_ratio), f"<= {CPU_GOAL}", None if cpu_ratio is None else cpu_ratio <= CPU_GOAL)
    for side, rs in (("module", module), ("floor", floor)):
        table.add(f"{pre}, {side}: CPU us per picture (name URL / fetch / cut)",
                  f"{fmt(median_of(rs, 'cpu_us_per_picture'), '{:.0f}')} "
                  f"({fmt(median_of(rs, 'name_us'), '{:.1f}')} / "
                  f"{fmt(median_of(rs, 'fetch_us'), '{:.0f}')} / "
                  f"{fmt(median_of(rs, 'cut_us'), '{:.0f}')})")
        table.add(f"{pre}, {side}: latency ms median / p99 / worst",
                  f"{fmt(median_of(rs, 'latency_median_ms'), '{:.2f}')} / "
                  f"{fmt(median_of(rs, 'latency_p99_ms'), '{:.2f}')} / "
                  f"{fmt(max(r['latency_worst_ms'] for r in rs), '{:.2f}')}")
        table.add(f"{pre}, {side}: KiB per port RSS / address space",
                  f"{fmt(median_of(rs, 'rss_kib_per_port'), '{:.0f}')} / "
                  f"{fmt(median_of(rs, 'space_kib_per_port'), '{:.0f}')}")
        table.add(f"{pre}, {side}: connections / requests per run",
                  f"{fmt(median_of(rs, 'connections'), '{:.0f}')} / "
                  f"{fmt(median_of(rs, 'requests'), '{:.0f}')}")


def add_local_addr(table, fmt, out_dir, label):
    path = os.path.join(out_dir, "local_addr.json")
    if not os.path.exists(path):
        return
    with open(path) as f:
        cases = json.load(f)["cases"]
    for case, goal in (("same_url", SAME_URL_GOAL_US), ("new_url", NEW_URL_GOAL_US)):
        med = cases.get(case, {}).get("median_us")
        name = f"setLocalAddr {label} after a pause, {case.replace('_', ' ')}: CPU us median"
        if goal is None:
            table.add(name, fmt(med, "{:.1f}"))
        else:
            table.add(name, fmt(med, "{:.1f}"), f"<= {goal:g}", None if med is None else med <= goal)
    table.add(f"setLocalAddr {label}: lock and copy after a pause / clock alone, us",
              f"{fmt(cases.get('floor', {}).get('median_us'), '{:.1f}')} / "
              f"{fmt(cases.get('empty', {}).get('median_us'), '{:.1f}')}")


def add(table, fmt, out_dir):
    for label, d in (("x86-64", out_dir), ("i386", os.path.join(out_dir, "i386"))):
        add_local_addr(table, fmt, d, label)
        add_fleet(table, fmt, d, label)
