#!/usr/bin/python3
"""An HTTPS proxy in front of the local S3 server that misbehaves on purpose.

It terminates TLS with the test server's own certificate (so clients that
trust the test CA trust it too), forwards each request unchanged (the Host
header included, so signatures still verify) and, while faults are on,
answers some requests with 500 or 503, resets some connections (before the
request reaches the server, or after the server has done it), delays
others, cuts some answers after half their body, and stalls some answers
after half their body (delay, then reset); requests that match --fail-match
fail, and requests that match --lose-match lose their answer (reset after
the server did them), all of them or only the first few. Faults are drawn
from a seeded generator; SIGUSR1 turns them on, SIGUSR2 off. Every request
and what was done to it is written to --log.

Prints "PORT <n>" on standard output once it listens.
"""

import argparse
import http.client
import http.server
import random
import re
import signal
import socket
import ssl
import struct
import sys
import threading
import time

HOP_BY_HOP = {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "te", "trailer",
              "upgrade", "expect"}


class State:
    def __init__(self, args):
        self.args = args
        self.random = random.Random(args.seed)
        self.lock = threading.Lock()
        self.faults = args.faults_on
        self.log = open(args.log, "a", buffering=1) if args.log else None
        self.count = 0
        self.failed_matches = 0
        self.lost_matches = 0

    def draw(self, what):
        """The fault for the request what ("METHOD path"): None, 'fail', 'reset', 'reset-after', 'delay', 'cut' or 'stall'."""
        with self.lock:
            self.count += 1
            if not self.faults:
                return None
            a = self.args
            if a.lose_match and re.search(a.lose_match, what) and \
                    (a.lose_match_count == 0 or self.lost_matches < a.lose_match_count):
                self.lost_matches += 1
                return "reset-after"
            if a.fail_match and re.search(a.fail_match, what) and \
                    (a.fail_match_count == 0 or self.failed_matches < a.fail_match_count):
                self.failed_matches += 1
                return "fail"
            roll = self.random.random()
            for kind, rate in (("fail", a.fail_rate), ("reset", a.reset_rate),
                               ("reset-after", a.reset_after_rate), ("delay", a.delay_rate),
                               ("cut", a.cut_rate), ("stall", a.stall_rate)):
                if roll < rate:
                    return kind
                roll -= rate
            return None

    def note(self, text):
        if self.log:
            with self.lock:
                self.log.write("%.3f %s\n" % (time.time(), text))


def make_handler(state, upstream, upstream_context):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def reset(self):
            # RST instead of FIN: the client sees the connection cut.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
            try:
                self.connection.close()
            except OSError:
                pass

        def body(self):
            length = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(length) if length else b""

        def forward(self, body):
            conn = http.client.HTTPSConnection(upstream, context=upstream_context, timeout=60)
            headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP_BY_HOP}
            conn.request(self.command, self.path, body=body if body else None, headers=headers)
            answer = conn.getresponse()
            data = answer.read()
            conn.close()
            return answer, data

        def handle_any(self):
            what = "%s %s" % (self.command, self.path)
            fault = state.draw(what)
            body = self.body()
            if fault == "fail":
                status = state.random.choice((500, 503))
                code = "InternalError" if status == 500 else "SlowDown"
                text = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>%s</Code>"
                        "<Message>injected by the fault proxy</Message></Error>" % code).encode()
                state.note("%d %s" % (status, what))
                self.send_response(status)
                self.send_header("Content-Type", "application/xml")
                self.send_header("Content-Length", str(len(text)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(text)
                return
            if fault == "reset":
                state.note("reset %s" % what)
                self.reset()
                return
            if fault == "delay":
                state.note("delay %s" % what)
                time.sleep(state.args.delay_ms / 1000.0)
            try:
                answer, data = self.forward(body)
            except (OSError, http.client.HTTPException) as error:
                state.note("upstream-error %s %s" % (what, error))
                self.reset()
                return
            if fault == "reset-after":
                state.note("reset-after %d %s" % (answer.status, what))
                self.reset()
                return
            half = len(data) // 2
            if fault in ("cut", "stall") and self.command != "HEAD" and half > 0:
                state.note("%s %d %s" % (fault, answer.status, what))
                self.send_response(answer.status)
                for name, value in answer.getheaders():
                    if name.lower() not in HOP_BY_HOP and name.lower() != "content-length":
                        self.send_header(name, value)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data[:half])
                self.wfile.flush()
                if fault == "stall":
                    time.sleep(state.args.delay_ms / 1000.0)
                self.reset()
                return
            state.note("%d %s" % (answer.status, what))
            self.send_response(answer.status)
            for name, value in answer.getheaders():
                if name.lower() in HOP_BY_HOP or name.lower() == "content-length":
                    continue
                self.send_header(name, value)
            # A HEAD answer keeps the object's length.
            length = answer.getheader("Content-Length") if self.command == "HEAD" else str(len(data))
            self.send_header("Content-Length", length or "0")
            self.end_headers()
            if self.command != "HEAD" and data:
                self.wfile.write(data)

        do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--upstream", required=True, help="host:port of the S3 server")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--ca", required=True, help="CA to verify the S3 server with")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--fail-rate", type=float, default=0.1)
    parser.add_argument("--reset-rate", type=float, default=0.05)
    parser.add_argument("--reset-after-rate", type=float, default=0.03)
    parser.add_argument("--delay-rate", type=float, default=0.1)
    parser.add_argument("--cut-rate", type=float, default=0.0)
    parser.add_argument("--stall-rate", type=float, default=0.0)
    parser.add_argument("--delay-ms", type=int, default=1500)
    parser.add_argument("--fail-match", default="",
                        help="while faults are on, every request whose \"METHOD path\" matches fails")
    parser.add_argument("--fail-match-count", type=int, default=0,
                        help="only the first this many matches of --fail-match fail (0: all)")
    parser.add_argument("--lose-match", default="",
                        help="while faults are on, requests that match reach the server and their answer is lost")
    parser.add_argument("--lose-match-count", type=int, default=0,
                        help="only the first this many matches of --lose-match lose their answer (0: all)")
    parser.add_argument("--faults-on", action="store_true")
    parser.add_argument("--log")
    args = parser.parse_args()

    state = State(args)
    signal.signal(signal.SIGUSR1, lambda *_: setattr(state, "faults", True))
    signal.signal(signal.SIGUSR2, lambda *_: setattr(state, "faults", False))

    upstream_context = ssl.create_default_context(cafile=args.ca)
    upstream_context.check_hostname = False  # the server is reached by IP
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port),
                                             make_handler(state, args.upstream, upstream_context))
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
