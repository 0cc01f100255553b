#!/usr/bin/env python3
"""Writes the section "HTTPS against nginx" into bench/RESULTS.md from what bench/https.sh measured.

    https_report.py TSV NEGOTIATED RESULTS_MD SECONDS ROUNDS THREADS LOAD_CORES WIDE FIRST_CORE
                    NGINX_VERSION OPENSSL_VERSION

TSV: round, mode (keep, close), workers, connections, server, wrk threads, requests/s, requests, the
server's CPU ticks, wrk's CPU seconds, wrk's errors. NEGOTIATED: server, protocol, suite, group.
"""
import statistics
import sys

sys.dont_write_bytecode = True  # no __pycache__ beside the sources
import benchlib  # noqa: E402

(tsv, negotiated, results, seconds, rounds, threads, load_cores, wide, first_core, nginx_version,
 openssl_version) = sys.argv[1:]
TITLE = "## HTTPS against nginx"
NOTES = """
Where the time goes (measured by hand before the read-ahead below, 1 worker, c = 256, `perf record` and
`strace -c` on the server): most of either server's CPU is the kernel's (TCP over loopback: ours about
65 % of the samples, nginx 56 %), then OpenSSL (libcrypto and libssl, about 23 % for both: AES-GCM, and
OpenSSL 3's lookups per record, OSSL_PARAM_locate and strcmp under EVP_CIPHER_CTX_ctrl, and
ERR_clear_error before each SSL_read and SSL_write); the server's own code is 3 to 4 % of ours (dispatch
walk, connection, parser) and 11.5 % of nginx. A request costs ours one read and one write now, nginx
two reads (the second returns EAGAIN) and one write. Before, ours read each record in two (its 5-byte
header, then its body): with read-ahead (`SSL_CTX_set_read_ahead`, the records beyond the first held in
the transport and counted as buffered input) ours' CPU per request fell by 11 % at c = 64 and 6 % at c =
256 (10 rounds of 3 s, old and new alternating). `SSL_MODE_RELEASE_BUFFERS` (frees a connection's record
buffers, about 34 KB, while they are empty) measured within the noise (-6 % at c = 256, +2.5 % at c =
64); it is set since idle connections were made light, for the memory it saves. With 4 workers wrk -t4
is about as busy as the servers, so those rows are partly the client's; the -t8 rows load the servers to
their cores. Other jobs share this machine's cores: the ranges show how far one run moves; CPU per
request moves less than requests/s. The server picks its chains by the client's server name (a
handshake switches to a context made once for them), keeps its own cipher order, and the HTTP example's
HTTPS answers carry Strict-Transport-Security (45 bytes more each).

Connection: close makes every request a new connection with its own handshake (OpenSSL 3.0's resumed TLS
1.3 one, X25519, two session tickets), about the same CPU for both servers and one core's worth at this
rate, so the server is the limit there. The two run the same code for it: under callgrind, 2.55 million
instructions a request for ours, 2.58 million for nginx; about 808 and 833 mallocs a connection, the same
sizes. System calls a request (`perf stat`): ours 21, nginx 19. Ours reads 6 times (nginx 4 reads and a
peek), sends twice where nginx writes 4 times (the records of one callback gather: the session tickets,
the answer and the close_notify leave in one send), and adds a `shutdown` and the linger's reads (the
lingering close reads the client's rest before it closes, where nginx closes at once), one `epoll_ctl`
(the delete before a close that keeps a forked child's copy out of the set) and a `setsockopt`
(SO_SNDBUF). What differed was how many handshakes ran at once. The listener took up to 64 clients a
readiness, so each client wrk had waiting was accepted at once and its handshake begun: 60 or more at a
time, their state (tens of KB in hundreds of heap blocks each) crowding the core's cache, and malloc
falling out of its per-thread cache into glibc's bins (`_int_malloc`, `unlink_chunk`,
`malloc_consolidate`: 6.3-6.5 % of our samples against about 2.4 % of nginx's, which made one accept a wait
under this load and held about 14 descriptors, where ours held 13 to 82). A
listener's batch now stops, after its first accept, once 4 of the loop's connections are handshaking
(`listener_options::max_handshakes`): the same load holds about 20 descriptors, and those functions take
2.5-2.7 % (1 handshake: 2.4 %, 8: 3.3-3.6 %, 16: 4.2-4.4 %, two runs each). In 10 rounds of 3 s, the build
before and after and nginx alternating on core 0: before 0.97x nginx's requests/s (0.92x paired by round,
1.09x its CPU per request), after 1.04x (0.96x paired, 1.04x CPU). With 500 clients that connect and never
send a ClientHello beside the load, the close-mode latency fell from 12.7-13.4 ms to 0.5-0.8 ms, and
keep-alive stayed within the noise. Two runs of this script with it, 9 rounds each, the table's the
second: Connection: close with wrk -t4 at 1.00x nginx's requests/s and 1.00x its CPU per request by
the medians (0.97x and 1.03x paired) in the first, 0.83x and 1.20x (0.93x and 1.08x paired) in the
second, and with wrk -t8 (the second run only) 1.03x and 0.97x (1.00x and 1.00x paired); the run of 7
rounds before the bound measured 0.88x and 1.14x. The keep-alive rows move as far between the two runs
(1 worker, c = 256: 1.16x, then 0.92x; paired 1.17x, then 1.01x). What is left between the two servers in
close mode is within this machine's noise, and in system calls the lingering close's few, which ours
keeps on purpose. A third run (3 rounds) measured close mode at 1.01x and 0.96x by the medians (wrk -t4
and -t8; paired 1.08x and 1.04x). Pooled over every paired round of close mode so far (the three runs and
8 more rounds alternating on core 0 alone), one round's ratio lies anywhere from 0.67x to 1.20x; their
median is 0.98x with wrk -t4 (20 rounds) and 1.02x with wrk -t8 (12 rounds), so this machine cannot tell
the two apart.
"""

