#!/usr/bin/env python3
"""Writes bench/RESULTS.md and the two plots from what bench/run measured."""
import os
import platform
import re
import statistics
import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
import benchlib  # noqa: E402
import workers_report  # noqa: E402
from benchlib import div, number, per_request, read_tsv  # noqa: E402


def format_count(n):
    return f"10^{len(n) - 1}" if n.startswith("1") and set(n[1:]) <= {"0"} and len(n) > 1 else n


def timers_section(data):
    """The "Timers" section from timer_bench's summary; none before it has run."""
    path = os.path.join(data, "timers.txt")
    if not os.path.exists(path):
        return []
    sizes, rows = {}, {}
    on = False
    for line in open(path):
        if line.startswith("summary:"):
            on = True
            sizes = dict(re.findall(r"(\w+)=(\d+)", line))
            continue
        f = line.split()
        if on and len(f) == 4 and f[0] != "row":
            rows[f[0]] = f[1:]
    n, live = format_count(sizes.get("n", "?")), format_count(sizes.get("live", "?"))
    labels = [
        ("schedule_cancel", f"schedule + cancel, {n} timers (one start and one cancel)"),
        ("schedule_fire", f"schedule + fire, {n} timers (one start, its removal and callback)"),
        ("refresh", f"idle refresh per read, {live} live timers (library lazy, libevent re-arms)"),
        ("rearm", f"re-arm per read, {live} live timers (both re-arm)"),
    ]
    md = ["## Timers\n",
          "`bench/timers`: the host layer's timer queue (`timer.h`, a 4-ary heap) against libevent's timer "
          "events (`evtimer_new`, `evtimer_add`, `evtimer_del` on an `event_base` with default flags), the same "
          "random inputs for both, in one run pinned to one core; medians of 5 repetitions in random order, "
          "ns per operation.\n",
          "| operation | library ns/op | libevent ns/op | ratio | goal |",
          "|---|---:|---:|---:|---|"]
    for key, label in labels:
        if key not in rows:
            continue
        lib, ev, ratio = rows[key]
        if ev == "-":
            md.append(f"| {label} | {float(lib):.1f} | - | - | <= 1.00: - |")
        else:
            md.append(f"| {label} | {float(lib):.1f} | {float(ev):.1f} | {float(ratio):.2f} | "
                      f"<= 1.00: {'yes' if float(ratio) <= 1.0 else 'no'} |")
    md.append("")
    reads_per_fire = f"{1e6 / int(sizes['live']):.0f}" if sizes.get("live", "").isdigit() else "?"
    md.append("*schedule + cancel*: every timer started with a random delay of up to 1 s, then all cancelled in "
              "random order; each start reads the clock (the library CLOCK_MONOTONIC, libevent outside its loop "
              "CLOCK_MONOTONIC_COARSE). *schedule + fire*: random delays of up to 1 ms, then every timer fired. "
              "The library's clock is a `manual_clock` moved past every due time before one `run_due`; "
              "libevent's is real, so the few ms until its coarse clock is past every due time are waited out "
              "untimed, then `event_base_loop(EVLOOP_NONBLOCK)` runs until all have fired (one pass, as a rule). "
              "*idle refresh*: a read of one of the live connections, in random order, each holding a 1 s idle "
              "timer. The library's way is lazy: the read stores the loop's cached time, the timer re-checks "
              "when it fires and re-arms at the last activity plus the timeout; with simulated time moving "
              f"1 us a read, each timer fires about once in {reads_per_fire} reads of its connection, and those "
              "firings are timed too. libevent's way is `evtimer_add` on every read, run from a callback inside its loop "
              "so that it reads the loop's cached time. *re-arm*: the same reads, the library also re-arming on "
              "each (`start_at` the cached time plus the timeout): the queue's own re-arm against libevent's.\n")
    return md


# bench/run timers: only that section changes, the others stay as measured.
if len(sys.argv) == 4 and sys.argv[1] == "--timers":
    section = timers_section(sys.argv[2])
    if not section:
        sys.exit(f"no {os.path.join(sys.argv[2], 'timers.txt')}: bench/run timers writes it")
    benchlib.splice(os.path.join(sys.argv[3], "RESULTS.md"), section)
    sys.exit(0)

