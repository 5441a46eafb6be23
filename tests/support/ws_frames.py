"""Frames made and read by python3-websockets, for checking our framing.

make SEED COUNT: prints COUNT lines "opcode masked payload-hex frame-hex" of
    single frames serialized by websockets.frames.Frame.
read FILE: FILE holds lines "masked frame-hex"; prints "opcode payload-hex"
    for each, as websockets.frames.Frame.parse reads it (exit 1 on refusal).
"""
import random
import sys

from websockets.frames import Frame, Opcode
from websockets.streams import StreamReader

DATA_SIZES = [0, 1, 125, 126, 127, 65535, 65536, 70000]
DATA_OPCODES = [Opcode.TEXT, Opcode.BINARY]
CONTROL_OPCODES = [Opcode.PING, Opcode.PONG, Opcode.CLOSE]


def make(seed, count):
    rng = random.Random(seed)
    for i in range(count):
        if rng.random() < 0.3:
            opcode = rng.choice(CONTROL_OPCODES)
            size = rng.randint(0, 125)
        else:
            opcode = rng.choice(DATA_OPCODES)
            size = DATA_SIZES[i % len(DATA_SIZES)] if i < 2 * len(DATA_SIZES) else rng.randint(0, 3000)
        payload = bytes(rng.getrandbits(8) for _ in range(size))
        masked = rng.random() < 0.5
        wire = Frame(opcode, payload).serialize(mask=masked)
        print(int(opcode), int(masked), payload.hex() or "-", wire.hex())


def read(path):
    with open(path) as lines:
        for line in lines:
            masked, wire = line.split()
            reader = StreamReader()
            reader.feed_data(bytes.fromhex(wire))
            reader.feed_eof()
            parser = Frame.parse(reader.read_exact, mask=masked == "1")
            try:
                while True:
                    next(parser)
            except StopIteration as done:
                frame = done.value
            if reader.buffer:
                sys.exit("bytes left after the frame")
            print(int(frame.opcode), frame.data.hex() or "-")


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(int(sys.argv[2]), int(sys.argv[3]))
    else:
        read(sys.argv[2])
