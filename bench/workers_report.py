#!/usr/bin/env python3
"""The "Workers against nginx" section of bench/RESULTS.md and bench/workers.svg.

report.py takes the section from here; `bench/run workers` runs this alone, and it
then puts the section into the RESULTS.md that is there, leaving the others as they are.
"""
import os
import re
import statistics
import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
import benchlib  # noqa: E402
from benchlib import div  # noqa: E402

TITLE = "## Workers against nginx"
SERVERS = ["sockdispatch", "nginx"]
ERROR_KINDS = ["connect", "read", "write", "timeout", "non-2xx"]
QUIET = 0.10  # a run whose server cores others took less of than this


def read_rows(data):
    rows = []
    for f in benchlib.read_tsv(os.path.join(data, "workers.tsv")):
        if len(f) < 8:
            continue
        rnd, c, n, server, rps, errors, fds, said = f[:8]
        own, others, load = (float(x) for x in f[8:11]) if len(f) >= 11 else (float("nan"),) * 3
        rows.append({"round": int(rnd), "c": int(c), "n": int(n), "server": server, "rps": float(rps),
                     "errors": [int(x) for x in errors.split()], "fds": fds, "said": said,
                     "own": own, "others": others, "load": load})
    return rows


def read_meta(data):
    """How bench/run ran them: the servers' side of the cores, wrk threads and cores, seconds, tries."""
    meta = {"side": "low", "threads": "?", "load": "?", "seconds": "?", "tries": "1"}
    path = os.path.join(data, "workers.meta")
    if os.path.exists(path):
        meta.update(line.rstrip("\n").split("=", 1) for line in open(path) if "=" in line)
    return meta


def quiet_median(rows, key):
    """Median requests/s of the runs of key whose cores other programs left alone, and how many."""
    got = [r["rps"] for r in rows if (r["c"], r["n"], r["server"]) == key and r["others"] <= QUIET]
    return (statistics.median(got) if got else float("nan")), len(got)


def quiet_ratio(rows, a, b):
    """a over b in the undisturbed runs alone, as text."""
    (qa, na), (qb, nb) = quiet_median(rows, a), quiet_median(rows, b)
    if not na or not nb:
        return f"no run of {'both' if not na and not nb else 'one'} with rest <= {QUIET:.2f}"
    return f"with rest <= {QUIET:.2f} only: {div(qa, qb):.2f} ({na} and {nb} runs)"


def summarise(rows):
    """{(c, n, server): {rps: median, errors: summed per kind, rounds, fds: [min, max] over rounds, said}}."""
    out = {}
    for r in rows:
        s = out.setdefault((r["c"], r["n"], r["server"]),
                           {"rps": [], "own": [], "others": [], "load": [], "cpu_rate": [],
                            "errors": [0] * len(ERROR_KINDS), "lo": None, "hi": 0, "said": []})
        for m in ("rps", "own", "others", "load"):
            s[m].append(r[m])
        s["cpu_rate"].append(cpu_rate(r))
        s["errors"] = [a + b for a, b in zip(s["errors"], r["errors"])]
        lo, _, hi = r["fds"].partition("/")
        if lo.isdigit() and hi.isdigit():
            s["lo"] = int(lo) if s["lo"] is None else min(s["lo"], int(lo))
            s["hi"] = max(s["hi"], int(hi))
        s["said"].append(r["said"])
    for s in out.values():
        s["rounds"] = len(s["rps"])
        for m in ("rps", "own", "others", "load", "cpu_rate"):
            s[m] = statistics.median(s[m])
    return out


def evictions(said):
    """Summed over rounds: cap, evicted, refused, the most connections one worker accepted."""
    cap = evicted = refused = most = 0
    for text in said:
        m = re.match(r"cap (\d+), (\d+) evicted, (\d+) refused; most accepted by one worker (\d+)", text)
        if m:
            cap = int(m.group(1))
            evicted += int(m.group(2))
            refused += int(m.group(3))
            most = max(most, int(m.group(4)))
    return cap, evicted, refused, most


