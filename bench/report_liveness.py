"""The summary's rows of bench_liveness: how long a push or a URL waits while
another thread polls the same filter, beside the same call with no poller."""

CASES = (("push", "sendDataPacket"), ("url", "setLocalAddr"))
MODES = (("idle", "poller idle"), ("cutting", "poller cutting 2 MiB - 1"))
GOAL_US = 1000.0


def add(table, entries, get, fmt):
    for call, name in CASES:
        alone = get(entries, f"liveness/{call}/alone", "worst_us")
        for mode, label in MODES:
            k = f"liveness/{call}/{mode}"
            med = get(entries, k, "median_us")
            worst = get(entries, k, "worst_us")
            n = get(entries, k, "calls")
            table.add(f"{name}, {label}: median / worst us of {fmt(n, '{:g}')} calls",
                      f"{fmt(med, '{:.1f}')} / {fmt(worst, '{:.1f}')}", "worst <= 1000",
                      None if worst is None else worst <= GOAL_US)
        table.add(f"{name}, no poller: worst us", fmt(alone, "{:.1f}"))
    add_camera_rows(table, entries, get, fmt)


def add_camera_rows(table, entries, get, fmt):
    """A call made 0.5 s into a fetch waits for the rest of the transfer: the
    lock is held through it, by design, so no goal."""
    for call, name in CASES:
        for mode, label in (("slow_camera", "0.5 s into a 2 s fetch"),
                            ("stalled_camera", "0.5 s into a fetch from a stalled camera")):
            worst = get(entries, f"liveness/{call}/{mode}", "worst_us")
            table.add(f"{name}, {label}: worst s", fmt(worst and worst / 1e6, "{:.2f}"))
