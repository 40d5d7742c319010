"""What one local user holds of the control socket, until it is killed:
`preface N` keeps N connections that only sent the HTTP/2 client preface
(reopening those the daemon closes), `monitors N` keeps N MonitorTunnel
streams open without reading them, `connects N` runs N processes that
connect and close in a loop, `calls N` keeps N Info calls in flight over 64
connections, `streams N` keeps N streams on one connection that send their
headers and never a message (reopening those the daemon resets), `unread N`
opens N such streams on one connection that never acknowledges the
daemon's settings and never reads (reconnecting once the daemon shuts it
down), `zerowin N` keeps N connections that set a zero flow-control window
(so no answer reaches them) with 32 Info calls each, acknowledging the
daemon's settings and answering its pings, `gzip N`
keeps N gzip-compressed SelectNetwork calls of a 256 MiB name in flight.
Prints "ready" once the load runs.

usage: load.py <folder of generated stubs> <socket path> MODE N
"""
import os
import select
import socket
import struct
import sys
import threading
import time

stubs, path, mode, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(name, value):  # HPACK: literal without indexing, new name
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


def frames(buf):
    """The whole frames at the head of buf as (kind, flags, payload), and the rest."""
    out = []
    while len(buf) >= 9:
        length = int.from_bytes(buf[0:3], "big")
        if len(buf) < 9 + length:
            break
        out.append((buf[3], buf[4], buf[9:9 + length]))
        buf = buf[9 + length:]
    return out, buf


def ack(kind, flags, payload):
    """What a client answers to the daemon's SETTINGS and PING frames, else None."""
    if kind == 4 and not flags & 1:
        return frame(4, 1, 0)
    if kind == 6 and not flags & 1:
        return frame(6, 1, 0, payload)
    return None


INFO_HEADERS = b"".join(literal(n, v) for n, v in [
    (b":method", b"POST"), (b":scheme", b"http"), (b":path", b"/client.cli.CLI/Info"),
    (b":authority", b"localhost"), (b"content-type", b"application/grpc"), (b"te", b"trailers")])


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
elif mode == "connects":
    for _ in range(count - 1):
        if os.fork() == 0:
            break
    print("ready", flush=True)
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
        except OSError:
            pass
        s.close()
elif mode == "calls":
    sys.path.insert(0, stubs)
    import grpc  # noqa: E402
    from client.proto import cli_pb2, cli_pb2_grpc  # noqa: E402

    # A subchannel pool of each channel's own: 64 connections, not one.
    channels = [grpc.insecure_channel("unix:" + path, options=[("grpc.use_local_subchannel_pool", 1)])
                for _ in range(64)]
    stubs_ = [cli_pb2_grpc.CLIStub(c) for c in channels]
    lock = threading.Lock()
    done = [0]

    def issue(i):
        f = stubs_[i % len(stubs_)].Info.future(cli_pb2.Empty(), timeout=60)
        f.add_done_callback(lambda _f, i=i: again(i))

    def again(i):
        with lock:
            done[0] += 1
        issue(i)

    for i in range(count):
        issue(i)
    print("ready", flush=True)
    while True:
        time.sleep(3600)
elif mode == "streams":
    block = INFO_HEADERS

    def connect_h2():
        # Again after a pause while the daemon refuses (the user's earlier
        # connections may still count).
        while True:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(path)
                s.sendall(PREFACE + frame(4, 0, 0))
                s.setblocking(False)
                return s
            except OSError:
                s.close()
                time.sleep(0.1)

    s = connect_h2()
    next_id, open_, buf, ready = 1, 0, b"", False
    while True:
        # At most 1,000 new streams a round, while fewer than N are open.
        batch = []
        while open_ < count and len(batch) < 1000:
            batch.append(frame(1, 4, next_id, block))  # END_HEADERS, no END_STREAM
            next_id += 2
            open_ += 1
        try:
            if batch:
                s.setblocking(True)
                s.sendall(b"".join(batch))
                s.setblocking(False)
            readable, _, _ = select.select([s], [], [], 0.1)
            if readable:
                data = s.recv(1 << 20)
                if not data:
                    raise OSError("closed")
                buf += data
            out = []
            got, buf = frames(buf)
            for kind, flags, payload in got:
                reply = ack(kind, flags, payload)
                if reply:
                    out.append(reply)
                elif kind == 3:
                    open_ -= 1  # RST_STREAM
                elif kind == 1 and flags & 1:
                    open_ -= 1  # trailers that end a stream
                elif kind == 7:
                    raise OSError("goaway")
            if out:
                s.setblocking(True)
                s.sendall(b"".join(out))
                s.setblocking(False)
        except OSError:
            s.close()
            time.sleep(0.1)
            s = connect_h2()
            next_id, open_, buf = 1, 0, b""
        if not ready:
            print("ready", flush=True)
            ready = True
        if next_id > (1 << 30):
            s.close()
            s = connect_h2()
            next_id, open_, buf = 1, 0, b""
elif mode == "unread":
    block = INFO_HEADERS
    # No SETTINGS ack: the daemon's stream bound is never in force.
    out = PREFACE + frame(4, 0, 0) + b"".join(frame(1, 4, i, block) for i in range(1, 2 * count, 2))
    ready = False
    while True:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            if not ready:
                print("ready", flush=True)
                ready = True
            s.sendall(out)
            # Never read; wait for the daemon to shut the connection down.
            p = select.poll()
            p.register(s, select.POLLRDHUP)
            p.poll()
        except OSError:
            pass
        s.close()
        time.sleep(0.1)
elif mode == "zerowin":
    block = INFO_HEADERS
    # SETTINGS_INITIAL_WINDOW_SIZE = 0: the daemon may send no message.
    out = PREFACE + frame(4, 0, 0, struct.pack(">HI", 4, 0)) + b"".join(
        frame(1, 4, i, block) + frame(0, 1, i, b"\x00" * 5) for i in range(1, 2 * 32, 2))
    socks = []
    for _ in range(count):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(path)
        s.sendall(out)
        socks.append(s)
    print("ready", flush=True)
    bufs = {s: b"" for s in socks}
    while True:
        readable, _, _ = select.select(socks, [], [], 1)
        for s in readable:
            data = s.recv(1 << 16)
            if not data:
                socks.remove(s)
                continue
            got, bufs[s] = frames(bufs[s] + data)
            for kind, flags, payload in got:
                reply = ack(kind, flags, payload)
                if reply:
                    s.sendall(reply)
        if not socks:
            time.sleep(3600)
elif mode == "gzip":
    sys.path.insert(0, stubs)
    import grpc  # noqa: E402
    from client.proto import cli_pb2  # noqa: E402

    # The request serialised once; gRPC compresses it for each call.
    body = cli_pb2.Network.Name(name="n" * (256 << 20)).SerializeToString()
    channel = grpc.insecure_channel("unix:" + path, compression=grpc.Compression.Gzip,
                                    options=[("grpc.max_send_message_length", -1)])
    call = channel.unary_unary("/client.cli.CLI/SelectNetwork")

    def loop():
        while True:
            try:
                call(body, timeout=120)
            except grpc.RpcError:
                pass

    for _ in range(count):
        threading.Thread(target=loop, daemon=True).start()
    print("ready", flush=True)
    while True:
        time.sleep(3600)
