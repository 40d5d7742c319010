#!/usr/bin/python3
"""A DNS responder for tests: answers every A query with one fixed address.

usage: responder.py LISTEN_IP ANSWER_IP [PORT]
"""
import socket
import struct
import sys


def answer(query, addr):
    if len(query) < 12:
        return None
    qid, _flags, qd = struct.unpack("!HHH", query[:6])
    if qd != 1:
        return None
    # The question: labels up to the empty one, then type and class.
    i = 12
    while i < len(query) and query[i] != 0:
        i += query[i] + 1
    end = i + 5
    if end > len(query):
        return None
    question = query[12:end]
    qtype = struct.unpack("!H", query[i + 1:i + 3])[0]
    header = struct.pack("!HHHHHH", qid, 0x8180, 1, 1 if qtype == 1 else 0, 0, 0)
    out = header + question
    if qtype == 1:
        out += struct.pack("!HHHLH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton(addr)
    return out


def main():
    listen, addr = sys.argv[1], sys.argv[2]
    port = int(sys.argv[3]) if len(sys.argv) > 3 else 53
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((listen, port))
    print("ready", flush=True)
    while True:
        query, peer = sock.recvfrom(4096)
        reply = answer(query, addr)
        if reply is not None:
            sock.sendto(reply, peer)


if __name__ == "__main__":
    main()
