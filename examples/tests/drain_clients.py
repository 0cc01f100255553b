# The clients of http_drain.sh, all at once against one sockdispatch-http:
#   half      sends half a request head, and the rest once the stop has come
#   pipelined sends 2,000 requests in one go and reads the answers slowly
#   keepalive 64 clients that send a request, read its answer and log both,
#             over one keep-alive connection each, until the server closes
# It writes READY once every client is under way, waits for the test to write
# STOPPED (the server has its SIGTERM), and prints one line per client kind.
# Every wait is bounded; the whole run ends within 60 s.
import os
import socket
import sys
import threading
import time

port = int(sys.argv[1])
ready_file, stopped_file = sys.argv[2], sys.argv[3]
REQUEST = b"GET / HTTP/1.1\r\nHost: drain\r\n\r\n"
OK = b"HTTP/1.1 200 OK\r\n"
deadline = time.monotonic() + 60
results = {}
lock = threading.Lock()


def connect(receive_buffer=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    s.connect(("127.0.0.1", port))
    s.settimeout(20)
    return s


def wait_for(path):
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise SystemExit("gave up waiting for " + path)
        time.sleep(0.01)


# Reads to the end of stream; a reset counts as an end, noted.
def read_all(s, chunk=65536, pause=0.0):
    got, reset = b"", False
    while time.monotonic() < deadline:
        try:
            part = s.recv(chunk)
        except ConnectionResetError:
            reset = True
            break
        if not part:
            break
        got += part
        if pause:
            time.sleep(pause)
    return got, reset


def half(started):
    s = connect()
    s.sendall(REQUEST[:20])
    started.set()
    wait_for(stopped_file)
    time.sleep(0.3)  # well into the drain
    s.sendall(REQUEST[20:])
    got, reset = read_all(s)
    answered = got.count(OK)
    closes = b"Connection: close\r\n" in got
    with lock:
        results["half"] = "half: %d answered, %s, %s" % (
            answered, "Connection: close" if closes else "kept alive", "reset" if reset else "closed")


def pipelined(started):
    s = connect(receive_buffer=4096)
    sender = threading.Thread(target=s.sendall, args=(REQUEST * 2000,))
    sender.start()
    started.set()
    got, reset = read_all(s, chunk=1024, pause=0.01)
    sender.join(20)
    with lock:
        results["pipelined"] = "pipelined: %d answered of 2000, %s" % (got.count(OK), "reset" if reset else "closed")


def keepalive(index, started, log):
    s = connect()
    started.set()
    pause = 1.5 if index % 8 == 0 else 0.002 * (index % 10)  # some wait past the quiet time
    buffered = b""
    while time.monotonic() < deadline:
        # A careful client: one whose connection has ended sends nothing more on it.
        s.setblocking(False)
        try:
            peek = s.recv(1, socket.MSG_PEEK)
        except (BlockingIOError, InterruptedError):
            peek = None
        except ConnectionResetError:
            peek = b""
        s.setblocking(True)
        s.settimeout(20)
        if peek == b"":
            break
        try:
            s.sendall(REQUEST)
        except (BrokenPipeError, ConnectionResetError):
            log.append("sent-failed")
            break
        log.append("sent")
        answer = b""
        try:
            while answer.count(b"Hello, World!") == 0:
                part = s.recv(4096)
                if not part:
                    break
                answer += part
        except (ConnectionResetError, socket.timeout):
            pass
        if b"Hello, World!" not in answer:
            log.append("lost")
            break
        log.append("answered")
        if b"Connection: close" in answer:
            break
        time.sleep(pause)
    s.close()


threads, starts, logs = [], [], []
for target in (half, pipelined):
    e = threading.Event()
    starts.append(e)
    threads.append(threading.Thread(target=target, args=(e,)))
for i in range(64):
    e, log = threading.Event(), []
    starts.append(e)
    logs.append(log)
    threads.append(threading.Thread(target=keepalive, args=(i, e, log)))
for t in threads:
    t.start()
for e in starts:
    e.wait(20)
time.sleep(0.3)  # the keep-alive clients have made a few requests, the pipelined one is being read
open(ready_file, "w").close()
for t in threads:
    t.join(max(0.0, deadline - time.monotonic()))
sent = sum(log.count("sent") for log in logs)
answered = sum(log.count("answered") for log in logs)
lost = sum(log.count("lost") + log.count("sent-failed") for log in logs)
print(results.get("half", "half: no result"))
print(results.get("pipelined", "pipelined: no result"))
print("keepalive: %d sent, %d answered, %d lost" % (sent, answered, lost))
