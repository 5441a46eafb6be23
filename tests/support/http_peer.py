#!/usr/bin/python3
"""Misbehaving HTTP servers for the client tests; 127.0.0.1 (or ::1) only.

Usage: MODE PORT READYFILE [ARG]. READYFILE appears once they listen; each
connection is served on its own thread until the peer is killed.
  silent    read the request, never answer
  stall     200 with a length of 100000, ARG pieces of 1000 bytes 300 ms
            apart, then nothing more
  paced     200 with a length of 100000, then ARG pieces of 1000 bytes, the
            Nth once the file READYFILE.N exists, then nothing more
  truncated 200 announcing 1000 bytes, 500 sent, then close
  chunked   chunked 200 of ARG bytes in 1000-byte chunks, with a trailer;
            the body is bytes(i % 251)
  bighead   a head of 70000 bytes that never ends
  drip      the answer's head one byte a second
  late      answer 200 "late" after ARG ms, or with ARG "gate" once the
            file READYFILE.1 exists
  digest    401 Digest (keep-alive) to the first request; a request with a
            valid Digest answer for user "u", password "p" gets 200 with
            the body "<same connection 0/1> <sha256 of the request body>";
            ARG, comma-separated: "v6" listens on ::1, "close" answers the
            401 with "Connection: close" and closes, "basicfirst" offers
            Basic in a "WWW-Authenticate" field before the Digest one
  reset     200 announcing 100000 bytes, 500 sent, then a reset (RST)
  badchunk  chunked 200 whose second size line is ARG (e.g. "80000000")
  backlog   a listener whose queue is full: connects to it never complete
  interim   "100 Continue" and "103 Early Hints" (with a field), 100 ms
            apart, then 200 "hello" (keep-alive)
  nolength  200 with "Connection: keep-alive" and neither a length nor
            chunked coding, then nothing more
  raw       ARG "HEX" or "HEX,close": the bytes HEX as the answer, then
            the connection held open, or closed
"""
import hashlib
import os
import socket
import sys
import struct
import threading
import time

REALM = "peer"
NONCE = "0123456789abcdef"


def read_request(conn, buf):
    while b"\r\n\r\n" not in buf:
        chunk = conn.recv(65536)
        if not chunk:
            return None, b""
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    length = int(fields.get("content-length", "0"))
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return None, b""
        rest += chunk
    return (lines[0], fields, rest[:length]), rest[length:]


def digest_ok(method, fields):
    auth = fields.get("authorization", "")
    if not auth.startswith("Digest "):
        return False
    params = {}
    for part in auth[7:].split(","):
        name, _, value = part.strip().partition("=")
        params[name] = value.strip('"')
    h = lambda s: hashlib.md5(s.encode()).hexdigest()
    ha1 = h("u:%s:p" % REALM)
    ha2 = h("%s:%s" % (method, params.get("uri", "")))
    want = h(":".join([ha1, NONCE, params.get("nc", ""), params.get("cnonce", ""), params.get("qop", ""), ha2]))
    return params.get("username") == "u" and params.get("response") == want


def serve_one(conn, mode, arg):
    buf = b""
    options = arg.split(",")
    if mode == "drip":
        read_request(conn, buf)
        for b in b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok":
            conn.sendall(bytes([b]))
            time.sleep(1)
        return
    if mode == "digest":
        first_body = None
        while True:
            request, buf = read_request(conn, buf)
            if request is None:
                return
            line, fields, body = request
            if digest_ok(line.split(" ")[0], fields):
                text = ("%d %s" % (first_body is not None, hashlib.sha256(body).hexdigest())).encode()
                conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: %d\r\n\r\n%s"
                             % (len(text), text))
            else:
                first_body = body
                basic = "WWW-Authenticate: Basic realm=\"%s\"\r\n" % REALM if "basicfirst" in options else ""
                conn.sendall(("HTTP/1.1 401 Unauthorized\r\nConnection: %s\r\n%s"
                              "WWW-Authenticate: Digest realm=\"%s\", nonce=\"%s\", qop=\"auth\"\r\n"
                              "Content-Length: 0\r\n\r\n"
                              % ("close" if "close" in options else "keep-alive", basic, REALM, NONCE)).encode())
                if "close" in options:
                    conn.close()
                    return
    request, buf = read_request(conn, buf)
    if request is None:
        return
    if mode == "silent":
        time.sleep(3600)
    elif mode == "paced":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")
        for piece in range(1, int(arg) + 1):
            while not os.path.exists("%s.%d" % (READY, piece)):
                time.sleep(0.01)
            conn.sendall(b"x" * 1000)
        time.sleep(3600)
    elif mode == "stall":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n")
        for _ in range(int(arg)):
            conn.sendall(b"x" * 1000)
            time.sleep(0.3)
        time.sleep(3600)
    elif mode == "truncated":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"x" * 500)
        conn.close()
    elif mode == "chunked":
        # "N" sends N body bytes at once; "N,split" sends every size line
        # in two halves with a pause between, so a line spans two receives.
        total = int(options[0])
        body = bytes(i % 251 for i in range(total))
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        parts = [b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n"]
        for at in range(0, total, 1000):
            piece = body[at:at + 1000]
            parts += [b"%x;e" % len(piece), b"xt=1\r\n%s\r\n" % piece]
        parts += [b"0\r", b"\nX-Trailer: done\r\n\r\n"]
        if "split" in options:
            for part in parts:
                conn.sendall(part)
                time.sleep(0.02)
        else:
            conn.sendall(b"".join(parts))
        time.sleep(3600)
    elif mode == "reset":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"x" * 500)
        time.sleep(0.2)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
    elif mode == "badchunk":
        conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                     b"4\r\nfirs\r\n" + arg.encode() + b"\r\n" + b"y" * 5000)
        time.sleep(3600)
    elif mode == "bighead":
        conn.sendall(b"HTTP/1.1 200 OK\r\n" + b"X-Filler: " + b"y" * 70000 + b"\r\n")
        time.sleep(3600)
    elif mode == "interim":
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        time.sleep(0.1)
        conn.sendall(b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n")
        time.sleep(0.1)
        conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 5\r\n\r\nhello")
        time.sleep(3600)
    elif mode == "nolength":
        conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n\r\n")
        time.sleep(3600)
    elif mode == "raw":
        conn.sendall(bytes.fromhex(options[0]))
        if "close" in options:
            conn.close()
            return
        time.sleep(3600)
    elif mode == "late":
        if arg == "gate":
            while not os.path.exists("%s.1" % READY):
                time.sleep(0.01)
        else:
            time.sleep(int(arg) / 1000.0)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate")
        time.sleep(3600)


READY = None


def main():
    global READY
    mode, port, ready = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    READY = ready
    arg = sys.argv[4] if len(sys.argv) > 4 else ""
    v6 = "v6" in arg.split(",")
    lsock = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("::1" if v6 else "127.0.0.1", port))
    if mode == "backlog":
        # Nothing is accepted: once the queue holds its one connection,
        # the kernel drops every further SYN.
        lsock.listen(0)
        fillers = []
        for _ in range(2):
            filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            filler.setblocking(False)
            filler.connect_ex(("127.0.0.1", port))
            fillers.append(filler)
        time.sleep(0.5)
        open(ready, "w").close()
        time.sleep(3600)
    lsock.listen(128)
    open(ready, "w").close()
    while True:
        conn, _ = lsock.accept()
        thread = threading.Thread(target=lambda c=conn: serve_one(c, mode, arg), daemon=True)
        thread.start()


if __name__ == "__main__":
    main()
