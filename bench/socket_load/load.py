"""What one local user holds of the control socket, until it is killed:
`preface N` keeps N connections that only sent the HTTP/2 client preface
(reopening those the daemon closes), `monitors N` keeps N MonitorTunnel
streams open without reading them, `connect N` runs N processes that
connect and close again in a loop. Prints "ready" once they are held.

usage: load.py <folder of generated stubs> <socket path> preface|monitors|connect N
"""
import os
import select
import socket
import sys
import time

stubs, path, mode, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def connect():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.sendall(PREFACE)
    s.setblocking(False)
    return s


if mode == "preface":
    held = [connect() for _ in range(count)]
    print("ready", flush=True)
    while True:
        readable, _, _ = select.select(held, [], [], 1.0) if len(held) < 1000 else (held, [], [])
        for s in list(readable):
            try:
                if s.recv(65536) != b"":
                    continue
            except BlockingIOError:
                continue
            except OSError:
                pass
            s.close()
            held.remove(s)
            try:
                held.append(connect())
            except OSError:
                pass
        time.sleep(0.2)
elif mode == "monitors":
    sys.path.insert(0, stubs)
    import grpc  # noqa: E402
    from client.proto import cli_pb2, cli_pb2_grpc  # noqa: E402

    channel = grpc.insecure_channel("unix:" + path)
    stub = cli_pb2_grpc.CLIStub(channel)
    calls = [stub.MonitorTunnel(cli_pb2.Empty()) for _ in range(count)]
    print("ready", flush=True)
    while True:
        time.sleep(3600)
elif mode == "connect":
    parent = os.getpid()
    for _ in range(count):
        if os.fork() == 0:
            for i in range(1 << 62):
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.setblocking(False)
                try:
                    s.connect(path)
                except OSError:
                    pass
                s.close()
                if i % 1000 == 0 and os.getppid() != parent:
                    os._exit(0)
    print("ready", flush=True)
    while True:
        time.sleep(3600)
