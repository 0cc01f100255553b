# Keep-alive clients that log every request they send and every answer they
# get, for bench/process_life.sh and the example tests (workers_stop.sh, https_reload.sh):
#
#   life_clients.py PORT CLIENTS READY END [--tls] [--seconds N] [--log FILE]
#
# Each client sends "GET /", reads the whole answer, and sends the next one on
# the same connection. An answer with "Connection: close", or a close seen
# between two requests, makes it connect again; a connection refused is
# retried every 20 ms. A request sent whose answer never comes whole (end of
# stream, reset, 10 s of silence) is lost. READY is written once every client
# has had an answer; the clients stop when END appears, or after --seconds
# (default 60). Prints one line:
#   sent S answered A lost L reconnects R refused F
import os
import select
import socket
import ssl
import sys
import threading
import time

args = sys.argv[1:]
port, clients, ready_file, end_file = int(args[0]), int(args[1]), args[2], args[3]
use_tls = "--tls" in args
seconds = float(args[args.index("--seconds") + 1]) if "--seconds" in args else 60.0
log_path = args[args.index("--log") + 1] if "--log" in args else None
REQUEST = b"GET / HTTP/1.1\r\nHost: life\r\n\r\n"
deadline = time.monotonic() + seconds
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
lock = threading.Lock()
events = []  # (monotonic time, client, what)
totals = {"sent": 0, "answered": 0, "lost": 0, "reconnects": 0, "refused": 0}
answered_once = threading.Semaphore(0)
failures = []
threading.excepthook = lambda hook: failures.append(repr(hook.exc_value))


def note(client, what):
    with lock:
        totals[what] += 1
        if log_path:
            events.append((time.monotonic(), client, what))


def ended():
    return os.path.exists(end_file) or time.monotonic() > deadline


# One try: None for a refusal (or a handshake that failed).
def connect():
    try:
        raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    except OSError:
        return None
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if not use_tls:
        return raw
    try:
        return context.wrap_socket(raw)
    except (OSError, ssl.SSLError):
        raw.close()
        return None


# Between two requests nothing is due from the server: readable means it
# closed (end of stream, reset, a TLS close), unless over TLS it was only a
# late handshake message such as a session ticket.
def closed_meanwhile(s):
    if use_tls and s.pending():
        return True
    readable, _, _ = select.select([s], [], [], 0)
    if not readable:
        return False
    if not use_tls:
        return True
    s.setblocking(False)
    try:
        s.recv(1)
        return True
    except ssl.SSLWantReadError:
        return False
    except OSError:
        return True
    finally:
        s.settimeout(10)


# The whole answer: its head and a body of Content-Length bytes.
def read_answer(s):
    got = b""
    while True:
        end = got.find(b"\r\n\r\n")
        if end >= 0:
            head = got[:end].lower()
            length = 0
            for line in head.split(b"\r\n"):
                if line.startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
            if len(got) >= end + 4 + length:
                return head
        part = s.recv(65536)
        if not part:
            return None
        got += part


def client(index):
    s = None
    first = True
    while not ended():
        if s is None:
            s = connect()
            if s is None:
                if ended():
                    break
                note(index, "refused")
                time.sleep(0.02)
                continue
            s.settimeout(10)
        elif closed_meanwhile(s):
            s.close()
            s = None
            note(index, "reconnects")
            continue
        try:
            s.sendall(REQUEST)
        except (OSError, ssl.SSLError):
            # Refused before a byte went out: the close came as we wrote.
            s.close()
            s = None
            note(index, "reconnects")
            continue
        note(index, "sent")
        try:
            head = read_answer(s)
        except (OSError, ssl.SSLError, socket.timeout):
            head = None
        if head is None or not head.startswith(b"http/1.1 200"):
            note(index, "lost")
            s.close()
            s = None
            continue
        note(index, "answered")
        if first:
            first = False
            answered_once.release()
        if b"connection: close" in head:
            s.close()
            s = None
            note(index, "reconnects")
    if s is not None:
        s.close()
    if first:
        answered_once.release()


threads = [threading.Thread(target=client, args=(i,), daemon=True) for i in range(clients)]
for t in threads:
    t.start()
for _ in threads:
    answered_once.acquire(timeout=max(0.0, deadline - time.monotonic()))
open(ready_file, "w").close()
for t in threads:
    t.join(max(0.0, deadline + 15 - time.monotonic()))
if log_path:
    with open(log_path, "w") as f:
        for when, who, what in events:
            f.write("%.6f %d %s\n" % (when, who, what))
print("sent %(sent)d answered %(answered)d lost %(lost)d reconnects %(reconnects)d refused %(refused)d" % totals)
if failures:
    sys.exit("a client failed: " + failures[0])