data, out, run_seconds, rounds = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
SERVERS = ["sockdispatch", "select", "epoll", "libevent", "libevent-select", "libuv", "asio"]
CASES = ["1", "16", "64", "256", "1000", "idle"]
PEERS_LIBS = ["libevent", "libevent-select", "libuv", "asio"]


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown"


def read_summary(path):
    """The table pass_bench prints after its run: {case: {N: (lib, base, bare, ratio, own)}}, slopes."""
    rows, slopes = {}, {}
    if not os.path.exists(path):
        return rows, slopes
    on = False
    for line in open(path):
        if line.startswith("summary:"):
            on = True
            continue
        if not on:
            continue
        m = re.match(r"(\w+)\s+slope .*: ([-\d.]+) ns", line)
        if m:
            slopes[m.group(1)] = float(m.group(2))
            continue
        f = line.split()
        if len(f) == 7 and f[1].isdigit():
            rows.setdefault(f[0], {})[int(f[1])] = tuple(float(x) for x in f[2:])
    return rows, slopes


def latency_ms(text):
    m = re.match(r"([\d.]+)(us|ms|s)$", text or "")
    if not m:
        return float("nan")
    v = float(m.group(1))
    return v / 1000 if m.group(2) == "us" else v * 1000 if m.group(2) == "s" else v


def example_section(data, run_seconds):
    """The section on sockdispatch-http against the responder, and its goal row; nothing without data."""
    ex_rows = read_tsv(os.path.join(data, "http_example.tsv"))
    if not ex_rows:
        return [], None
    out, goal = [], None
    ex_cases = ["64", "1000", "64p", "1000p"]
    ex = {}
    for rnd, case, server, rps, ticks, total in ex_rows:
        ex.setdefault(case, {}).setdefault(rnd, {})[server] = (number(rps), per_request(ticks, total, 1e6))
    ex_rounds = len({r[0] for r in ex_rows})
    core_file = os.path.join(data, "http_example_core")
    core = open(core_file).read().strip() if os.path.exists(core_file) else ""
    pinned = f"pinned to core {core}" if core else "pinned to one core"
    out.append("## The example HTTP server against the responder\n")
    out.append(f"`sockdispatch-http` (examples/http: a whole HTTP/1.1 request parser, fixed answers) and the "
              f"responder of `bench/peers` on the library (`sockdispatch_http`), the same load for both: server "
              f"{pinned}, wrk with 8 threads on others, with and without 16-deep pipelining; "
              f"{ex_rounds} rounds of {run_seconds} s, the two servers in random order within a round. CPU is "
              "the server's utime+stime per request; medians over rounds, and the ratio is the median of each "
              "round's ratio, with the standard deviation of those ratios: on a shared machine one round says "
              "little.\n")
    out.append("| c | pipelined | example CPU us/request | responder CPU us/request | example / responder | "
              "sd of a round's ratio | example requests/s | responder requests/s |")
    out.append("|---:|---|---:|---:|---:|---:|---:|---:|")
    worst = {}
    for case in ex_cases:
        if case not in ex:
            continue
        pairs = [v for v in ex[case].values() if "example" in v and "responder" in v]
        if not pairs:
            continue
        ratios = [v["example"][1] / v["responder"][1] for v in pairs]
        ratio = statistics.median(ratios)
        spread = statistics.stdev(ratios) if len(ratios) > 1 else float("nan")
        worst[case] = ratio
        med_of = lambda server, i: statistics.median(v[server][i] for v in pairs)
        out.append(f"| {case.rstrip('p')} | {'yes' if case.endswith('p') else 'no'} | {med_of('example', 1):.3f} | "
                  f"{med_of('responder', 1):.3f} | {ratio:.3f} | {spread:.3f} | {med_of('example', 0):.0f} | "
                  f"{med_of('responder', 0):.0f} |")
    out.append("")
    cg_rows = {r[0]: int(r[1]) / int(r[2]) for r in read_tsv(os.path.join(data, "http_example_callgrind.tsv"))
               if len(r) == 3 and r[1] and r[2] and int(r[2]) > 0}
    if "example" in cg_rows and "responder" in cg_rows:
        out.append(f"Instructions in user space per request, which the machine's load does not change (callgrind, "
                  f"c = 64 pipelined): example {cg_rows['example']:.0f}, responder {cg_rows['responder']:.0f}. "
                  "The difference is the parser's reading of the whole head (every byte looked at for CR, LF and "
                  "NUL, the request line and each header name checked), where the responder only looks for the "
                  "blank line, and the choice of answer; the system calls per request are the same.\n")
    if worst:
        goal = (("sockdispatch-http CPU/request <= 1.03 x the responder, c = 64 and 1000, with and without "
                      "pipelining", ", ".join(f"c={c.rstrip('p')}{' pipelined' if c.endswith('p') else ''} "
                                               f"{v:.3f}" for c, v in worst.items()),
                      max(worst.values()) <= 1.03))
    return out, goal


