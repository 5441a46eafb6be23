#!/usr/bin/python3
"""TCP peers for the socket tests; they listen on 127.0.0.1 only.

Server modes take: MODE PORT READYFILE [OUTFILE]. They accept one
connection; READYFILE appears once they listen.
  close      close at once (orderly)
  reset      wait 200 ms, then close with SO_LINGER {1,0} (a reset)
  halfclose  shut writing down, read to the end, close
  noread     small receive buffer, never read, wait to be killed
  sink       read to the end; OUTFILE gets "<sha256> <bytes>"
  slowsink   as sink with a small receive buffer and pauses between reads
  endwrite   send WORDS (the argument after OUTFILE), shut writing down,
             read to the end; OUTFILE gets "<sha256> <bytes> <eof|reset>"
  resetafter send WORDS, read one byte, close with SO_LINGER {1,0}
Client modes:
  echoclient PORT BYTES OUTFILE sends BYTES pseudo-random bytes to
  127.0.0.1:PORT while reading the echo back; OUTFILE gets
  "<sha256 sent> <sha256 received> <bytes received>".
  connect MODE PORT OUTFILE WORDS connects to 127.0.0.1:PORT and does
  what the server mode MODE (endwrite or resetafter) does.
"""
import hashlib
import os
import socket
import struct
import sys
import threading
import time


def write_result(out, line):
    with open(out + ".tmp", "w") as f:
        f.write(line + "\n")
    os.rename(out + ".tmp", out)


def end_modes(mode, conn, out, words):
    """The modes that end their own side first; bounded by a time-out."""
    conn.settimeout(60)
    conn.sendall(words)
    if mode == "resetafter":
        conn.recv(1)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
        return
    conn.shutdown(socket.SHUT_WR)
    digest = hashlib.sha256()
    total = 0
    end = "eof"
    try:
        while True:
            chunk = conn.recv(1 << 20)
            if not chunk:
                break
            digest.update(chunk)
            total += len(chunk)
    except ConnectionResetError:
        end = "reset"
    write_result(out, "%s %d %s" % (digest.hexdigest(), total, end))
    conn.close()


def serve(mode, port, ready, out, words=b""):
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if mode in ("noread", "slowsink"):
        lsock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    lsock.bind(("127.0.0.1", port))
    lsock.listen(1)
    open(ready, "w").close()
    conn, _ = lsock.accept()
    if mode == "close":
        conn.close()
    elif mode == "reset":
        time.sleep(0.2)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
    elif mode == "halfclose":
        conn.shutdown(socket.SHUT_WR)
        while conn.recv(65536):
            pass
        conn.close()
    elif mode == "noread":
        time.sleep(60)
    elif mode in ("endwrite", "resetafter"):
        end_modes(mode, conn, out, words)
    elif mode in ("sink", "slowsink"):
        digest = hashlib.sha256()
        total = 0
        while True:
            chunk = conn.recv(4096 if mode == "slowsink" else 1 << 20)
            if not chunk:
                break
            digest.update(chunk)
            total += len(chunk)
            if mode == "slowsink" and total % (1 << 20) < 4096:
                time.sleep(0.001)
        write_result(out, "%s %d" % (digest.hexdigest(), total))
        conn.close()


def echoclient(port, count, out):
    sock = socket.create_connection(("127.0.0.1", port))
    sent = hashlib.sha256()
    block = os.urandom(1 << 20)

    def writer():
        left = count
        i = 0
        while left > 0:
            piece = block[: min(left, len(block))]
            # Vary the bytes per block so misplaced blocks show.
            piece = struct.pack("!Q", i) + piece[8:] if len(piece) >= 8 else piece
            sock.sendall(piece)
            sent.update(piece)
            left -= len(piece)
            i += 1

    thread = threading.Thread(target=writer)
    thread.start()
    received = hashlib.sha256()
    total = 0
    while total < count:
        chunk = sock.recv(1 << 20)
        if not chunk:
            break
        received.update(chunk)
        total += len(chunk)
    thread.join()
    sock.close()
    write_result(out, "%s %s %d" % (sent.hexdigest(), received.hexdigest(), total))


if __name__ == "__main__":
    if sys.argv[1] == "echoclient":
        echoclient(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    elif sys.argv[1] == "connect":
        end_modes(sys.argv[2], socket.create_connection(("127.0.0.1", int(sys.argv[3]))), sys.argv[4],
                  sys.argv[5].encode())
    else:
        serve(sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else "",
              sys.argv[5].encode() if len(sys.argv) > 5 else b"")