runs = {}  # (mode, workers, connections, wrk threads) -> server -> [(rps, cpu us/request, wrk cores, errors)]
for f in benchlib.read_tsv(tsv):
    rnd, mode, workers, conns, server, t, rps, total, ticks, wrk_cpu = f[:10]
    cpu = benchlib.per_request(ticks, int(total), 1e6)
    runs.setdefault((mode, int(workers), int(conns), int(t)), {}).setdefault(server, []).append(
        (float(rps), cpu if cpu == cpu else 0.0, float(wrk_cpu) / float(seconds),
         f[10].strip() if len(f) > 10 else "", rnd))


def paired(ours, nginx):
    """The medians of ours / nginx within each round: the two ran back to back, so a round's ratio
    leaves out how far the machine moved between rounds."""
    theirs = {x[4]: x for x in nginx}
    pairs = [(x[0] / theirs[x[4]][0], x[1] / theirs[x[4]][1]) for x in ours
             if x[4] in theirs and theirs[x[4]][0] and theirs[x[4]][1]]
    if not pairs:
        return "-"
    return f"{statistics.median(p[0] for p in pairs):.2f}x; {statistics.median(p[1] for p in pairs):.2f}x"


def summary(r):
    rps = [x[0] for x in r]
    return dict(rps=statistics.median(rps), low=min(rps), high=max(rps),
                cpu=statistics.median(x[1] for x in r), cores=statistics.median(x[0] * x[1] / 1e6 for x in r),
                wrk=statistics.median(x[2] for x in r), errors="; ".join(sorted({x[3] for x in r if x[3]})))


nego = {}
for line in open(negotiated):
    parts = line.split()
    nego[parts[0]] = parts[1:]
