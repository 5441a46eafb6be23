"""python3-websockets client side of websocket_bench: PORT SIZE MESSAGES WINDOW.
Sends MESSAGES binary messages of SIZE bytes with at most WINDOW unanswered,
reads every echo, prints the seconds taken."""
import asyncio
import sys
import time

import websockets


async def main(port, size, messages, window):
    payload = b"x" * size
    async with websockets.connect("ws://127.0.0.1:%d/" % port, max_size=None, ping_interval=None) as ws:
        started = time.perf_counter()
        sent = received = 0
        while received < messages:
            while sent < messages and sent - received < window:
                await ws.send(payload)
                sent += 1
            await ws.recv()
            received += 1
        print(time.perf_counter() - started)


asyncio.run(main(*(int(a) for a in sys.argv[1:5])))
