#!/usr/bin/env python3
"""The idle crowd sections of bench/RESULTS.md and bench/crowd_cpu.svg, from what bench/crowd.sh measured.

    crowd_report.py DATA BENCH RUN-SECONDS ROUNDS
"""
import os
import statistics
import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
import benchlib  # noqa: E402
from benchlib import number, per_request, read_tsv  # noqa: E402

PEERS_TITLE = "## Idle crowds: the engines against the peers"
NGINX_TITLE = "## Idle crowd against nginx"
LAYER = ["layer-epoll", "layer-select"]
PEERS = ["epoll", "libevent", "libuv", "asio"]
NAMES = {"layer-epoll": "host layer, epoll engine", "layer-select": "host layer, select engine",
         "epoll": "epoll loop", "libevent": "libevent", "libuv": "libuv", "asio": "asio"}
COLOURS = {"layer-epoll": "#1f77b4", "layer-select": "#17becf", "epoll": "#d62728", "libevent": "#2ca02c",
           "libuv": "#9467bd", "asio": "#ff7f0e"}
GOAL_RATIO = 0.9


def med(values):
    values = [v for v in values if v == v]
    return statistics.median(values) if values else float("nan")


def peers_summary(data):
    """{(idle, server): {"rps", "cpu" (s per 10^5 requests), "dropped", "rss"}} as medians over rounds."""
    got = {}
    for rnd, idle, server, rps, ticks, total, dropped, rss in read_tsv(os.path.join(data, "crowd_peers.tsv"), 8):
        got.setdefault((int(idle), server), []).append(
            (number(rps), per_request(ticks, total, 1e5), int(dropped or 0), number(rss)))
    return {k: {"rps": med([r[0] for r in v]), "cpu": med([r[1] for r in v]), "dropped": max(r[2] for r in v),
                "rss": med([r[3] for r in v]), "rounds": len(v)} for k, v in got.items()}


def best_peer(summary, idle):
    found = [(summary[(idle, p)]["cpu"], p) for p in PEERS if (idle, p) in summary]
    return min(found) if found else (float("nan"), "-")


def plot(summary, sizes, data, out):
    lines = []
    for s in LAYER + PEERS:
        points = [(idle, summary[(idle, s)]["cpu"] * 10) for idle in sizes if (idle, s) in summary]
        if not points:
            continue
        dat = os.path.join(data, f"crowd_cpu_{s}.dat")  # each its own: select stops at 900
        with open(dat, "w") as f:
            f.writelines(f"{idle} {us:.3f}\n" for idle, us in points)
        dash = " dt 2" if s == "layer-select" else ""
        width = 3 if s.startswith("layer") else 1.5
        lines.append(f"'{dat}' using 1:2 with linespoints lw {width} pt 7{dash} lc rgb '{COLOURS[s]}' "
                     f"title '{NAMES[s]}'")
    benchlib.gnuplot(f"""
set terminal svg size 900,560 font 'sans,11' background rgb 'white';
set output '{out}/crowd_cpu.svg';
set title 'server CPU per request with a crowd of idle keep-alive connections (16 active, median of rounds)';
set xlabel 'idle connections held'; set ylabel 'CPU per request (us)';
set xrange [-500:{max(sizes) * 1.04:.0f}]; set yrange [0:*]; set grid;
set key outside below center maxrows 2 width 1 samplen 3; set bmargin 7;
plot {", ".join(lines)}
""")


