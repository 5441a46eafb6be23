#!/usr/bin/python3
"""TLS peers for the TLS socket tests; they listen on 127.0.0.1 only.

Server modes: MODE PORT READYFILE CERT KEY VERSION, VERSION "1.2" or "1.3".
READYFILE appears once they listen; each connection gets a thread.
  echo      TLS echo until the peer closes, then close_notify
  late      handshake (TLS 1.3 sends its session tickets), 500 ms later
            "late answer", then wait for the peer to close
  corrupt   handshake, then one application record with a flipped byte
  pause     handshake, then read nothing until the file READYFILE.go
            appears (two minutes at most), then read until the peer closes
  stall     read what comes, never answer (raw TCP)
  plain     answer a plain HTTP 400 to whatever comes (raw TCP)
  closemid  read the first bytes, then close (raw TCP)
Client mode: client PORT CAFILE VERSION BYTES OUTFILE connects to localhost
at 127.0.0.1:PORT verifying the server, sends BYTES pseudo-random bytes
while reading the echo back, then reads on until the server closes;
OUTFILE gets "<sha256 sent> <sha256 received> <clean|ragged>" (ragged: the
server closed without close_notify).
Client mode: endclient PORT CAFILE VERSION END WORDS OUTFILE connects as
above over a memory BIO (the test sees each record's way), sends WORDS and
ends its side: END "close_notify" sends a close_notify then its FIN, "fin"
only the FIN; both then read to the end and OUTFILE gets "<sha256> <bytes>
<eof|reset> <close_notify|none>" of the plaintext read. END "reset" reads
one byte of plaintext instead, then closes with SO_LINGER {1,0}.
"""
import hashlib
import os
import random
import select
import socket
import ssl
import struct
import sys
import threading
import time

VERSIONS = {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}


def server_context(cert, key, version):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.minimum_version = ctx.maximum_version = VERSIONS[version]
    return ctx


def echo(conn, ctx):
    with ctx.wrap_socket(conn, server_side=True) as tls:
        while True:
            data = tls.recv(65536)
            if not data:
                break
            tls.sendall(data)
        try:
            tls.unwrap()
        except (ssl.SSLError, OSError):
            pass


def late(conn, ctx):
    with ctx.wrap_socket(conn, server_side=True) as tls:
        time.sleep(0.5)
        tls.sendall(b"late answer")
        try:
            tls.recv(1)
        except (ssl.SSLError, OSError):
            pass


def handshake_over_bios(conn, tls, incoming, outgoing):
    """Runs the handshake of an SSLObject over raw socket conn; False when
    the peer closed before it ended."""
    while True:
        try:
            tls.do_handshake()
            return True
        except ssl.SSLWantReadError:
            conn.sendall(outgoing.read())
            data = conn.recv(65536)
            if not data:
                return False
            incoming.write(data)


def corrupt(conn, ctx):
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_side=True)
    if not handshake_over_bios(conn, tls, incoming, outgoing):
        return
    conn.sendall(outgoing.read())
    time.sleep(0.2)
    tls.write(b"x" * 100)
    record = bytearray(outgoing.read())
    record[-5] ^= 0x40
    conn.sendall(bytes(record))
    conn.settimeout(120)
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass


def pause(conn, ctx, go):
    with ctx.wrap_socket(conn, server_side=True) as tls:
        deadline = time.time() + 120
        while not os.path.exists(go) and time.time() < deadline:
            time.sleep(0.02)
        tls.settimeout(120)
        while tls.recv(65536):
            pass


def raw(mode, conn):
    conn.settimeout(120)
    try:
        data = conn.recv(65536)
        if mode == "closemid":
            return
        if mode == "plain" and data:
            conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
        while conn.recv(65536):
            pass
    except OSError:
        pass


