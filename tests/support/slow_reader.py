"""A reader of one HTTP answer, plain or over TLS (tls_bio_client's memory
BIOs, so that both ends of the connection are seen), through a small
receive window: for the tests and tools/slow-reader-check.py that see how
the HTTP server ends answers to slow readers.

A script puts this folder on sys.path and imports it.
"""
import socket
import time

from tls_bio_client import BioClient, client_context

# Bytes a second while reading slowly.
RATE = 3072


def connect(kind, port, path, connection, cafile, window=16384, timeout=120):
    """Connects to 127.0.0.1:port with a receive buffer of window bytes,
    plain or ("tls") over TLS trusting cafile, and sends a GET of path,
    with "Connection: close" when connection is "close". Returns the raw
    socket and the BioClient (None when plain)."""
    request = request_of(path, connection)
    raw = socket.socket()
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, window)
    raw.settimeout(timeout)
    raw.connect(("127.0.0.1", port))
    tls = None
    if kind == "tls":
        tls = BioClient(raw, client_context(cafile))
        tls.handshake()
    send(raw, tls, request)
    return raw, tls


def request_of(path, connection="keep"):
    """A GET of path, with "Connection: close" when connection is "close"."""
    return ("GET %s HTTP/1.1\r\nHost: localhost\r\n%s\r\n" %
            (path, "Connection: close\r\n" if connection == "close" else "")).encode()


def send(raw, tls, data):
    """Sends data on the connection connect() made."""
    if tls:
        tls.write(data)
        tls.flush()
    else:
        raw.sendall(data)


def body_of(answer):
    """The body of a whole answer, its chunked coding undone."""
    head, _, body = bytes(answer).partition(b"\r\n\r\n")
    if b"transfer-encoding: chunked" not in head.lower():
        return body
    plain = bytearray()
    while body:
        line, _, body = body.partition(b"\r\n")
        size = int(line.split(b";")[0] or b"0", 16)
        if size == 0:
            break
        plain += body[:size]
        body = body[size + 2:]
    return bytes(plain)


def read_answer(raw, tls, slow_until):
    """Reads the answer at RATE, 1 KiB a read, until time.monotonic()
    reaches slow_until, then at full speed, to the end of the TCP stream.
    Returns the answer's bytes (the plaintext over TLS) and how that stream
    ended: "fin" or "reset"."""
    answer, end = bytearray(), None
    while end is None:
        slow = time.monotonic() < slow_until
        try:
            data = raw.recv(1024 if slow else 65536)
        except ConnectionResetError:
            end = "reset"
            break
        if not data:
            end = "fin"
        answer += tls.feed(data) if tls else data
        if slow:
            time.sleep(len(data) / RATE)
    return answer, end