# bench/run http-example: only that section and its goal row change.
if len(sys.argv) == 5 and sys.argv[1] == "--http-example":
    section, row = example_section(sys.argv[2], sys.argv[4])
    if not section:
        sys.exit(f"no {os.path.join(sys.argv[2], 'http_example.tsv')}: bench/run http-example writes it")
    results = os.path.join(sys.argv[3], "RESULTS.md")
    benchlib.splice(results, section)
    if row:
        g, v, ok = row
        text = open(results).read().split("\n")
        line = benchlib.goal_row(g, v, ok)
        at = next((i for i, l in enumerate(text) if l.startswith(f"| {g.split(' <=')[0]} ")), None)
        if at is None:  # a new row, at the end of the goals table
            goals_at = next((i for i, l in enumerate(text) if l.strip() == "## Goals"), None)
            if goals_at is not None:
                at = goals_at + 1
                while at < len(text) and (not text[at].startswith("|") or text[at + 1 : at + 2] and
                                          text[at + 1].startswith("|")):
                    at += 1
                text.insert(at + 1, line)
        else:
            text[at] = line
        open(results, "w").write("\n".join(text))
    sys.exit(0)


md = []
md.append("# Benchmark results\n")
md.append("Written by `bench/run` (reproduce with `bench/run`; `bench/run pass`, `bench/run peers` or "
          "`bench/run timers` for one part).\n")
md.append(f"Machine: {os.cpu_count()} CPUs, {cpu_model()}, Linux {platform.release()}. "
          "Shared and virtualised: figures move by a few per cent from run to run.\n")

# ---- pass ----
quiet, quiet_slopes = read_summary(os.path.join(data, "pass_quiet.txt"))
diag, _ = read_summary(os.path.join(data, "pass_diagnostics.txt"))
goals = []
if quiet:
    md.append("## Cost of one pass\n")
    md.append("`bench/pass`: `dispatcher::poll` with N registered socketpairs (peers above descriptor 1024), "
              "zero timeout, every channel's `readable` true. *idle*: nothing ready; *ready*: one byte written "
              "to every peer before the pass, each read event reads it; *one*: one byte to the last channel only. "
              "The writes are inside the timed region for all three columns. *baseline*: the same work by hand "
              "(both sets rebuilt, `select(1024, ...)`, an ascending array walked with real virtual calls); "
              "*bare*: `select` on a prepared set plus the reads. Host print functions return at once. "
              "Times are medians of 5 repetitions run in random order, ns per pass.\n")
    md.append("| case | N | library | baseline | bare select | library / baseline | (library - bare) / N |")
    md.append("|---|---:|---:|---:|---:|---:|---:|")
    for c in ("idle", "ready", "one"):
        for n, (lib, base, bare, ratio, own) in sorted(quiet.get(c, {}).items()):
            md.append(f"| {c} | {n} | {lib:.0f} | {base:.0f} | {bare:.0f} | {ratio:.3f} | {own:.1f} |")
    md.append("")
    md.append("Slope over N of (library - bare select), the library's own user-space cost per channel per pass, "
              "trace calls included: " + ", ".join(f"{c} {v:.1f} ns" for c, v in quiet_slopes.items()) + ".\n")
    if diag:
        md.append("With the default diagnostics (`sockdispatch::diagnostics`, trace off), library / baseline: " +
                  "; ".join(f"{c} " + ", ".join(f"N={n} {v[3]:.3f}" for n, v in sorted(diag[c].items()))
                            for c in ("idle", "ready", "one") if c in diag) + ".\n")
    worst = max(v[3] for c in quiet.values() for v in c.values())
    goals.append(("pass time, library / baseline <= 1.10 at every N", f"worst {worst:.3f}",
                  worst <= 1.10))
    idle_ratio = {n: quiet.get("idle", {}).get(n, (0, 0, 0, float("nan")))[3] for n in (256, 1000)}
    goals.append(("idle pass time, library / baseline <= 1.08 at N = 256 and N = 1000",
                  ", ".join(f"N={n} {v:.3f}" for n, v in idle_ratio.items()),
                  all(v <= 1.08 for v in idle_ratio.values())))
    # The idle case isolates the walks; with every channel ready the writes and
    # wake-ups of 2N socket calls swamp a few ns per channel, so that slope is noisy.
    sl = quiet_slopes.get("idle", float("nan"))
    goals.append(("own cost per channel per pass <= 40 ns (slope of library - bare)",
                  ", ".join(f"{c} {v:.1f} ns" for c, v in quiet_slopes.items()) + " (idle is the clean one)",
                  sl <= 40))

