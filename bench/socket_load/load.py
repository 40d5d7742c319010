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
The HTTP/2 attacks, each connection made again when the daemon closes it:
`pings N` sends PINGs as fast as N connections take them (half never
read), `resets N` has N connections that take the daemon's settings and
never read send streams the daemon must reset (a header name in upper case,
then DATA and WINDOW_UPDATE on the closed stream), `rapidreset N` sends the
headers of Info calls each reset at once on N connections, `refusedreset N`
holds the user's 32 places with streams that never send their request and
floods Info calls reset at once (each refused) on N connections,
`emptymsgs N` sends Info calls whose request is an endless run of empty
messages on N connections, one call at a time, `emptystreams N` the same
with 32 calls at once on each, `continuation N` sends HEADERS without end and CONTINUATION frames without
end on N connections (half complete fields, half one field of 1 GiB),
`emptyframes N` floods DATA frames with an empty payload (half of them
padding only) on an open call's stream of N connections, `hpackbomb N` puts a 4,000-byte field in the dynamic table on N connections,
half of which send calls whose blocks name it 16,000 times, half hold 100
calls open each whose blocks name it 1,023 times, `nope N` sends N calls of a
method the schema lacks over 16 connections that never read, `metadata N`
keeps N calls with 64 KiB of metadata open over 64 connections (headers
sent, the request never), `slowread N` makes the account's feedback list
9 MB and keeps N ListFeedbacks calls over 8 connections that open their
windows and read 16 bytes a second, `corelock N` makes N SetManagerAddr
calls naming TCP listeners that accept and never answer (the daemon is left
without a manager: run it last).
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


def integer(value, prefix, high=0):  # HPACK integer with an N-bit prefix
    top = (1 << prefix) - 1
    if value < top:
        return bytes([high | value])
    out, value = [high | top], value - top
    while value >= 128:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    return bytes(out + [value])


def string(s):  # HPACK string literal, no Huffman
    return integer(len(s), 7) + s


def literal(name, value):  # HPACK: literal without indexing, new name
    return b"\x00" + string(name) + string(value)


def literal_indexed(name, value):  # HPACK: literal the decoder adds to its table (index 62)
    return b"\x40" + string(name) + string(value)


def indexed(index):  # HPACK: a field of the static or dynamic table
    return integer(index, 7, 0x80)


def header_block(stream, block, end_stream=False):
    """HEADERS and CONTINUATION frames of 16 KiB at most for one block."""
    first, rest = block[:16384], block[16384:]
    flags = (1 if end_stream else 0) | (0 if rest else 4)
    out = frame(1, flags, stream, first)
    while rest:
        part, rest = rest[:16384], rest[16384:]
        out += frame(9, 0 if rest else 4, stream, part)
    return out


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


def request_headers(method, extra=b""):
    return b"".join(literal(n, v) for n, v in [
        (b":method", b"POST"), (b":scheme", b"http"), (b":path", b"/client.cli.CLI/" + method),
        (b":authority", b"localhost"), (b"content-type", b"application/grpc"), (b"te", b"trailers")]) + extra


INFO_HEADERS = request_headers(b"Info")
EMPTY_MESSAGE = b"\x00" * 5


def unary_call(stream, block):
    """The headers and the empty request of one unary call."""
    return frame(1, 4, stream, block) + frame(0, 1, stream, EMPTY_MESSAGE)


class Conn:
    def __init__(self, index):
        self.index, self.sock, self.out, self.buf = index, None, b"", b""
        self.next_id, self.open, self.sent = 1, 0, 0


def h2_flood(n, start, more, reads=lambda c: True, acks=True, ack_first=False, on_frame=None, ready=True):
    """Keeps n connections writing what start(c) and then more(c) give, as fast
    as the daemon takes it; those that read() ack the daemon's SETTINGS and
    PINGs (unless not acks) and pass each frame to on_frame. With ack_first, a
    connection that never reads first waits for the daemon's SETTINGS and
    acks them."""
    conns = [Conn(i) for i in range(n)]

    def open_(c):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            c.next_id, c.open, c.sent, c.buf = 1, 0, 0, b""
            c.out = start(c)
            if ack_first and not reads(c):
                s.settimeout(3)
                s.sendall(c.out)
                got = b""
                while not any(k == 4 and not f & 1 for k, f, _p in frames(got)[0]):
                    data = s.recv(65536)
                    if not data:
                        raise OSError("closed")
                    got += data
                c.out = frame(4, 1, 0)
            s.setblocking(False)
            c.sock = s
        except OSError:
            s.close()
            c.sock = None

    for c in conns:
        open_(c)
    if ready:
        print("ready", flush=True)
    while True:
        for c in conns:
            if c.sock is None:
                open_(c)
            elif not c.out:
                c.out = more(c)
        live = [c for c in conns if c.sock is not None]
        if not live:
            time.sleep(0.1)
            continue
        r, w, _ = select.select([c.sock for c in live if reads(c)], [c.sock for c in live if c.out], [], 0.05)
        for c in live:
            try:
                if c.sock in r:
                    data = c.sock.recv(1 << 20)
                    if not data:
                        raise OSError("closed")
                    got, c.buf = frames(c.buf + data)
                    for kind, flags, payload in got:
                        reply = ack(kind, flags, payload) if acks else None
                        if reply:
                            c.out += reply
                        if on_frame:
                            on_frame(c, kind, flags, payload)
                if c.sock in w and c.out:
                    sent = c.sock.send(c.out)
                    c.out = c.out[sent:]
            except BlockingIOError:
                pass
            except OSError:
                c.sock.close()
                c.sock, c.out = None, b""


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
elif mode == "pings":
    def pings(c):
        c.sent += 1000
        return b"".join(frame(6, 0, 0, struct.pack(">Q", c.sent + i)) for i in range(1000))

    h2_flood(count, lambda c: PREFACE + frame(4, 0, 0), pings, reads=lambda c: c.index % 2 == 0)
