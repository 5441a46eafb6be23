#!/usr/bin/env python3
"""The long check of how the HTTP server ends answers to slow readers, in
real time (about 7 minutes):

- readers at about 3 KB/s through a 16 KiB window, each of a 2 MiB answer
  (one write, chunks, a file), plain and over TLS, with "Connection: close"
  and with keep-alive (closed by the server's idle rule while the answer is
  still queued), must still be receiving at 400 s, and then get the rest
  and an orderly end (the FIN; over TLS the close_notify, then the FIN);
- readers that stop taking bytes after the server's close must be let go
  (a reset) within 7 minutes;
- keep-alive readers that stop taking bytes but send one more request
  100 s later, or one every 60 s, must be reset 170-200 s after they
  stopped: while they owe bytes, what they send does not keep them.

  tools/slow-reader-check.py [SERVER]

SERVER is the slow_reader_server program (default: the first of build/plain,
build/asan, build/tsan that holds one). Prints a line per reader and PASS or
FAIL; the exit status is 0 on PASS. The server listens on every interface,
so the check runs in a network namespace of its own with only loopback up.
"""
import hashlib
import os
import select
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
from slow_reader import body_of, connect, read_answer, request_of, send  # noqa: E402

ANSWER = 2 * 1024 * 1024
SLOW_FOR = 400
LET_GO_WITHIN = 420
STOP_AFTER = 65536
# Seconds after the stop at which a stopped reader sends "GET /small", and
# the window its reset must fall in.
REQUESTS = {"once": [100], "every": [60, 120, 180, 240, 300, 360]}
RESET_WINDOW = (170, 200)


def find_server():
    if len(sys.argv) > 1:
        return sys.argv[1]
    for mode in ("plain", "asan", "tsan"):
        path = os.path.join(ROOT, "build", mode, "bin", "slow_reader_server")
        if os.path.exists(path):
            return path
    sys.exit("no slow_reader_server: build the target, or name it")


def steady(case, port, cafile, start, sha256):
    """Slowly until SLOW_FOR, then at full speed to the end."""
    kind, path, connection, _ = case
    raw, tls = connect(kind, port, path, connection, cafile)
    answer, end = read_answer(raw, tls, start + SLOW_FOR)
    seconds = time.monotonic() - start
    body = body_of(answer)
    ok = (end == "fin" and (tls is None or tls.end == "close_notify") and seconds >= SLOW_FOR
          and hashlib.sha256(body).hexdigest() == sha256)
    return ok, "%s %s at %d s, %d body bytes%s" % (end, tls.end if tls else "-", seconds, len(body),
                                                    "" if hashlib.sha256(body).hexdigest() == sha256 else " (not the answer)")


def stopping(case, port, cafile, start, sha256):
    """Takes STOP_AFTER bytes, then nothing: the server must reset it. With
    requests ("once", "every") it goes on sending requests (REQUESTS): the
    reset must still come within RESET_WINDOW of the stop."""
    kind, path, connection, requests = case
    raw, tls = connect(kind, port, path, connection, cafile)
    taken = 0
    while taken < STOP_AFTER:
        data = raw.recv(16384)
        if not data:
            return False, "ended before it stopped"
        taken += len(data)
    stopped = time.monotonic()
    poller = select.poll()
    poller.register(raw, select.POLLERR | select.POLLHUP | select.POLLRDHUP)
    due = list(REQUESTS.get(requests, []))
    while time.monotonic() - stopped < LET_GO_WITHIN:
        error = 0
        if due and time.monotonic() - stopped >= due[0]:
            due.pop(0)
            try:
                send(raw, tls, request_of("/small"))
            except OSError as e:
                error = e.errno or -1
        if error or poller.poll(1000):
            error = error or raw.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            waited = time.monotonic() - stopped
            ok = error != 0 and (requests is None or RESET_WINDOW[0] <= waited <= RESET_WINDOW[1])
            return ok, "let go %d s after it stopped (%s)" % (waited, os.strerror(error) if error > 0 else "no reset")
    return False, "still held %d s after it stopped" % LET_GO_WITHIN


def main():
    enter_private_network("QK_SLOW_READER_NETNS")
    # Serves until its input ends.
    server = subprocess.Popen([find_server(), str(ANSWER)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        plain_port, tls_port, cafile, answer = [server.stdout.readline().rstrip("\n") for _ in range(4)]
        ports = {"plain": int(plain_port), "tls": int(tls_port)}
        with open(answer, "rb") as f:
            sha256 = hashlib.sha256(f.read()).hexdigest()
        runs = []
        for kind in ("plain", "tls"):
            for path in ("/write", "/chunks", "/file"):
                for connection in ("close", "keep"):
                    runs.append((steady, (kind, path, connection, None)))
            runs.append((stopping, (kind, "/write", "close", None)))
            for requests in REQUESTS:
                runs.append((stopping, (kind, "/write", "keep", requests)))
        results = [None] * len(runs)
        start = time.monotonic()

        def run(i):
            check, case = runs[i]
            try:
                results[i] = check(case, ports[case[0]], cafile, start, sha256)
            except (OSError, ValueError) as e:
                results[i] = (False, "failed: %s" % e)

        threads = [threading.Thread(target=run, args=(i,)) for i in range(len(runs))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        passed = True
        for (check, case), (ok, text) in zip(runs, results):
            passed = passed and ok
            print("%-4s %-8s %-5s %-8s %-5s %-5s %s" % ("ok" if ok else "FAIL", check.__name__, case[0], case[1], case[2],
                                                       case[3] or "-", text))
        print("PASS" if passed else "FAIL")
        return 0 if passed else 1
    finally:
        server.stdin.close()
        server.wait()


if __name__ == "__main__":
    sys.exit(main())