cg = read_tsv(os.path.join(data, "callgrind.tsv"))
if cg:
    md.append("### Instructions per pass (callgrind, user space only)\n")
    md.append("| N | case | library | baseline | bare select | library / baseline | (library - bare) / N |")
    md.append("|---:|---|---:|---:|---:|---:|---:|")
    per = {}
    for n, c, w, passes, got in cg:
        per.setdefault((int(n), c), {})[w] = int(got) / int(passes)
    worst = 0
    for (n, c), v in sorted(per.items()):
        r = v["library"] / v["baseline"]
        worst = max(worst, r)
        md.append(f"| {n} | {c} | {v['library']:.0f} | {v['baseline']:.0f} | {v['bare']:.0f} | {r:.2f} | "
                  f"{(v['library'] - v['bare']) / n:.1f} |")
    md.append("")
    goals.append(("pass instructions, library / baseline <= 1.10", f"worst {worst:.2f}", worst <= 1.10))
    if (1000, "idle") in per:
        v = per[(1000, "idle")]
        own = (v["library"] - v["bare"]) / 1000
        goals.append(("instructions per idle channel <= 60 (N = 1000, (library - bare) / N)", f"{own:.1f}",
                      own <= 60))
    md.append("Where the library's instructions go (callgrind profile, idle, N = 1000, about 56 per channel): "
              "the sweep's walk of the ordered map, from both ends at once, which also copies every entry into a "
              "flat array, about 21 (the tree steps are taken inline); the interest walk over that array, about "
              "32: the two hook calls (the compiler inlines the default `writable` behind a check of the vtable), "
              "the set bit, the \" r %d\" trace call and, after each hook, one comparison of the map's size that "
              "tells the walk no hook changed the map. The baseline walks a flat array with the same two virtual "
              "calls and no trace (about 27 per channel). Nothing is allocated in a pass. The dispatch walk steps "
              "the same array, and jumps from one ready key to the next when fewer than a quarter of the entries "
              "are ready, so idle entries cost nothing there.\n")