elif mode == "resets":
    bad = request_headers(b"Info", literal(b"X-Bad", b"upper case"))

    def resets(c):
        out = []
        for _ in range(200):
            i = c.next_id
            out += [frame(1, 5, i, bad), frame(0, 1, i, EMPTY_MESSAGE), frame(8, 0, i, struct.pack(">I", 1))]
            c.next_id += 2
        return b"".join(out)

    h2_flood(count, lambda c: PREFACE + frame(4, 0, 0), resets, reads=lambda c: False, ack_first=True)
elif mode in ("rapidreset", "refusedreset"):
    cancel = struct.pack(">I", 8)

    def rapid(c):
        out = []
        for _ in range(200):
            i = c.next_id
            head = unary_call(i, INFO_HEADERS) if mode == "refusedreset" else frame(1, 4, i, INFO_HEADERS)
            out += [head, frame(3, 0, i, cancel)]
            c.next_id += 2
        return b"".join(out)

    if mode == "refusedreset":
        # The user's 32 places, held by streams that never send their
        # request (each ends after a while and is opened again).
        def places(c):
            out = []
            while c.open < 32:
                out.append(frame(1, 4, c.next_id, INFO_HEADERS))
                c.next_id, c.open = c.next_id + 2, c.open + 1
            return b"".join(out)

        def ended(c, kind, flags, payload):
            if kind == 3 or (kind == 1 and flags & 1):
                c.open -= 1

        threading.Thread(target=h2_flood, args=(1, lambda c: PREFACE + frame(4, 0, 0), places),
                         kwargs={"on_frame": ended, "ready": False}, daemon=True).start()
        time.sleep(1)
    h2_flood(count, lambda c: PREFACE + frame(4, 0, 0), rapid)
elif mode == "continuation":
    fields = b"".join(literal(b"x-more-%d" % i, b"c" * 1000) for i in range(15))
    endless = b"\x00" + string(b"x-endless") + integer(1 << 30, 7)
    raw = b"c" * 16000

    def first(c):
        return PREFACE + frame(4, 0, 0) + frame(1, 0, 1, INFO_HEADERS + (b"" if c.index % 2 == 0 else endless))

    def more(c):
        return frame(9, 0, 1, fields if c.index % 2 == 0 else raw) * 16

    h2_flood(count, first, more)
elif mode == "hpackbomb":
    bomb = literal_indexed(b"x-bomb", b"b" * 4000)
    huge = INFO_HEADERS + indexed(62) * 16000  # 64 MB of fields: refused
    held = INFO_HEADERS + indexed(62) * 1023  # 4 MB of fields, kept with its call

    def first(c):
        c.next_id = 3
        return PREFACE + frame(4, 0, 0) + unary_call(1, INFO_HEADERS + bomb)

    def more(c):
        out = []
        if c.index % 2 == 0:
            for _ in range(8):
                out.append(unary_call(c.next_id, huge))
                c.next_id += 2
        while c.index % 2 and c.open < 100 and len(out) < 20:
            out.append(frame(1, 4, c.next_id, held))
            c.next_id, c.open = c.next_id + 2, c.open + 1
        return b"".join(out)

    def ended(c, kind, flags, payload):
        if kind == 3 or (kind == 1 and flags & 1):
            c.open -= 1

    # No SETTINGS ack: the held calls all at once.
    h2_flood(count, first, more, acks=False, on_frame=ended)
elif mode == "emptyframes":
    # Frames with an empty payload on an open call's stream, half of them
    # DATA with nothing, half DATA of padding only.
    empty = frame(0, 0, 1) * 4096
    padded = frame(0, 0x8, 1, b"\x07" + b"\0" * 7) * 4096

    def more(c):
        return padded if c.index % 2 else empty

    h2_flood(count, lambda c: PREFACE + frame(4, 0, 0) + frame(1, 4, 1, INFO_HEADERS), more)
