#!/usr/bin/env python3
"""Writes the section "The engines against the build before them" into bench/RESULTS.md from what
bench/engines.sh measured, and prints its table.

    engines_report.py TSV RESULTS_MD BASE RUN ROUNDS SECONDS SERVER_CORE LOAD_CORES WORKERS_CORES
                      WORKERS_LOAD ONE_MIB ATTACK PROBE_AFTER PROBE_SECONDS

TSV: round, row, server (base, select, epoll), a, b, c, note. The wrk rows: requests/s, the server's
CPU ticks, requests; relay: seconds, ticks, bytes; slow: probes served, ticks, probes made.
"""
import statistics
import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
import benchlib  # noqa: E402

(tsv, results, base, run, rounds, seconds, server_core, load_cores, workers_cores, workers_load, one_mib,
 attack, probe_after, probe_seconds) = sys.argv[1:]
TITLE = "## The engines against the build before them"
SERVERS = ("base", "select", "epoll")
ROWS = {
    "http-keep": "sockdispatch-http, keep-alive",
    "http-close": "sockdispatch-http, Connection: close",
    "workers": "sockdispatch-http --workers 4, keep-alive",
    "https-keep": "HTTPS, keep-alive",
    "https-close": "HTTPS, Connection: close",
    "relay": f"sockdispatch-relay, one stream of {one_mib} MiB",
    "slow": f"sockdispatch-http under {attack}",
}

runs = {}
for r in benchlib.read_tsv(tsv, 7):
    runs.setdefault((r[1], r[2]), []).append(r)


def figures(row, r):
    """(throughput, cost) of one run: higher is better for the first, lower for the second."""
    a, ticks, c = float(r[3]), int(r[4]), float(r[5])
    if row == "relay":
        return benchlib.div(c / 2**30, a), benchlib.div(ticks / benchlib.TCK, c / 2**30)
    if row == "slow":
        return 100 * benchlib.div(a, c), 100 * ticks / benchlib.TCK / float(probe_seconds)
    return a, benchlib.per_request(ticks, c, 1e6)


MEASURES = {
    "relay": ("GiB/s", "relay CPU s per GiB", ".2f", ".3f"),
    "slow": ("probes served within 2 s, %", "server CPU, % of a core", ".1f", ".1f"),
}
WRK = ("requests/s", "server CPU µs per request", ",.0f", ".1f")


def cell(values, fmt):
    if not values:
        return "-"
    return f"{statistics.median(values):{fmt}} ({min(values):{fmt}}-{max(values):{fmt}})"


def ratio(values, of):
    if not values or not of:
        return "-"
    return f"{benchlib.div(statistics.median(values), statistics.median(of)):.2f}x"


table = ["| row | measure | base | select | epoll | select / base | epoll / base |",
         "|---|---|---:|---:|---:|---:|---:|"]
notes = []
for row, name in ROWS.items():
    got = {s: [figures(row, r) for r in runs.get((row, s), [])] for s in SERVERS}
    if not any(got.values()):
        continue
    first, second, f1, f2 = MEASURES.get(row, WRK)
    for i, (measure, fmt) in enumerate(((first, f1), (second, f2))):
        values = {s: [v[i] for v in got[s] if v[i] == v[i]] for s in SERVERS}
        table.append(f"| {name if i == 0 else ''} | {measure} | {cell(values['base'], fmt)} | "
                     f"{cell(values['select'], fmt)} | {cell(values['epoll'], fmt)} | "
                     f"{ratio(values['select'], values['base'])} | {ratio(values['epoll'], values['base'])} |")
    for s in SERVERS:
        said = sorted({r[6].strip() for r in runs.get((row, s), []) if r[6].strip()})
        if said:
            notes.append(f"- {name}, {s}: " + "; ".join(said))

md = [TITLE, "",
      f"`bench/engines.sh` (or `bench/run engines`): the example servers built from {base}, the last "
      f"revision before the host layer had an engine to choose (select only), against this tree ({run}) "
      "on `--engine select` and on `--engine epoll`, all release builds with TLS. The three take turns "
      f"within each row of a round, their order reversed every other round; {rounds} "
      f"round{'' if rounds == '1' else 's'}, medians, the "
      f"range in brackets. Servers on core {server_core} (four workers on {workers_cores}); wrk -t4 -c64 "
      f"for {seconds} s on cores {load_cores} (against the workers on {workers_load}). CPU: utime+stime "
      "of the server's processes, workers included, over the run. HTTPS: TLS 1.3 with a P-256 "
      "certificate made for the run, each run a fresh server, so the handshakes fall inside it. The "
      "relay: a Python client through the relay to a Python sink, timed until the sink has counted every "
      f"byte. The attack: as `bench/slow_clients.sh` does it, 1200 connections against a server under "
      f"`ulimit -n 1024`, a probe every 100 ms from {probe_after} s on for {probe_seconds} s, its CPU "
      "while the probe runs. Ratios of the medians: above 1 is better for requests/s, GiB/s and probes "
      "served, below 1 for CPU.", "", *table, ""]
if notes:
    md += ["What the runs said (wrk's errors; the probe's p99 and the server's counts):", "", *notes, ""]
benchlib.splice(results, md, before_goals=False)
print("\n".join(table))
