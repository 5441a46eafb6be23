#!/usr/bin/env python3
"""Whether every WebSocket upgrade whose client ends its sending side right
behind the request is answered (a few seconds):

- each connection sends its upgrade request, with no frame or three frames
  behind it, in one write (over TLS in one record), then ends its sending
  side: the FIN alone, no close_notify;
- it must get the 101, the three frames' echo, then the server's orderly
  end (the FIN; over TLS after the close_notify);

plain on the server's own port, and over TLS on a dispatcher's port and
behind a dispatcher that asks the server's own check, ROUNDS connections
one at a time and ROUNDS ten at a time.

  tools/ws-half-close-check.py [SERVER] [ROUNDS]

SERVER is the ws_echo_server program (default: the first of build/release,
build/plain, build/asan, build/tsan that holds one). ROUNDS defaults to 100.
Prints a line per run and PASS or FAIL; the exit status is 0 on PASS. The
server listens on every interface, so the check runs in a network namespace
of its own with only loopback up.
"""
import base64
import os
import socket
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from private_network import enter_private_network  # noqa: E402
from tls_bio_client import BioClient, RawReads, client_context  # noqa: E402

# A read waits this long at most: only a server that never answers reaches it.
BOUND = 60


def find_server():
    if len(sys.argv) > 1:
        return sys.argv[1]
    for mode in ("release", "plain", "asan", "tsan"):
        path = os.path.join(ROOT, "build", mode, "bin", "ws_echo_server")
        if os.path.exists(path):
            return path
    sys.exit("no ws_echo_server: build the target, or name it")


def masked(opcode, payload):
    mask = os.urandom(4)
    return bytes([0x80 | opcode, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def frames_and_echo():
    """Three frames (text, binary, ping) and the server's answer to them."""
    text, binary, ping = b"first", os.urandom(100), b"p"
    sent = masked(1, text) + masked(2, binary) + masked(9, ping)
    echo = bytes([0x81, len(text)]) + text + bytes([0x82, len(binary)]) + binary + bytes([0x8a, len(ping)]) + ping
    return sent, echo


def exchange(port, cafile, with_frames):
    """One connection: "ok", or what came instead."""
    key = base64.b64encode(os.urandom(16)).decode()
    head = ("GET /echo HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode()
    sent, echo = frames_and_echo() if with_frames else (b"", b"")
    raw = socket.create_connection(("127.0.0.1", port), timeout=BOUND)
    try:
        tls = None
        if cafile:
            tls = BioClient(raw, client_context(cafile))
            tls.handshake()
            tls.write(head + sent)
            tls.flush()
        else:
            raw.sendall(head + sent)
        raw.shutdown(socket.SHUT_WR)
        got = bytearray()
        reads = RawReads(raw, open_on_timeout=True)
        for data in reads:
            got += tls.feed(data) if tls else data
    finally:
        raw.close()
    end = got.find(b"\r\n\r\n")
    answered = got.startswith(b"HTTP/1.1 101 ") and end >= 0
    ending = reads.end + (" " + tls.end if tls else "")
    if not answered:
        return "no 101, %d bytes, %s" % (len(got), ending)
    if bytes(got[end + 4:]) != echo:
        return "101, echo missing (%d of %d bytes), %s" % (len(got) - end - 4, len(echo), ending)
    if ending != ("fin close_notify" if tls else "fin"):
        return "101 and echo, then " + ending
    return "ok"


def run(name, port, cafile, with_frames, rounds, parallel):
    results = [None] * rounds

    def worker(indexes):
        for i in indexes:
            try:
                results[i] = exchange(port, cafile, with_frames)
            except OSError as e:
                results[i] = "failed " + type(e).__name__

    threads = [threading.Thread(target=worker, args=(range(t, rounds, parallel),)) for t in range(parallel)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    ok = results.count("ok")
    others = sorted(set(r for r in results if r != "ok"))
    print("%-34s %2d at a time: %d of %d answered, echoed and ended in order%s" % (
        name, parallel, ok, rounds, "".join("\n    %dx %s" % (results.count(r), r) for r in others)))
    sys.stdout.flush()
    return ok == rounds


def main():
    enter_private_network("QK_WS_HALF_CLOSE_NETNS")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    server = subprocess.Popen([find_server()], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        plain_port, tls_port, check_port, cafile = [server.stdout.readline().rstrip("\n") for _ in range(4)]
        ways = [("plain", int(plain_port), None), ("TLS", int(tls_port), cafile),
                ("TLS, server's check", int(check_port), cafile)]
        passed = True
        for parallel in (1, 10):
            for with_frames in (False, True):
                for name, port, ca in ways:
                    what = ", three frames" if with_frames else ", no frame"
                    passed &= run(name + what, port, ca, with_frames, rounds, parallel)
    finally:
        server.stdin.close()
        try:
            server.wait(timeout=BOUND)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
    print("PASS" if passed else "FAIL")
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
