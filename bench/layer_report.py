#!/usr/bin/env python3
"""Writes the section "The host layer's cost" into bench/RESULTS.md from what
`bench/run layer` measured, replacing that section if it is there already.

    layer_report.py DATA_DIR RESULTS_MD RUN_SECONDS SERVER_CORE

DATA_DIR/layer.tsv: round, load, server (layer, handwritten, handwritten-fixed),
requests, CPU ticks. DATA_DIR/layer_cg.tsv: load, server, requests, user-space
instructions under callgrind; the loads idle:http and idle:echo are a start
and stop with no load, taken off the others.
"""
import os
import statistics
import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
from benchlib import median_range, per_request, read_tsv, splice  # noqa: E402

data, results, run_seconds, server_core = sys.argv[1:5]
TITLE = "## The host layer's cost"
GOAL = 1.03
LOADS = [
    ("http:64", "HTTP", "wrk c = 64"),
    ("http:1000", "HTTP", "wrk c = 1000"),
    ("pipelined:64", "HTTP", "wrk c = 64, 16-deep pipelining"),
    ("pipelined:1000", "HTTP", "wrk c = 1000, 16-deep pipelining"),
    ("echo:64", "echo", "64 B round trips, c = 64"),
    ("echo:16384", "echo", "16 KiB round trips, c = 64"),
]
BASELINES = [("handwritten", ""), ("handwritten-fixed", ", fixed answers")]


runs = {}  # (load, server) -> {round: ns per request}
for rnd, load, server, requests, ticks in read_tsv(os.path.join(data, "layer.tsv"), 5):
    ns = per_request(ticks, requests, 1e9)
    if ns == ns:
        runs.setdefault((load, server), {})[int(rnd)] = ns

counted = {(load, server): (int(n or 0), int(ir or 0))
           for load, server, n, ir in read_tsv(os.path.join(data, "layer_cg.tsv"), 4)}


def instructions(load, server):
    kind = "echo" if load.startswith("echo") else "http"
    n, ir = counted.get((load, server), (0, 0))
    idle = counted.get((f"idle:{kind}", server), (0, 0))[1]
    return (ir - idle) / n if n > 0 and ir > 0 else float("nan")


rows, rounds = [], 0
for key, server, text in LOADS:
    layer = runs.get((key, "layer"), {})
    for baseline, label in BASELINES:
        hand = runs.get((key, baseline), {})
        paired = sorted(set(layer) & set(hand))
        if not paired:
            continue
        rounds = max(rounds, len(paired))
        ratios = [layer[r] / hand[r] for r in paired]
        med = statistics.median(ratios)
        il, ih = instructions(key, "layer"), instructions(key, baseline)
        rows.append(f"| {server}{label} | {text} | {median_range([layer[r] for r in paired])} | "
                    f"{median_range([hand[r] for r in paired])} | {med:.3f} ({min(ratios):.2f}-{max(ratios):.2f}) | "
                    f"{'yes' if med <= GOAL else 'no'} | {il:.0f} / {ih:.0f} ({il - ih:+.0f}) |")

md = [TITLE, ""]
md.append("`bench/run layer`: the example servers on the host layer (`examples/`, `sockdispatch-http` and "
          "`sockdispatch-echo`) against the same servers as they were written by hand on `dispatcher` before "
          "the layer (`bench/peers/handwritten_http.cpp`, `handwritten_echo.cpp`), from one release build, "
          "each linked with the default diagnostics (trace off). "
          f"Server pinned to core {server_core}, the load on four others with four threads; {rounds} rounds of "
          f"{run_seconds} s, the servers back to back in each round, their order reversed every other round. "
          "HTTP: wrk -t4, with and without `bench/peers/pipeline.lua`. Echo: `bench/peers/echo_load`, 64 "
          "connections each sending one message and waiting for all of it to come back, so a request is a "
          "round trip. *fixed answers*: the hand-written HTTP server built to copy answers written out once, "
          "as the layer's example does, instead of formatting each with snprintf as it did; the same bytes "
          "go out, so those rows differ by the layer alone. "
          "CPU per request: the server's utime+stime from /proc/PID/stat over the load, over the requests "
          "answered. ns/request: median of the rounds (range); ratio: median of the rounds' layer / "
          "hand-written (range). Instructions: user space, one run of each under callgrind (where every "
          "server is saturated), less an idle start and stop; layer / hand-written (difference).\n")
md.append(f"| server | load | layer ns/req | hand-written ns/req | ratio | goal {GOAL:.2f}x | "
          "instructions/req |")
md.append("|---|---|---:|---:|---:|---|---:|")
md += rows
md.append("")
md.append("Against the HTTP server as it was written by hand the layer's example is cheaper: that one formatted "
          "every answer with snprintf, some 1300 instructions a request, where the example copies a fixed one; "
          "the *fixed answers* rows take that difference out. Both servers make the same system calls per "
          "request (perf's syscall tracepoints: one read and one sendto per request, per 16 with pipelining), "
          "so the kernel's TCP path, most of a request's CPU (about 80 % with pipelining, over 90 % for the "
          "echo in a perf profile), is common to both; what the layer adds is user space and cache. Where it "
          "goes (callgrind, echo 64 B, per round trip): the callback scope and settle loop around each read and "
          "the send loop (flush) in place of the hand-written handle_read's inline send, write_input's checks "
          "and buffer swap, on_drained after each echo has gone out (the echo looks and finds nothing to do), "
          "and readable/writable tests over more flags (about 20 instructions each against 7, per channel and "
          "pass). A layer connection is also larger, its flags several cache lines from its queues: with 64 "
          "connections the layer's echo misses the simulated L1 data cache about twice per round trip against "
          "0.1 (callgrind --cache-sim). Between passes the layer reads the clock three times (the timer "
          "timeout, the first stamp, the due timers) and does little else. Other jobs on every core of this "
          "shared machine move a server's CPU per request by 10 to 40 % from run to run, more than the goal's "
          "margin, so the ratio column bounds the layer's cost only to within that spread; the instruction "
          "counts are the steady measure.\n")
splice(results, md, before_goals=False)
print(f"layer's cost: {len(rows)} rows written to {results}")