protocol, suite, group = (nego["ours"] + ["?", "?", "?"])[:3]
cores = "0..N-1" if first_core == "0" else f"{first_core}..{first_core}+N-1"
wide_text = (f" The loads on more than one worker, and Connection: close, also with wrk -t{wide.split(':')[0]} "
             f"on cores {wide.split(':')[1]}, since there wrk -t{threads} is about as busy as the servers."
             if wide else "")

md = [TITLE, "",
      f"`bench/https.sh` (or `bench/run https`): `sockdispatch-http --tls-cert --tls-key` (the host layer's "
      f"example, TLS from `sockdispatch::tls` with its defaults) against nginx {nginx_version}, both on "
      f"OpenSSL {openssl_version}, with the same EC P-256 certificate made by `openssl req` for the run. "
      f"Both negotiate {protocol} with {suite} and key exchange {group} (checked with `openssl s_client` "
      f"before the load; nginx is set to `ssl_protocols {protocol}` and `ssl_conf_command Ciphersuites "
      f"{suite}`, the suite ours and wrk agree on by default). nginx: `reuseport` (a listening socket per "
      f"worker, as ours), session tickets on, `ssl_session_cache builtin:1024` (ours: OpenSSL's cache of "
      f"1024), `keepalive_requests 1000000`, `access_log off`, `return 200 \"Hello, World!\"`. N workers: "
      f"the server (nginx's master and workers, our supervisor and workers) under `taskset` on cores "
      f"{cores}; wrk -t{threads} on cores {load_cores}, keep-alive.{wide_text} {rounds} rounds of {seconds} s, "
      f"the two servers back to back in each round, their order reversed every other round; each run "
      f"starts a fresh server, so the connections' handshakes fall inside it. CPU per request: the "
      f"utime+stime of the server's processes over the run, over wrk's requests. Server cores and wrk "
      f"cores: each one's CPU over the run's length (N, or wrk's thread count, means that side was the "
      f"limit). Medians of the rounds, the range of requests/s in brackets; ratios: ours / nginx of the "
      f"medians; paired: the median of the rounds' own ratios (requests/s; CPU per request). The goal: "
      f"requests/s at least nginx's.", "",
      "| workers | load | server | requests/s (range) | CPU µs/request | server cores | wrk cores | "
      "ratio to nginx, requests/s | ratio to nginx, CPU/request | paired by round | goal ≥ 1.0x |",
      "|---:|---|---|---:|---:|---:|---:|---:|---:|---:|---|"]
keys = sorted(runs, key=lambda k: (k[0] != "keep", k[1], k[3], k[2]))
for key in keys:
    mode, workers, conns, t = key
    if "ours" not in runs[key] or "nginx" not in runs[key]:
        continue
    o, n = summary(runs[key]["ours"]), summary(runs[key]["nginx"])
    load = f"c = {conns}, wrk -t{t}" + (", Connection: close" if mode == "close" else "")
    rps_ratio = o["rps"] / n["rps"] if n["rps"] else 0
    cpu_ratio = o["cpu"] / n["cpu"] if n["cpu"] else 0
    for name, v in (("sockdispatch", o), ("nginx", n)):
        tail = (f"{rps_ratio:.2f}x | {cpu_ratio:.2f}x | {paired(runs[key]['ours'], runs[key]['nginx'])} | "
                f"{'yes' if rps_ratio >= 1.0 else 'no'}" if v is o else "- | - | - |")
        errors = f" wrk: {v['errors']}" if v["errors"] else ""
        md.append(f"| {workers} | {load} | {name} | {v['rps']:,.0f} ({v['low']:,.0f}-{v['high']:,.0f}) | "
                  f"{v['cpu']:.1f} | {v['cores']:.2f} | {v['wrk']:.1f} | {tail}{errors} |")
md += ["", "\n\n".join(" ".join(p.split()) for p in NOTES.strip().split("\n\n")), ""]

benchlib.splice(results, md, before_goals=False)
print(f"https: {len(keys)} loads written to {results}")