elif mode == "nope":
    block = request_headers(b"Nope")
    per = count // 16

    def more(c):
        out = []
        while c.sent < per and len(out) < 100:
            out.append(unary_call(c.next_id, block))
            c.next_id, c.sent = c.next_id + 2, c.sent + 1
        return b"".join(out)

    h2_flood(16, lambda c: PREFACE + frame(4, 0, 0), more, reads=lambda c: False)
elif mode == "metadata":
    # No SETTINGS ack: the daemon's stream bound is never in force.
    block = INFO_HEADERS + literal(b"x-pad", b"m" * (64 * 1024 - 200))
    per = count // 64

    def more(c):
        out = []
        while c.open < per and len(out) < 10:
            out.append(header_block(c.next_id, block))
            c.next_id, c.open = c.next_id + 2, c.open + 1
        return b"".join(out)

    def ended(c, kind, flags, payload):
        if kind == 3 or (kind == 1 and flags & 1):
            c.open -= 1

    h2_flood(64, lambda c: PREFACE + frame(4, 0, 0), more, acks=False, on_frame=ended)
elif mode in ("emptymsgs", "emptystreams"):
    # Info calls whose request is nothing but empty messages (5-byte
    # prefixes, 3,276 a frame), sent as fast as the daemon reads them: one
    # call at a time on each of N connections, or 32 at once; an ended call
    # is replaced.
    per = 1 if mode == "emptymsgs" else 32
    chunk = b"\x00" * 16380

    def more(c):
        out = []
        while c.open < per:
            out.append(frame(1, 4, c.next_id, INFO_HEADERS))
            c.ids.append(c.next_id)
            c.next_id, c.open = c.next_id + 2, c.open + 1
        for i in c.ids[-per:]:
            out.append(frame(0, 0, i, chunk))
        return b"".join(out)

    def ended(c, kind, flags, payload):
        if kind == 3 or (kind == 1 and flags & 1):
            c.open -= 1
            if c.ids:
                c.ids.pop(0)

    def start(c):
        c.ids = []
        return PREFACE + frame(4, 0, 0)

    h2_flood(count, start, more, on_frame=ended)
elif mode == "slowread":
    sys.path.insert(0, stubs)
    import grpc  # noqa: E402
    from client.proto import cli_pb2, cli_pb2_grpc  # noqa: E402

    stub = cli_pb2_grpc.CLIStub(grpc.insecure_channel("unix:" + path, options=[
        ("grpc.max_receive_message_length", -1), ("grpc.max_send_message_length", -1)]))
    # The account's feedbacks up to 9 MB, 1 MB each.
    have = stub.ListFeedbacks(cli_pb2.Empty(), timeout=60).ByteSize()
    while have < 9 << 20:
        for _ in stub.SubmitFeedback(cli_pb2.Feedback.SubmitReq(type=1, content="f" * 1000000), timeout=60):
            pass
        have += 1000000
    block = request_headers(b"ListFeedbacks")
    socks = []
    for i in range(8):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(path)
        # Windows wide open: nothing but the socket holds the answers back.
        out = PREFACE + frame(4, 0, 0, struct.pack(">HI", 4, 0x7FFFFFFF))
        out += frame(8, 0, 0, struct.pack(">I", 0x7FFFFFFF - 65535))
        out += b"".join(unary_call(j, block) for j in range(1, 2 * (count // 8), 2))
        s.sendall(out)
        s.setblocking(False)
        socks.append(s)
    print("ready", flush=True)
    bufs = [b""] * len(socks)
    while True:
        for i, s in enumerate(socks):
            try:
                data = s.recv(16)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            got, bufs[i] = frames(bufs[i] + data)
            for kind, flags, payload in got:
                reply = ack(kind, flags, payload)
                if reply:
                    try:
                        s.send(reply)
                    except OSError:
                        pass
        time.sleep(1)
elif mode == "corelock":
    sys.path.insert(0, stubs)
    import grpc  # noqa: E402
    from client.proto import cli_pb2, cli_pb2_grpc  # noqa: E402

    held = []

    def silent(listener):
        while True:
            c, _ = listener.accept()
            held.append(c)  # never answered

    addrs = []
    for _ in range(count):
        ln = socket.socket()
        ln.bind(("127.0.0.1", 0))
        ln.listen(16)
        addrs.append("127.0.0.1:%d" % ln.getsockname()[1])
        threading.Thread(target=silent, args=(ln,), daemon=True).start()
    stub = cli_pb2_grpc.CLIStub(grpc.insecure_channel("unix:" + path))
    futures = [stub.SetManagerAddr.future(cli_pb2.ManagerAddr(address=a), timeout=300) for a in addrs]
    print("ready", flush=True)
    while True:
        time.sleep(3600)

