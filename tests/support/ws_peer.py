"""WebSocket peers for the tests, on 127.0.0.1 only.

ws_peer.py MODE PORT OUT [CERT KEY]
  echo       python3-websockets echo server; the first request's fields go
             to OUT as "name: value" lines. With CERT and KEY it speaks TLS.
  flood      python3-websockets server that sends one binary message of
             70 MiB in 1 MiB fragments, then writes "close CODE" to OUT.
  floodclient the same as a client of ws://127.0.0.1:PORT/big, once.
  status200  raw server: answers the upgrade request with a 200.
  badaccept  raw server: answers 101 with a wrong Sec-WebSocket-Accept.
  frames:HEX raw server: a valid 101 followed by the bytes HEX, then writes
             the hex of what the client sends until its close frame, its
             close or 30 s of silence to OUT. Serves any
             number of connections, one at a time.
  lowerframes:HEX as frames:HEX, the 101's fields in lower case as nginx
             writes them ("connection: upgrade").
"""
import asyncio
import base64
import hashlib
import socket
import ssl
import sys

import websockets

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def accept_for(key):
    return base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()


async def echo_server(port, out, tls):
    seen = []

    def record(path, headers):
        if not seen:
            seen.append(path)
            with open(out, "w") as f:
                f.write("path: %s\n" % path)
                for name, value in headers.raw_items():
                    f.write("%s: %s\n" % (name, value))
        return None

    async def echo(ws, path=None):
        try:
            async for message in ws:
                await ws.send(message)
        except websockets.ConnectionClosed:
            pass

    async with websockets.serve(echo, "127.0.0.1", port, ssl=tls, max_size=None, ping_interval=None,
                                process_request=record):
        await asyncio.Future()


async def flood(ws):
    """Sends one binary message of 70 MiB in 1 MiB fragments; returns the
    close code the other end answered with."""
    async def fragments():
        for _ in range(70):
            yield b"f" * (1 << 20)
    try:
        await ws.send(fragments())
    except (websockets.ConnectionClosed, websockets.InvalidState):
        pass  # the other end refused the message
    try:
        await asyncio.wait_for(ws.wait_closed(), 120)
    except asyncio.TimeoutError:
        pass
    return ws.close_code


async def flood_server(port, out):
    async def serve(ws, path=None):
        code = await flood(ws)
        with open(out, "w") as f:
            f.write("close %s\n" % code)

    async with websockets.serve(serve, "127.0.0.1", port, max_size=None, ping_interval=None):
        await asyncio.Future()


async def flood_client(port, out):
    async with websockets.connect("ws://127.0.0.1:%d/big" % port, max_size=None, ping_interval=None) as ws:
        code = await flood(ws)
    with open(out, "w") as f:
        f.write("close %s\n" % code)


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            break
        data += chunk
    fields = {}
    for line in data.split(b"\r\n")[1:]:
        if b":" in line:
            name, value = line.split(b":", 1)
            fields[name.strip().lower().decode()] = value.strip().decode()
    return fields


def holds_close_frame(data):
    """True once data holds a whole close frame (after whole frames only)."""
    at = 0
    while at + 2 <= len(data):
        opcode, masked, length = data[at] & 0x0F, data[at + 1] & 0x80, data[at + 1] & 0x7F
        at += 2
        if length >= 126:
            size = 2 if length == 126 else 8
            if at + size > len(data):
                return False
            length = int.from_bytes(data[at:at + size], "big")
            at += size
        at += (4 if masked else 0) + length
        if at > len(data):
            return False
        if opcode == 8:
            return True
    return False


def raw_server(mode, port, out):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(8)
    while True:
        conn, _ = listener.accept()
        try:
            serve_raw(mode, conn, out)
        except OSError:
            pass
        finally:
            conn.close()


def serve_raw(mode, conn, out):
    fields = read_head(conn)
    if not fields:
        return  # a probe that only checked the port
    key = fields.get("sec-websocket-key", "")
    upgrade = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    if mode == "status200":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi")
    elif mode == "badaccept":
        conn.sendall((upgrade + "Sec-WebSocket-Accept: %s\r\n\r\n" % accept_for(key + "x")).encode())
    else:
        if mode.startswith("lowerframes:"):
            upgrade = "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: upgrade\r\n"
        conn.sendall((upgrade + "Sec-WebSocket-Accept: %s\r\n\r\n" % accept_for(key)).encode())
        conn.sendall(bytes.fromhex(mode.split(":", 1)[1]))
    conn.settimeout(120)
    got = b""
    try:
        while not holds_close_frame(got):
            chunk = conn.recv(4096)
            if not chunk:
                break
            got += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    with open(out, "a") as f:
        f.write(got.hex() + "\n")


def main():
    mode, port, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    if mode == "echo":
        tls = None
        if len(sys.argv) > 5:
            tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls.load_cert_chain(sys.argv[4], sys.argv[5])
        asyncio.run(echo_server(port, out, tls))
    elif mode == "flood":
        asyncio.run(flood_server(port, out))
    elif mode == "floodclient":
        asyncio.run(flood_client(port, out))
    else:
        raw_server(mode, port, out)


if __name__ == "__main__":
    main()
