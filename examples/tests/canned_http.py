# A server of fixed answers for sockdispatch-get's tests, chosen by the
# request's path; it keeps each request in REQUEST_LOG. "/hold" (and
# anything that is not a GET: a TLS handshake, say) is held open and never
# answered. Runs for at most 120 s, and until the test ends it by its PID.
import os
import socket
import sys
import time

ANSWERS = {
    b"/404": b"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here\n",
    b"/moved": b"HTTP/1.1 301 Moved Permanently\r\nLocation: http://127.0.0.1/elsewhere\r\n"
    b"Content-Length: 0\r\n\r\n",
    b"/chunked": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
    b"6;part=1\r\nhello \r\n6\r\nchunks\r\n0\r\nX-Trailer: t\r\n\r\n",
    b"/until-close": b"HTTP/1.0 200 OK\r\n\r\nto the end\n",
    b"/interim": b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n",
    b"/malformed": b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
    b"/short": b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this",
    b"/huge-head": b"HTTP/1.1 200 OK\r\n" + b"X-Padding: " + b"p" * 20000 + b"\r\n\r\n",
    b"/nothing": b"",
}
# Larger than a socket buffer and the client's input queue, many times over:
# by length, and in chunks of every size from 1 byte to 64 KiB.
LARGE = bytes(range(256)) * (3 * 4096 + 7)
ANSWERS[b"/large"] = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(LARGE) + LARGE
chunks = []
at, size = 0, 1
while at < len(LARGE):
    part = LARGE[at : at + size]
    chunks.append(b"%x\r\n%s\r\n" % (len(part), part))
    at += len(part)
    size = size * 3 % 65536 + 1
ANSWERS[b"/large-chunked"] = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + b"".join(chunks) + b"0\r\n\r\n"
if os.environ.get("LARGE_BODY"):
    with open(os.environ["LARGE_BODY"], "wb") as f:
        f.write(LARGE)

log = open(os.environ["REQUEST_LOG"], "ab")
server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
server.bind(("127.0.0.1", 0))
server.listen(16)
server.settimeout(0.5)
print("listening on 127.0.0.1:%d" % server.getsockname()[1], flush=True)
held = []
end = time.monotonic() + 120
while time.monotonic() < end:
    try:
        c, _ = server.accept()
    except socket.timeout:
        continue
    c.settimeout(5)
    request = b""
    try:
        while b"\r\n\r\n" not in request and len(request) < 65536:
            part = c.recv(4096)
            if not part:
                break
            request += part
            if not request.startswith(b"GET "[: len(request)]):
                break
    except socket.timeout:
        pass
    log.write(request + b"\n----\n")
    log.flush()
    path = request.split(b" ")[1] if request.startswith(b"GET ") else b""
    if path == b"/hold" or not request.startswith(b"GET "):
        held.append(c)
        continue
    if path == b"/reset":
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart")
        time.sleep(0.2)
        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        c.close()
        continue
    try:
        c.sendall(ANSWERS.get(path, b"HTTP/1.1 500 Unknown Path\r\nContent-Length: 0\r\n\r\n"))
        c.shutdown(socket.SHUT_WR)
    except OSError:
        pass  # the client went away first: that may be the case under test
    c.close()
sys.exit(0)