# ---- peers ----
rows = read_tsv(os.path.join(data, "peers.tsv"))
if rows:
    res = {}
    for rnd, case, server, rps, p99, ticks, total in rows:
        r = res.setdefault((case, server), {"rps": [], "p99": [], "cpu": []})
        r["rps"].append(number(rps))
        r["p99"].append(latency_ms(p99))
        r["cpu"].append(per_request(ticks, total, 1e5))
    med = {k: {m: statistics.median(v[m]) for m in v} for k, v in res.items()}
    md.append("## HTTP/1.1 plaintext servers\n")
    md.append(f"`bench/peers`: one responder (same parsing and buffers) on each loop; server pinned to one core, "
              f"wrk on others with 16-deep pipelining; {rounds} interleaved rounds of {run_seconds} s per case. "
              "*idle*: 900 idle keep-alive connections held open plus 16 active via wrk. Medians over rounds; "
              "CPU is the server's utime+stime per 100 000 requests; (x) is the ratio to sockdispatch.\n")
    for case in CASES:
        if (case, "sockdispatch") not in med:
            continue
        base = med[(case, "sockdispatch")]
        md.append(f"**c = {case}**" if case != "idle" else "**idle crowd (900 idle + 16 active)**")
        md.append("")
        md.append("| server | requests/s | p99 latency (ms) | CPU s / 100k requests |")
        md.append("|---|---:|---:|---:|")
        for s in SERVERS:
            if (case, s) not in med:
                continue
            m = med[(case, s)]
            md.append(f"| {s} | {m['rps']:.0f} ({div(m['rps'], base['rps']):.2f}) | {m['p99']:.2f} "
                      f"({div(m['p99'], base['p99']):.2f}) | {m['cpu']:.3f} ({div(m['cpu'], base['cpu']):.2f}) |")
        md.append("")
    def ratio(case, s, metric):
        return div(med[(case, "sockdispatch")][metric], med[(case, s)][metric])
    numeric = [c for c in CASES if c != "idle"]
    cpu_sel = {c: ratio(c, "select", "cpu") for c in numeric if (c, "select") in med}
    goals.append(("HTTP CPU/request <= 1.05 x hand-written select loop, every c (library / select)",
                  ", ".join(f"c={c} {v:.2f}" for c, v in cpu_sel.items()), max(cpu_sel.values()) <= 1.05))
    low = ["1", "16", "64", "256"]
    cpu_peer = {s: max(ratio(c, s, "cpu") for c in low if (c, s) in med) for s in PEERS_LIBS}
    goals.append(("HTTP CPU/request <= each peer library at c <= 256 (worst library / peer)",
                  ", ".join(f"{s} {v:.2f}" for s, v in cpu_peer.items()), all(v <= 1.0 for v in cpu_peer.values())))
    rps_peer = {s: min(ratio(c, s, "rps") for c in low if (c, s) in med) for s in ["select", "epoll"] + PEERS_LIBS}
    goals.append(("requests/s >= each peer at c <= 256 (worst library / peer)",
                  ", ".join(f"{s} {v:.2f}" for s, v in rps_peer.items()), all(v >= 1.0 for v in rps_peer.values())))
    if ("idle", "select") in med:
        crowd = ratio("idle", "select", "rps")
        goals.append(("idle crowd requests/s >= 0.95 x hand-written select loop (library / select)",
                      f"{crowd:.2f}", crowd >= 0.95))
    for case in ("1000", "idle"):
        if (case, "epoll") in med and (case, "select") in med:
            goals.append((f"{'c = 1000' if case == '1000' else 'idle crowd'}: the design's penalty (select loop / "
                          "epoll loop) and what the library adds (library / select loop), requests/s and CPU",
                          f"select/epoll rps {div(med[(case, 'select')]['rps'], med[(case, 'epoll')]['rps']):.2f}, "
                          f"cpu {div(med[(case, 'select')]['cpu'], med[(case, 'epoll')]['cpu']):.2f}; "
                          f"library/select rps {ratio(case, 'select', 'rps'):.2f}, "
                          f"cpu {ratio(case, 'select', 'cpu'):.2f}", None))

    with open(os.path.join(data, "rps.dat"), "w") as f:
        f.write("server c16 idle c1000\n")
        for s in SERVERS:
            f.write(f"{s} {med.get(('16', s), {}).get('rps', 0):.0f} {med.get(('idle', s), {}).get('rps', 0):.0f} "
                    f"{med.get(('1000', s), {}).get('rps', 0):.0f}\n")
    # The ratios the goals are about, printed above the bars where a reader looks first.
    def lib_ratio(case, peer):
        a = med.get((case, "sockdispatch"), {}).get("rps", 0)
        b = med.get((case, peer), {}).get("rps", 0)
        return a / b if a and b else float("nan")
    ratio_text = "sockdispatch / select: " + ", ".join(
        f"{name} {lib_ratio(case, 'select'):.2f}x" for case, name in
        [("16", "c = 16"), ("idle", "idle crowd"), ("1000", "c = 1000")]) + "   (goal: idle crowd >= 0.95x)"
    top = max((v.get("rps", 0) for v in med.values()), default=0) or 1
    benchlib.gnuplot(f"""
set terminal svg size 900,500 font 'sans,11' background rgb 'white';
set output '{out}/http_rps.svg';
set title 'requests/s per server (median; one server core)';
set style data histograms; set style histogram clustered gap 1; set style fill solid 0.8 border -1;
set ylabel 'requests/s'; set yrange [0:{top * 1.18:.0f}]; set xrange [-0.6:{len(SERVERS) - 0.4}];
set format y '%.1s%c'; set grid ytics;
set key outside below center horizontal; set xtics rotate by -20;
set label 1 '{ratio_text}' at graph 0.5, graph 0.95 center font 'sans,11';
plot '{data}/rps.dat' every ::1 using 2:xtic(1) title 'c = 16', '' every ::1 using 3 title '16 active + 900 idle', \
     '' every ::1 using 4 title 'c = 1000'
""")