def peers_section(data, out, run_seconds, rounds):
    summary = peers_summary(data)
    if not summary:
        return None, []
    sizes = sorted({i for i, _ in summary})
    plot(summary, sizes, data, out)
    md = [PEERS_TITLE + "\n",
          "`bench/crowd.sh peers` (also `bench/run crowd`): the benchmark responder of `bench/peers` on the host "
          "layer (`layer_http`: a `listener` and its connections, on the select or the epoll engine of "
          "`event_loop`) and on the other loops, each holding a crowd of idle keep-alive connections "
          "(`idle_crowd`: each sends one request, reads its answer and stays silent) while wrk -t8 -c16 with "
          "16-deep pipelining loads it. Server pinned to one core, the crowd on another, wrk on eight more; "
          f"`ulimit -n` 20000 for all; {rounds} rounds of {run_seconds} s, the servers' order reversed every "
          "other round. CPU: the server's utime+stime from /proc/PID/stat over wrk's run, in seconds per "
          "100 000 requests; medians over rounds. x best: the layer's CPU per request over the lowest of the "
          "epoll loop, libevent, libuv and asio in the same run. After each run the crowd checks each of its "
          "connections for a close or a reset from the server: none was dropped unless the table says so. "
          "The select engine watches descriptors below 1024 only (its cap is 1008 connections); it runs up "
          "to 900 idle, and larger crowds are not tried on it.\n"]
    head = ["server"]
    for idle in (900, 10000):
        if any((idle, s) in summary for s in LAYER + PEERS):
            head += [f"{idle} idle: req/s", "CPU s/100k", "x best"]
    wanted = [i for i in (900, 10000) if any((i, s) in summary for s in LAYER + PEERS)]
    md.append("| " + " | ".join(head) + " |")
    md.append("|---|" + "---:|" * (len(head) - 1))
    for s in LAYER + PEERS:
        cells = [NAMES[s]]
        for idle in wanted:
            r = summary.get((idle, s))
            if r is None:
                cells += ["cannot hold (select: descriptors below 1024)" if s == "layer-select" else "-", "-", "-"]
                continue
            best, _ = best_peer(summary, idle)
            drop = f" ({r['dropped']} dropped)" if r["dropped"] else ""
            cells += [f"{r['rps']:.0f}{drop}", f"{r['cpu']:.3f}", f"{r['cpu'] / best:.2f}"]
        md.append("| " + " | ".join(cells) + " |")
    md.append("")
    md.append("CPU per request (us) against the idle connections held, the plot's numbers:\n")
    servers = [s for s in LAYER + PEERS if any((i, s) in summary for i in sizes)]
    md.append("| idle | " + " | ".join(NAMES[s] for s in servers) + " | layer epoll x best |")
    md.append("|---:|" + "---:|" * (len(servers) + 1))
    for idle in sizes:
        cells = [f"{summary[(idle, s)]['cpu'] * 10:.2f}" if (idle, s) in summary else "-" for s in servers]
        best, _ = best_peer(summary, idle)
        mine = summary.get((idle, "layer-epoll"))
        ratio = f"{mine['cpu'] / best:.2f}" if mine else "-"
        md.append(f"| {idle} | " + " | ".join(cells) + f" | {ratio} |")
    md.append("")
    md.append("RSS of the server at the end of the run (KB), the same crowds:\n")
    md.append("| idle | " + " | ".join(NAMES[s] for s in servers) + " |")
    md.append("|---:|" + "---:|" * len(servers))
    for idle in sizes:
        md.append(f"| {idle} | " + " | ".join(f"{summary[(idle, s)]['rss']:.0f}" if (idle, s) in summary else "-"
                                              for s in servers) + " |")
    md.append("")
    md.append("![CPU per request against idle connections](crowd_cpu.svg)\n")

    goals = []
    for idle, label in ((900, "idle crowd (900 idle + 16 active)"), (10000, "10,000 idle + 16 active")):
        mine, (best, who) = summary.get((idle, "layer-epoll")), best_peer(summary, idle)
        if mine and best == best:
            ratio = mine["cpu"] / best
            goals.append((f"{label}: host layer (epoll) CPU per request <= {GOAL_RATIO} x the best of epoll loop, "
                          "libevent, libuv, asio", f"{ratio:.2f} (best: {NAMES[who]})", ratio <= GOAL_RATIO))
    return md, goals