def limit_lines(said):
    return sum(int(m.group(1)) for t in said for m in [re.match(r"(\d+) descriptor-limit", t)] if m)


def errors_text(errors):
    if not any(errors):
        return "0"
    return ", ".join(f"{kind} {v}" for kind, v in zip(ERROR_KINDS, errors) if v)


def cpu_rate(r):
    """Requests per second of CPU time the server's processes had."""
    return div(r["rps"], r["own"] * r["n"])


def paired(rows, a, b, rate=lambda r: r["rps"]):
    """Median over rounds of a's rate over b's, each key (c, workers, server)."""
    by = {(r["c"], r["n"], r["server"], r["round"]): rate(r) for r in rows}
    got = [div(by[a + (k,)], by[b + (k,)]) for k in sorted({r["round"] for r in rows})
           if a + (k,) in by and b + (k,) in by]
    return statistics.median(got) if got else float("nan")


def plot(med, counts, out, data, cores):
    dat = os.path.join(data, "workers.dat")
    with open(dat, "w") as f:
        f.write("workers sd256 nginx256 sd3000 nginx3000\n")
        for n in counts:
            f.write(f"{n} " + " ".join(f"{med.get((c, n, s), {}).get('rps', float('nan')):.0f}"
                                       for c in (256, 3000) for s in SERVERS) + "\n")
    top = max(v["rps"] for v in med.values())
    one = med.get((256, 1, "sockdispatch"), {}).get("rps", 0)
    goal = ""
    if one and 4 in counts:
        top = max(top, 3 * one)
        with open(os.path.join(data, "workers_goal.dat"), "w") as f:
            f.write(f"4 {3 * one:.0f}\n")
        goal = (f", '{data}/workers_goal.dat' using 1:2 with points pt 8 ps 2 lw 2 lc rgb 'black' "
                "title 'goal: 4 workers >= 3.0 x one (c = 256)'")
    linear = f", {one:.0f} * x with lines dt 3 lc rgb '#888888' title 'one worker x N (c = 256)'" if one else ""
    benchlib.gnuplot(f"""
set terminal svg size 900,560 font 'sans,11' background rgb 'white';
set output '{out}/workers.svg';
set title 'requests/s against worker processes (median of rounds)';
set logscale x 2; set xtics ({", ".join(str(n) for n in counts)}); set xrange [0.8:{max(counts) * 1.25}];
set xlabel 'worker processes (on cores {cores}, 1024 descriptors each)'; set ylabel 'requests/s';
set format y '%.0s%c'; set arrow 1 from 4, graph 0 to 4, graph 1 nohead dt 3 lc rgb '#999999';
set label 1 'goals at 4 workers: sockdispatch >= nginx, >= 3.0 x one worker' at 4, graph 0.96 right offset -0.5,0;
set yrange [0:{top * 1.08:.0f}]; set grid;
set key outside below center maxrows 2 width 1 samplen 3; set bmargin 7;
plot '{dat}' using 1:2 with linespoints lw 2 pt 7 lc rgb '#1f77b4' title 'sockdispatch, c = 256',
     '' using 1:3 with linespoints lw 2 pt 5 lc rgb '#d62728' title 'nginx, c = 256',
     '' using 1:4 with linespoints lw 2 pt 7 dt 2 lc rgb '#1f77b4' title 'sockdispatch, c = 3000',
     '' using 1:5 with linespoints lw 2 pt 5 dt 2 lc rgb '#d62728' title 'nginx, c = 3000'{linear}{goal}
""")