# ---- the example HTTP server against the responder ----
ex_md, ex_goal = example_section(data, run_seconds)
md += ex_md
if ex_goal:
    goals.append(ex_goal)

if quiet:
    with open(os.path.join(data, "pass.dat"), "w") as f:
        f.write("N lib_idle base_idle bare_idle lib_ready base_ready bare_ready\n")
        for n in sorted(quiet["idle"]):
            i, r = quiet["idle"][n], quiet.get("ready", {}).get(n, (0, 0, 0))
            f.write(f"{n} {i[0]} {i[1]} {i[2]} {r[0]} {r[1]} {r[2]}\n")
    benchlib.gnuplot(f"""
set terminal svg size 900,450 font 'sans,11' background rgb 'white';
set output '{out}/pass_cost.svg';
set title 'cost of one pass against registered channels';
set logscale xy; set xlabel 'N channels'; set ylabel 'ns per pass'; set key top left; set grid;
plot '{data}/pass.dat' using 1:2 with linespoints lw 2 title 'library, idle',
     '' using 1:3 with linespoints title 'baseline, idle', '' using 1:4 with linespoints dt 2 title 'bare select, idle',
     '' using 1:5 with linespoints lw 2 title 'library, all ready', '' using 1:6 with linespoints title 'baseline, all ready',
     '' using 1:7 with linespoints dt 2 title 'bare select, all ready'
""")

md.extend(timers_section(data))
# Without measurements of its own this run keeps the section it finds.
md += workers_report.section(data, out) or workers_report.carried(os.path.join(out, "RESULTS.md"))

def old_sections(path):
    """The '## ' sections of an existing RESULTS.md outside the marked ones: (title, text, before goals)."""
    if not os.path.exists(path):
        return []
    text = benchlib.unmarked(open(path).read())
    found, before_goals = [], True
    for part in re.split(r"(?m)^(?=## )", text)[1:]:
        title = part.split("\n", 1)[0].strip()
        if title == "## Goals":
            before_goals = False
        found.append((title, part.rstrip("\n") + "\n", before_goals))
    return found


def old_goal_rows(sections):
    goals_text = next((t for title, t, _ in sections if title == "## Goals"), "")
    return [l for l in goals_text.split("\n") if l.startswith("| ") and not l.startswith("| goal |")]


# What another mode measured (bench/run layer, https, ...) and this run did
# not is kept as it stands, in its place, with its goal rows.
results = os.path.join(out, "RESULTS.md")
previous = old_sections(results)
parts = re.split(r"(?m)^(?=## )", "\n".join(md))
preamble = parts[0]
fresh = [(part.split("\n", 1)[0].strip(), part.rstrip("\n") + "\n") for part in parts[1:]]
written = {title for title, _ in fresh}
carried = [(t, text, before) for t, text, before in previous if t not in written and t != "## Goals"]
place = {title: i for i, (title, _, _) in enumerate(previous)}
ordered = sorted(fresh + [(t, text) for t, text, before in carried if before],
                 key=lambda section: place.get(section[0], len(place)))
md = [preamble.rstrip("\n") + "\n"] + [text for _, text in ordered]

md.append("## Goals\n")
md.append("| goal | measured | met |")
md.append("|---|---|---|")
md += [benchlib.goal_row(g, v, ok) for g, v, ok in goals]
named = {g for g, _, _ in goals}
md += [row for row in old_goal_rows(previous) if row[2:].split(" | ", 1)[0] not in named]
md.append("")
md.append("![pass cost](pass_cost.svg)\n")
md.append("![requests per second](http_rps.svg)\n")
md += [text for _, text, before in carried if not before]

# Sections other scripts write into RESULTS.md (bench/slow_clients.sh) are carried over as they are.
kept = benchlib.marked_sections(results)
with open(results, "w") as f:
    f.write("\n".join(md) + "\n")
    for section in kept:
        f.write("\n" + section)
