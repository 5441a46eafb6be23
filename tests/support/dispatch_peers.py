#!/usr/bin/python3
"""Clients of the protocol dispatcher tests; they dial 127.0.0.1 only.

  ping PORT COUNT             COUNT clients one after another send "PING"
                              and expect "PONG"; prints how many got it
  junk PORT BYTES [PREFIXHEX|-] [SECONDS]
                              sends PREFIX then pseudo-random bytes up to
                              BYTES, one write; prints "closed" when the
                              server closes, "open" when it stays open
                              SECONDS (2)
  mix PORT CAFILE EACH        EACH clients of every kind at once: plain
                              HTTP, HTTPS (trusting CAFILE), PING and junk;
                              prints "http https ping junkclosed" counts
"""
import random
import socket
import ssl
import sys
import threading


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=120)
    return s


def read_all(s, limit=1 << 20):
    data = b""
    while len(data) < limit:
        try:
            chunk = s.recv(65536)
        except (ConnectionResetError, socket.timeout):
            break
        if not chunk:
            break
        data += chunk
    return data


def ping_once(port):
    s = connect(port)
    try:
        s.sendall(b"PING")
        got = b""
        while len(got) < 4:
            chunk = s.recv(4 - len(got))
            if not chunk:
                break
            got += chunk
        return got == b"PONG"
    finally:
        s.close()


def waits_for_close(s, seconds):
    s.settimeout(seconds)
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def junk_once(port, total, prefix, seconds=120):
    s = connect(port)
    rng = random.Random(7)
    body = bytes(rng.getrandbits(8) for _ in range(max(0, total - len(prefix))))
    # Never "PING", never a TLS record start, never an HTTP version.
    body = body.replace(b"P", b"p").replace(b"\x16", b"\x17").replace(b"/", b"|")
    try:
        s.sendall(prefix + body)
    except (BrokenPipeError, ConnectionResetError):
        return True
    closed = waits_for_close(s, seconds)
    s.close()
    return closed


def http_once(port, context=None):
    s = connect(port)
    if context is not None:
        s = context.wrap_socket(s, server_hostname="127.0.0.1")
    try:
        s.sendall(b"GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        return read_all(s).startswith(b"HTTP/1.1 200")
    finally:
        s.close()


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "ping":
        print(sum(ping_once(port) for _ in range(int(sys.argv[3]))))
    elif mode == "junk":
        prefix = bytes.fromhex(sys.argv[4]) if len(sys.argv) > 4 and sys.argv[4] != "-" else b""
        seconds = float(sys.argv[5]) if len(sys.argv) > 5 else 2
        print("closed" if junk_once(port, int(sys.argv[3]), prefix, seconds) else "open")
    elif mode == "mix":
        context = ssl.create_default_context(cafile=sys.argv[3])
        each = int(sys.argv[4])
        counts = {"http": 0, "https": 0, "ping": 0, "junk": 0}
        lock = threading.Lock()

        def run(kind, work):
            try:
                ok = work()
            except Exception:
                ok = False
            if ok:
                with lock:
                    counts[kind] += 1

        threads = []
        for _ in range(each):
            threads.append(threading.Thread(target=run, args=("http", lambda: http_once(port))))
            threads.append(threading.Thread(target=run, args=("https", lambda: http_once(port, context))))
            threads.append(threading.Thread(target=run, args=("ping", lambda: ping_once(port))))
            threads.append(threading.Thread(target=run, args=("junk", lambda: junk_once(port, 57344, b""))))
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(counts["http"], counts["https"], counts["ping"], counts["junk"])


if __name__ == "__main__":
    main()