def serve(mode, port, ready, cert, key, version):
    ctx = server_context(cert, key, version)
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", port))
    lsock.listen(1024)
    open(ready, "w").close()

    def handle(conn):
        try:
            if mode == "echo":
                echo(conn, ctx)
            elif mode == "late":
                late(conn, ctx)
            elif mode == "corrupt":
                corrupt(conn, ctx)
            elif mode == "pause":
                pause(conn, ctx, ready + ".go")
            else:
                raw(mode, conn)
        except (ssl.SSLError, OSError):
            pass
        finally:
            conn.close()

    while True:
        conn, _ = lsock.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


def client(port, cafile, version, size, out):
    ctx = ssl.create_default_context(cafile=cafile)
    ctx.minimum_version = ctx.maximum_version = VERSIONS[version]
    # Debian's python reads a FIN without close_notify as a clean end unless told not to.
    ctx.options &= ~getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
    payload = random.Random(7).randbytes(size)
    received = hashlib.sha256()
    got = 0
    state = "clean"
    raw_sock = socket.create_connection(("127.0.0.1", port), timeout=60)
    with ctx.wrap_socket(raw_sock, server_hostname="localhost", suppress_ragged_eofs=False) as tls:
        # One thread writes and reads in turn: an SSL object is not shared
        # between threads.
        tls.setblocking(False)
        at = 0
        deadline = time.time() + 120
        while got < size and time.time() < deadline:
            readable, writable, _ = select.select([tls], [tls] if at < size else [], [], 1)
            if writable:
                try:
                    at += tls.send(payload[at:at + 16384])
                except (ssl.SSLWantWriteError, ssl.SSLWantReadError):
                    pass
            while readable or tls.pending():
                readable = None
                try:
                    data = tls.recv(65536)
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                    break
                if not data:
                    break
                got += len(data)
                received.update(data)
        tls.setblocking(True)
        tls.settimeout(120)
        try:
            while True:
                data = tls.recv(65536)
                if not data:
                    break
                received.update(data)
        except ssl.SSLEOFError:
            state = "ragged"
    with open(out, "w") as f:
        f.write("%s %s %s\n" % (hashlib.sha256(payload).hexdigest(), received.hexdigest(), state))


def end_client(port, cafile, version, end, words, out):
    ctx = ssl.create_default_context(cafile=cafile)
    ctx.minimum_version = ctx.maximum_version = VERSIONS[version]
    conn = socket.create_connection(("127.0.0.1", port), timeout=60)
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    if not handshake_over_bios(conn, tls, incoming, outgoing):
        raise ConnectionError("closed in the handshake")
    tls.write(words)
    conn.sendall(outgoing.read())
    if end == "reset":
        while True:
            try:
                if tls.read(1):
                    break
            except ssl.SSLWantReadError:
                data = conn.recv(65536)
                if not data:
                    raise ConnectionError("closed before the byte")
                incoming.write(data)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
        return
    if end == "close_notify":
        try:
            tls.unwrap()
        except ssl.SSLWantReadError:
            pass  # sent; the answer is read below
        conn.sendall(outgoing.read())
    conn.shutdown(socket.SHUT_WR)
    digest = hashlib.sha256()
    total = 0
    stream_end = "eof"
    close = None

    def drain():
        nonlocal total, close
        while close is None:
            try:
                data = tls.read(65536)
            except ssl.SSLWantReadError:
                return
            except ssl.SSLEOFError:
                close = "none"
                return
            except ssl.SSLZeroReturnError:
                close = "close_notify"
                return
            if not data:
                close = "close_notify"
                return
            digest.update(data)
            total += len(data)

    try:
        while True:
            data = conn.recv(1 << 20)
            if not data:
                break
            incoming.write(data)
            drain()
    except ConnectionResetError:
        stream_end = "reset"
    incoming.write_eof()
    drain()
    with open(out + ".tmp", "w") as f:
        f.write("%s %d %s %s\n" % (digest.hexdigest(), total, stream_end, close or "none"))
    os.rename(out + ".tmp", out)
    conn.close()


if __name__ == "__main__":
    if sys.argv[1] == "endclient":
        end_client(int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6].encode(), sys.argv[7])
    elif sys.argv[1] == "client":
        client(int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5]), sys.argv[6])
    else:
        serve(sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6])
