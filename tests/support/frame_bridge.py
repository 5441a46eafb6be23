#!/usr/bin/python3
"""Carries one byte stream over a framed link (4-byte big-endian length,
then the bytes), as a transport of virtual sockets would. Listens on
127.0.0.1 only; READY appears once it listens.

  dial CARRIER_PORT TARGET_PORT READY
      takes one framed link on CARRIER_PORT, then dials 127.0.0.1:TARGET_PORT
      and relays between the two
  accept CARRIER_PORT PLAIN_PORT READY
      takes one framed link on CARRIER_PORT, then one plain client on
      PLAIN_PORT, and relays between the two
Either side closing closes the other; the bridge then ends.
"""
import socket
import struct
import sys
import threading


def listen(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(1)
    return s


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def unframe(link, plain):
    try:
        while True:
            head = recv_exact(link, 4)
            if head is None:
                break
            body = recv_exact(link, struct.unpack(">I", head)[0])
            if body is None:
                break
            plain.sendall(body)
    except OSError:
        pass
    for s in (plain, link):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def frame(plain, link):
    try:
        while True:
            chunk = plain.recv(1 << 16)
            if not chunk:
                break
            link.sendall(struct.pack(">I", len(chunk)) + chunk)
    except OSError:
        pass
    for s in (plain, link):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def main():
    mode, carrier_port, other_port, ready = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    carrier = listen(carrier_port)
    plain_listener = listen(other_port) if mode == "accept" else None
    open(ready, "w").close()
    link, _ = carrier.accept()
    if mode == "dial":
        plain = socket.create_connection(("127.0.0.1", other_port))
    else:
        plain, _ = plain_listener.accept()
    threads = [threading.Thread(target=unframe, args=(link, plain)), threading.Thread(target=frame, args=(plain, link))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


if __name__ == "__main__":
    main()
