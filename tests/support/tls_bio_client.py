"""python's ssl as a TLS client over memory BIOs on a raw socket, for tests
that decide what goes on the wire and must see both ends of a connection:
the TLS one (close_notify or not) and the TCP one (FIN or reset).

A test script puts this folder on sys.path and imports it.
"""
import socket
import ssl
import threading
import time

VERSIONS = {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}


def client_context(cafile, version=None):
    """A context trusting cafile, pinned to version ("1.2", "1.3") if given."""
    context = ssl.create_default_context(cafile=cafile)
    # Debian's python reads a FIN without close_notify as a clean end unless told not to.
    context.options &= ~getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
    if version:
        context.minimum_version = context.maximum_version = VERSIONS[version]
    return context


def tls_end_of(error):
    """How an ssl error ends the TLS stream: "close_notify", "eof" (the
    stream ended without one) or "error:<reason>"."""
    if isinstance(error, ssl.SSLZeroReturnError):
        return "close_notify"
    if isinstance(error, ssl.SSLEOFError) or error.reason == "UNEXPECTED_EOF_WHILE_READING":
        return "eof"
    return "error:" + str(error.reason)


class BioClient:
    """The TLS connection over raw. Bytes written go out at flush(); end is
    the TLS end once feed() has met it, else None."""

    def __init__(self, raw, context, hostname="localhost"):
        self.raw = raw
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_hostname=hostname)
        self.end = None

    def flush(self):
        self.raw.sendall(self.outgoing.read())

    def hello(self):
        """Sends the ClientHello only, the handshake left unfinished."""
        try:
            self.tls.do_handshake()
        except ssl.SSLWantReadError:
            pass
        self.flush()

    def handshake(self):
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.flush()
                data = self.raw.recv(65536)
                if not data:
                    raise ConnectionError("ended in the handshake")
                self.incoming.write(data)
        self.flush()

    def write(self, data):
        self.tls.write(data)

    def unwrap(self):
        """Queues our close_notify; the peer's is read by feed()."""
        try:
            self.tls.unwrap()
        except ssl.SSLWantReadError:
            pass

    def feed(self, data):
        """Hands over one read of the raw socket (b"" at its FIN) and
        returns the plaintext it completes; nothing once the TLS end is
        met."""
        if self.end is not None:
            return b""
        if data:
            self.incoming.write(data)
        else:
            self.incoming.write_eof()
        got = bytearray()
        while self.end is None:
            try:
                chunk = self.tls.read(65536)
            except ssl.SSLWantReadError:
                break
            except ssl.SSLError as e:
                self.end = tls_end_of(e)
                break
            if not chunk:
                # Before a close_notify of its own is out, python tells
                # the peer's as an empty read.
                self.end = "close_notify"
            got += chunk
        return bytes(got)


class RawReads:
    """The reads of raw up to the end of its TCP stream, the FIN's empty
    one last; end is then "fin" or "reset", or "open" when nothing came
    within the socket's timeout and open_on_timeout is set (else the
    timeout is raised). pace: a pause after each read, for a steady, slow
    reader."""

    def __init__(self, raw, size=65536, pace=0, open_on_timeout=False):
        self.raw, self.size, self.pace, self.open_on_timeout = raw, size, pace, open_on_timeout
        self.end = None

    def __iter__(self):
        while self.end is None:
            try:
                data = self.raw.recv(self.size)
                if self.pace:
                    time.sleep(self.pace)
            except ConnectionResetError:
                self.end = "reset"
                return
            except socket.timeout:
                if not self.open_on_timeout:
                    raise
                self.end = "open"
                return
            if not data:
                self.end = "fin"
            yield data


def run_at_once(client, cases):
    """Runs client(case) for every case at once, each on a thread of its
    own, and prints the results in the cases' order ("failed <error>" for
    one that raised)."""
    results = [None] * len(cases)

    def run(i):
        try:
            results[i] = client(cases[i])
        except (OSError, ssl.SSLError) as e:
            results[i] = "failed " + type(e).__name__

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(cases))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        print(r)