def nginx_section(data, run_seconds, rounds):
    rows = read_tsv(os.path.join(data, "crowd_nginx.tsv"), 9)
    if not rows:
        return None, []
    meta = dict(r for r in read_tsv(os.path.join(data, "crowd_nginx.meta"), 2))
    got = {}
    for rnd, server, rps, ticks, total, rss0, rss1, dropped, said in rows:
        got.setdefault(server, []).append((number(rps), per_request(ticks, total, 1e6), number(rss0), number(rss1),
                                           int(dropped or 0), said))
    s = {k: {"rps": med([r[0] for r in v]), "cpu": med([r[1] for r in v]), "rss0": med([r[2] for r in v]),
             "rss1": med([r[3] for r in v]), "dropped": max(r[4] for r in v), "said": v[-1][5]}
         for k, v in got.items()}
    idle = meta.get("idle", "10000")
    md = [NGINX_TITLE + "\n",
          f"`bench/crowd.sh nginx` (also `bench/run crowd`): one process holding {int(idle):,} idle keep-alive "
          "connections (`idle_crowd`, each answered once) while wrk -t4 -c64 (no pipelining) loads it: "
          "sockdispatch-http as it starts with its defaults, and the host layer's responder of the table above "
          "on the epoll engine (`layer_http`), against nginx "
          f"{meta.get('nginx', '')} with one worker process under its master. nginx keeps its defaults but for "
          f"what holding the crowd needs: `worker_connections {meta.get('worker_connections', '?')}` and the "
          f"descriptor limit of the shell that starts it (`ulimit -n {meta.get('limit', '?')}`, no "
          "`worker_rlimit_nofile`), the configuration `bench/lib.sh` writes (no access log, a fixed "
          "\"Hello, World!\"). The same limit for sockdispatch-http. Serving process (nginx's worker) pinned "
          f"to one core, the crowd and wrk on others; {rounds} rounds of {run_seconds} s, order alternating. "
          "CPU: the serving process's utime+stime over wrk's run, per request; RSS: VmRSS of the serving "
          "process with the crowd in place, before and after the load; dropped: connections of the crowd the "
          "server closed, as the crowd saw them after the run. Medians over rounds.\n",
          "| server | req/s | CPU us/request | RSS before load (KB) | RSS after load (KB) | crowd dropped | "
          "what the server said |",
          "|---|---:|---:|---:|---:|---:|---|"]
    alt = meta.get("alt")
    for server in ("sockdispatch-http", "sockdispatch-http+alt", "layer-epoll", "layer-epoll+alt", "nginx"):
        if server in s:
            r = s[server]
            name = "host layer responder (epoll)" if server.startswith("layer-epoll") else server.split("+")[0]
            if server.endswith("+alt"):
                name += f", {alt}"
            md.append(f"| {name} | {r['rps']:.0f} | {r['cpu']:.2f} | {r['rss0']:.0f} | {r['rss1']:.0f} | "
                      f"{r['dropped']} | {r['said']} |")
    md.append("")
    goals = []
    for server, suffix in (("sockdispatch-http", ""), ("sockdispatch-http+alt", f", {alt}")):
        if server not in s or "nginx" not in s:
            continue
        me, them = s[server], s["nginx"]
        goals.append((f"one process holds {int(idle):,} idle and answers wrk -c64 at least as fast as nginx's "
                      f"single worker holding the same (req/s, sockdispatch-http / nginx){suffix}",
                      f"{me['rps'] / them['rps']:.2f}; {me['dropped']} of the crowd dropped",
                      me["rps"] >= them["rps"] and me["dropped"] == 0))
        goals.append((f"RSS with {int(idle):,} idle at most nginx's worker's (after the load){suffix}",
                      f"{me['rss1']:.0f} KB against {them['rss1']:.0f} KB ({me['rss1'] / them['rss1']:.2f})",
                      me["rss1"] <= them["rss1"]))
        goals.append((f"CPU per request holding {int(idle):,} idle, sockdispatch-http / nginx{suffix}",
                      f"{me['cpu'] / them['cpu']:.2f}", None))
    if alt:
        md.append(f"*{alt}*: the same servers built from another branch, run in the same rounds "
                  "(`CROWD_ALT_BUILD`).\n")
    return md, goals


def put_goals(path, goals):
    """The goal rows in RESULTS.md's goals table, each in place of the row with the same goal."""
    if not goals or not os.path.exists(path):
        return
    lines = open(path).read().split("\n")
    if "## Goals" not in lines:
        return
    at = lines.index("## Goals")
    end = next((i for i in range(at + 1, len(lines)) if lines[i].startswith("## ")), len(lines))
    table = [i for i in range(at, end) if lines[i].startswith("| ")]
    if not table:
        return
    for goal, measured, met in goals:
        row = benchlib.goal_row(goal, measured, met)
        same = [i for i in table if lines[i][2:].split(" | ", 1)[0] == goal]
        if same:
            lines[same[0]] = row
        else:
            table.append(table[-1] + 1)
            lines.insert(table[-1], row)
    with open(path, "w") as f:
        f.write("\n".join(lines))


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    data, out, run_seconds, rounds = sys.argv[1:]
    results = os.path.join(out, "RESULTS.md")
    goals = []
    for section, found in (peers_section(data, out, run_seconds, rounds), nginx_section(data, run_seconds, rounds)):
        if section:
            benchlib.splice(results, section)
            goals += found
    put_goals(results, goals)


if __name__ == "__main__":
    main()
