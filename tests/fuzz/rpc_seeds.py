#!/usr/bin/env python3
"""Writes the seed corpora of the gRPC harnesses (fuzz_rpc_wire,
fuzz_rpc_server, fuzz_rpc_client) in the steps rpc_frames.h reads: the
exchanges of real calls (a unary call, a server stream, a client stream,
statuses, deadlines), and the floods and lies each bound was made for.

    tests/fuzz/rpc_seeds.py   (rewrites tests/fuzz/corpus/fuzz_rpc_*/s-*)
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def u16(n):
    return struct.pack(">H", n)


def u32(n):
    return struct.pack(">I", n)


def text(s):
    s = s.encode() if isinstance(s, str) else s
    return bytes([len(s)]) + s


def msg(body):
    return b"\0" + u32(len(body)) + body


# Steps: an operation byte, an argument byte (stream, END_STREAM in 0x80,
# 0x40 a variant), then the operation's own bytes.
def settings():
    return bytes([12, 0])


def request(stream, path, end=False, timeout=None, get=False):
    shape = (1 if get else 0) | (4 if timeout is not None else 0)
    out = bytes([0, stream | (0x80 if end else 0), shape, path])
    if timeout is not None:
        out += text(timeout)
    return out


def response(stream, status=None, message=None, http=None):
    shape = (1 if http is not None else 0) | (4 | 8 if status is not None else 0) | (16 if message else 0)
    out = bytes([0, stream, shape])
    if http is not None:
        out += text(http)
    if status is not None:
        out += text(status)
    if message:
        out += text(message)
    return out


def trailers(stream, status="0", message=None):
    shape = 8 | (16 if message else 0)
    out = bytes([1, stream, shape]) + text(status)
    if message:
        out += text(message)
    return out


def message(stream, n, end=False):
    return bytes([2, stream | (0x80 if end else 0)]) + u16(n)


def lie(stream, flag, length, rest=b"", end=False):
    return bytes([3, stream | (0x80 if end else 0), flag]) + u32(length) + text(rest)


def empties(stream, count4, many=False):
    return bytes([4, stream | (0x40 if many else 0)]) + u16(count4)


def empty_frames(stream, n):
    return bytes([5, stream]) + u16(n)


def ping():
    return bytes([6, 0]) + u32(1) + u32(2)


def rst(stream, code):
    return bytes([9, stream, code])


def goaway(last, code, why):
    return bytes([10, 0, last, code]) + text(why)


ECHO, STREAM, STALL, REFUSE, NONE = 0, 1, 2, 3, 4

SERVER = {
    "s-unary": settings() + request(0, ECHO) + message(0, 5, end=True),
    "s-stream": settings() + request(0, STREAM) + message(0, 10, end=True),
    "s-calls-at-once": settings() + b"".join(request(i, ECHO) + message(i, 3, end=True) for i in range(8)),
    "s-deadline": settings() + request(0, STALL, timeout="100m") + message(0, 1, end=True),
    "s-refused": settings() + request(0, REFUSE, end=True) + request(1, NONE, end=True) + request(2, ECHO, get=True),
    "s-cancelled": settings() + request(0, STALL) + message(0, 1, end=True) + rst(0, 8),
    # The fuzzer's findings, each a reproducer.
    "s-empty-message-flood": settings() + request(0, ECHO) + message(0, 1) + empties(0, 0xFFFF),
    "s-empty-message-flood-streams": settings() + b"".join(request(i, ECHO) for i in range(8)) + empties(0, 0x0FFF, many=True),
    "s-message-growing": settings() + request(0, ECHO) + message(0, 60000),
    "s-timeout-hours": settings() + request(0, ECHO, timeout="3000000H") + message(0, 1, end=True),
    "s-bare-second-prefix": settings() + request(0, ECHO) + message(0, 3) + lie(0, 0, 3, end=True),
    "s-compressed": settings() + request(0, ECHO) + lie(0, 1, 3, b"abc", end=True),
    "s-empty-frames": settings() + request(0, STALL) + empty_frames(0, 0x2000),
    "s-pings": settings() + ping() * 40,
}

# The client's calls: stream 1 unary, 3 a server stream, 5 a client stream.
U, S, C = 0, 1, 2
CLIENT = {
    "c-answers": b"\0" + settings() + b"".join(response(s) + message(s, 5) + trailers(s) for s in (U, S, C)),
    "c-stream": b"\0" + settings() + response(S) + message(S, 100) * 20 + trailers(S, "5", "not%20found"),
    "c-trailers-only": b"\0" + settings() + response(U, status="14", message="unavailable") + trailers(S, "4"),
    "c-http-error": b"\0" + settings() + response(U, http="503"),
    "c-goaway": b"\0" + settings() + response(S) + message(S, 3) + goaway(S, 0, "going"),
    "c-reset": b"\0" + settings() + rst(U, 7) + rst(S, 8) + rst(C, 2),
    # The fuzzer's findings, each a reproducer.
    "c-empty-message-flood": b"\2" + settings() + response(S) + empties(S, 0x3300),
    "c-message-growing": b"\0" + settings() + response(S) + message(S, 60000),
    "c-status-200": b"\0" + settings() + response(U) + trailers(U, "200"),
    "c-status-999": b"\0" + settings() + response(S) + trailers(S, "999", "what"),
    "c-bare-prefix": b"\0" + settings() + response(S) + message(S, 3) + lie(S, 0, 3, end=True),
    "c-second-unary-answer": b"\0" + settings() + response(U) + message(U, 3) + message(U, 0) + trailers(U),
    "c-empty-frames": b"\0" + settings() + response(S) + empty_frames(S, 0x2000),
}


def reader(body, max_byte=255, shift=8, one=False, budget_kib=0):
    mode = (1 if one else 0) | (2 if budget_kib else 0)
    return bytes([0, max_byte, shift, mode, budget_kib]) + body


WIRE = {
    "w-messages": reader(msg(b"") + msg(b"hello") + msg(b"x" * 1000)),
    "w-empty-messages": reader(msg(b"") * 2000, budget_kib=8),
    "w-message-growing": reader(b"\0" + u32(60000) + b"g" * 30000, budget_kib=100),
    "w-bare-second-prefix": reader(msg(b"abc") + b"\0" + u32(3), one=True, budget_kib=64),
    "w-too-large": reader(b"\0" + u32(70000) + b"x"),
    "w-timeout": b"\1250m",
    "w-timeout-hours": b"\0013000000H",
    "w-timeout-max": b"\00199999999H",
    "w-percent": b"\2" + "50% off\n%zz%4 é".encode(),
}


def write(name, seeds):
    d = os.path.join(HERE, "corpus", name)
    os.makedirs(d, exist_ok=True)
    for f in os.listdir(d):
        if f.startswith(("s-", "c-", "w-")):
            os.remove(os.path.join(d, f))
    for f, data in seeds.items():
        with open(os.path.join(d, f), "wb") as out:
            out.write(data)


write("fuzz_rpc_server", SERVER)
write("fuzz_rpc_client", CLIENT)
write("fuzz_rpc_wire", WIRE)