def section(data, out):
    """The section's lines, with its plot drawn; None without measurements."""
    rows = read_rows(data)
    if not rows:
        return None
    med = summarise(rows)
    counts = sorted({n for _, n, _ in med})
    rounds = max(r["round"] for r in rows)
    md = [TITLE + "\n"]
    meta = read_meta(data)
    cpus = os.cpu_count()
    cores = "cores 0..N-1" if meta["side"] == "low" else f"cores {cpus}-N..{cpus - 1}"
    md.append(
        "`bench/run workers`: `sockdispatch-http --workers N` (the example server: one process per worker "
        "under a supervisor, SO_REUSEPORT) against nginx with `worker_processes N`. Each server is started "
        f"afresh for each run under `ulimit -n 1024` and `taskset` on {cores} (the workers inherit it; neither "
        "pins a worker to one core of them), answers `Hello, World!`, and is stopped by its own PID. "
        f"wrk -t{meta['threads']} (plain keep-alive, no pipelining, `ulimit -n 4096`) runs on cores "
        f"{meta['load']}. {rounds} rounds of {meta['seconds']} s per case, the cases interleaved and the two "
        "servers taking turns to go first. This machine is shared with other programs, some pinned to the "
        "same cores: a run in which they had more than 15% of the server's cores is tried again after 2 s, "
        f"up to {meta['tries']} tries, and the least disturbed try counts. Requests/s is the median over "
        "rounds; errors are summed over the rounds (wrk's socket errors and non-2xx answers).\n")
    md.append(
        "nginx runs from a generated configuration: `daemon off`, `master_process on`, `user root`, "
        "`access_log off`, `worker_connections 4096` (the 1024 descriptors bind first), "
        "`keepalive_requests 1000000` (by default this nginx, 1.22, closes a keep-alive connection after "
        "1000 requests and wrk reconnects, a cost ours never asks of wrk), "
        "`listen 127.0.0.1:PORT reuseport` (the same kernel spreading of connections as ours), "
        "`location / { return 200 \"Hello, World!\"; }` with `default_type text/plain`; no "
        "`worker_cpu_affinity`, since ours does not pin its workers either. Its answer is 161 bytes (Date, "
        "Server and Connection headers), ours 100.\n")
    md.append("| workers | c | sockdispatch req/s | nginx req/s | sockdispatch / nginx | sockdispatch errors | "
              "nginx errors |")
    md.append("|---:|---:|---:|---:|---:|---|---|")
    detail = []
    for c in (256, 3000):
        for n in counts:
            sd, ng = med.get((c, n, "sockdispatch")), med.get((c, n, "nginx"))
            if not sd or not ng:
                continue
            cap, evicted, refused, most = evictions(sd["said"])
            at_cap = f"{most} of {cap}"
            if evicted or refused:
                at_cap += f"; {evicted} evicted, {refused} refused"
            ng_err = errors_text(ng["errors"])
            if limit_lines(ng["said"]):
                ng_err += f" ({limit_lines(ng['said'])} accept() out of descriptors in error.log)"
            md.append(f"| {n} | {c} | {sd['rps']:.0f} | {ng['rps']:.0f} | {div(sd['rps'], ng['rps']):.2f} | "
                      f"{errors_text(sd['errors'])} | {ng_err} |")
            detail.append(f"| {n} | {c} | {sd['lo']}-{sd['hi']} | {ng['lo']}-{ng['hi']} | {at_cap} | "
                          f"{sd['own']:.2f} / {ng['own']:.2f} | "
                          f"{max(sd['others'], 0):.2f} / {max(ng['others'], 0):.2f} | "
                          f"{sd['load']:.2f} / {ng['load']:.2f} | {sd['cpu_rate']:.0f} / {ng['cpu_rate']:.0f} |")
    md.append("")
    md.append("Where the connections went, and who had the cores. *fds per worker*: the descriptors the least "
              "and the most loaded worker held halfway through a run (its connections plus a few of its own), "
              "over all rounds. *most accepted by one worker*: the connections one of our workers accepted in a "
              f"run, against its cap. *server cores*: of the time of the server's {cores} during a run, the "
              "share the server's processes had (*own*; 1.00 is all of it) and the share of everything else "
              "that kept them busy (*rest*: other programs on this shared machine, softirq not charged to a "
              "process, steal; alone, ours and nginx leave under 0.10). "
              "*wrk cores busy*: the same for the load cores, all processes. *requests per CPU second*: "
              "requests/s over the CPU time the server's processes had, which other programs taking its cores "
              "do not move while the server is the bottleneck. Medians over rounds; ours / nginx in each cell.\n")
    md.append("| workers | c | fds per worker, ours | fds per worker, nginx | most accepted by one worker, of "
              "its cap | server cores: own | server cores: rest | wrk cores busy | requests per CPU second |")
    md.append("|---:|---:|---:|---:|---|---:|---:|---:|---:|")
    md += detail
    md.append("")

    # Ratios are taken within a round, where the two runs are seconds apart,
    # then their median: the machine's drift cancels in them.
    goals = []
    if (256, 4, "sockdispatch") in med:
        ratios = {c: paired(rows, (c, 4, "sockdispatch"), (c, 4, "nginx")) for c in (256, 3000)}
        cpu = {c: paired(rows, (c, 4, "sockdispatch"), (c, 4, "nginx"), cpu_rate) for c in (256, 3000)}
        goals.append(("4 workers: requests/s >= 1.0 x nginx with 4 workers (median of per-round ratios)",
                      ", ".join(f"c = {c} {v:.2f}" for c, v in ratios.items()) + "; per CPU second the server "
                      "had: " + ", ".join(f"c = {c} {v:.2f}" for c, v in cpu.items()) + "; c = 256 " +
                      quiet_ratio(rows, (256, 4, "sockdispatch"), (256, 4, "nginx")),
                      all(v >= 1.0 for v in ratios.values())))
        if (256, 1, "sockdispatch") in med:
            scale = paired(rows, (256, 4, "sockdispatch"), (256, 1, "sockdispatch"))
            nginx_scale = paired(rows, (256, 4, "nginx"), (256, 1, "nginx"))
            # Had each server its cores to itself: requests per CPU second, times the cores.
            cpu_scale = 4 * paired(rows, (256, 4, "sockdispatch"), (256, 1, "sockdispatch"), cpu_rate)
            nginx_cpu_scale = 4 * paired(rows, (256, 4, "nginx"), (256, 1, "nginx"), cpu_rate)
            goals.append(("4 workers: requests/s >= 3.0 x one worker (c = 256, median of per-round ratios)",
                          f"{scale:.2f} (nginx {nginx_scale:.2f}); per CPU second the server had, times 4: "
                          f"{cpu_scale:.2f} (nginx {nginx_cpu_scale:.2f}); " +
                          quiet_ratio(rows, (256, 4, "sockdispatch"), (256, 1, "sockdispatch")) + "; nginx " +
                          quiet_ratio(rows, (256, 4, "nginx"), (256, 1, "nginx")), scale >= 3.0))
    if (3000, 4, "sockdispatch") in med:
        sd = med[(3000, 4, "sockdispatch")]
        cap, evicted, refused, most = evictions(sd["said"])
        goals.append(("c = 3000, 4 workers: 0 errors, and no worker at its cap",
                      f"errors {errors_text(sd['errors'])} over {sd['rounds']} rounds; most connections "
                      f"accepted by one worker {most} of its cap {cap}; {evicted} evicted, {refused} refused",
                      not any(sd["errors"]) and most < cap and evicted == refused == 0))
    md.append("| goal | measured | met |")
    md.append("|---|---|---|")
    md += [benchlib.goal_row(g, v, ok) for g, v, ok in goals]
    md.append("")
    notes = os.path.join(os.path.dirname(os.path.abspath(__file__)), "workers_notes.md")
    if os.path.exists(notes):
        md.append(open(notes).read().strip() + "\n")
    md.append("![requests per second against workers](workers.svg)\n")
    plot(med, counts, out, data, cores.replace("cores ", ""))
    return md


def carried(results):
    """The section as it stands in an existing RESULTS.md (empty if there is none)."""
    text = benchlib.current(results, TITLE)
    return [text] if text else []


if __name__ == "__main__":
    data, out = sys.argv[1], sys.argv[2]
    md = section(data, out)
    if md is None:
        sys.exit(f"no measurements in {data}/workers.tsv")
    benchlib.splice(os.path.join(out, "RESULTS.md"), md)
