#!/usr/bin/env python3
"""How soon the server's WebSocket sessions echo the first frames, in real
time (a few seconds):

- 100 connections send their upgrade request and a frame in one write;
- 100 send the frame 0-50 ms after the upgrade request, without waiting for
  the 101;

each run once a connection at a time and once ten at a time. Every echo
must come within 0.3 s of its frame.

  tools/ws-upgrade-echo-check.py [BENCH] [CONNECTIONS]

BENCH is the websocket_bench program, whose --echo-server is the echo server
(default: the first of build/release, build/plain that holds one).
CONNECTIONS defaults to 100. Prints a line per run and PASS or FAIL; the exit
status is 0 on PASS. The server listens on every interface, so the check
runs in a network namespace of its own with only loopback up.
"""
import base64
import os
import random
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from private_network import enter_private_network  # noqa: E402

PORT = 18080
WITHIN = 0.3


def find_bench():
    if len(sys.argv) > 1:
        return sys.argv[1]
    for mode in ("release", "plain"):
        path = os.path.join(ROOT, "build", mode, "bench", "websocket_bench")
        if os.path.exists(path):
            return path
    sys.exit("no websocket_bench: build the target, or name it")


def masked_text(payload):
    mask = os.urandom(4)
    return bytes([0x81, 0x80 | len(payload)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def echo_delay(delay):
    """Seconds from the frame's send to its echo (None: no echo); the frame
    goes with the upgrade request (delay None) or delay seconds after it."""
    key = base64.b64encode(os.urandom(16)).decode()
    head = ("GET /echo HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode()
    payload = b"frame %d" % random.randrange(1 << 30)
    echo = bytes([0x81, len(payload)]) + payload
    sock = socket.create_connection(("127.0.0.1", PORT), timeout=10)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if delay is None:
        start = time.monotonic()
        sock.sendall(head + masked_text(payload))
    else:
        sock.sendall(head)
        time.sleep(delay)
        start = time.monotonic()
        sock.sendall(masked_text(payload))
    got = b""
    try:
        while not got.endswith(echo):
            data = sock.recv(4096)
            if not data:
                break
            got += data
    except socket.timeout:
        pass
    sock.close()
    return time.monotonic() - start if got.endswith(echo) else None


def run(name, delays, parallel):
    results = [None] * len(delays)

    def worker(indexes):
        for i in indexes:
            results[i] = echo_delay(delays[i])

    threads = [threading.Thread(target=worker, args=(range(t, len(delays), parallel),)) for t in range(parallel)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    done = sorted(r for r in results if r is not None)
    within = sum(1 for r in done if r <= WITHIN)
    print("%-18s %2d at a time: %d of %d echoed within %.1f s, %d never; median %.1f ms, max %.1f ms" % (
        name, parallel, within, len(delays), WITHIN, len(delays) - len(done),
        1000 * done[len(done) // 2] if done else -1, 1000 * done[-1] if done else -1))
    return within == len(delays)


def main():
    enter_private_network("QK_WS_ECHO_NETNS")
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    server = subprocess.Popen([find_bench(), "--echo-server", str(PORT)], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        for _ in range(1000):
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
                break
            except OSError:
                time.sleep(0.01)
        passed = True
        for parallel in (1, 10):
            passed &= run("with the upgrade", [None] * count, parallel)
            passed &= run("0-50 ms after it", [random.uniform(0, 0.05) for _ in range(count)], parallel)
    finally:
        server.kill()
        server.wait()
    print("PASS" if passed else "FAIL")
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
