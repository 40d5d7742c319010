#!/usr/bin/python3
"""A service node for the SSH tunnel tests.

Accepts the user "kelm-client" with one authorized Ed25519 key, opens the
"tun-l3-v2" channel, and relays its frames (2-byte big-endian length, then
the packet) to and from a TUN device of its own. Every event worth checking
is appended to --events as one JSON line.

With --openssh-tun it also opens OpenSSH's "tun@openssh.com" channel, whose
frames are a 4-byte length, a 4-byte address family and the packet, so that
OpenSSH's own client can be measured against the same node.

Misbehaviour on demand:
  --mode stall              accept TCP connections and never answer
  files appearing in --ctl:
    badlen-0, badlen-2049   send a frame header with that length
    request                 send a channel request that wants a reply and
                            record the answer
"""

import argparse
import base64
import fcntl
import json
import os
import queue
import socket
import struct
import subprocess
import sys
import threading
import time

import paramiko
from paramiko.common import (MSG_CHANNEL_CLOSE, MSG_CHANNEL_DATA, MSG_CHANNEL_EOF,
                             MSG_CHANNEL_FAILURE, MSG_CHANNEL_SUCCESS, cMSG_CHANNEL_DATA,
                             cMSG_CHANNEL_REQUEST, cMSG_CHANNEL_WINDOW_ADJUST)
from paramiko.message import Message

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000

events_lock = threading.Lock()
# The channel of the newest connection: packets from the TUN device go there.
current = {"chan": None, "framing": None}

AF_INET_OPENSSH = 2
AF_INET6_OPENSSH = 24


class Framing:
    """How packets travel on a channel type: "tun-l3-v2" frames a byte
    stream; OpenSSH's tun channel sends one packet per channel data message,
    after a 4-byte address family."""

    def __init__(self, kind, datagrams=None):
        self.kind = kind
        self.datagrams = datagrams

    def send(self, chan, pkt):
        if self.kind == "tun-l3-v2":
            chan.sendall(struct.pack(">H", len(pkt)) + pkt)
            return
        af = AF_INET6_OPENSSH if pkt[:1] and pkt[0] >> 4 == 6 else AF_INET_OPENSSH
        data = struct.pack(">I", af) + pkt
        # One message per packet: wait for window enough for all of it.
        with chan.lock:
            while chan.out_window_size < len(data) and not chan.closed:
                chan.out_buffer_cv.wait(1)
            if chan._wait_for_send_window(len(data)) < len(data):
                return
        m = Message()
        m.add_byte(cMSG_CHANNEL_DATA)
        m.add_int(chan.remote_chanid)
        m.add_string(data)
        chan.transport._send_user_message(m)

    def read(self, chan):
        """One packet, or None at the end of the channel."""
        if self.kind == "tun-l3-v2":
            hdr = recv_exact(chan, 2)
            if hdr is None:
                return None
            return recv_exact(chan, struct.unpack(">H", hdr)[0])
        data = self.datagrams.get()
        if data is None:
            return None
        ack = chan._check_add_window(len(data))
        if ack > 0:
            m = Message()
            m.add_byte(cMSG_CHANNEL_WINDOW_ADJUST)
            m.add_int(chan.remote_chanid)
            m.add_int(ack)
            chan.transport._send_user_message(m)
        return data[4:]


def event(path, **kw):
    kw["t"] = time.time()
    with events_lock, open(path, "a") as f:
        f.write(json.dumps(kw) + "\n")


def open_tun(name, addr, peer):
    fd = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH22x", name.encode(), IFF_TUN | IFF_NO_PI))
    subprocess.run(["ip", "link", "set", name, "mtu", "1420", "up"], check=True)
    subprocess.run(["ip", "addr", "add", addr + "/32", "dev", name], check=True)
    subprocess.run(["ip", "route", "add", peer + "/32", "dev", name], check=True)
    return fd


class Server(paramiko.ServerInterface):
    def __init__(self, args, authorized):
        self.args = args
        self.authorized = authorized
        self.kinds = {}
        self.datagrams = {}  # channel id: packets of a tun@openssh.com channel

    def get_allowed_auths(self, username):
        event(self.args.events, kind="auth-query", user=username)
        return "publickey"

    def check_auth_none(self, username):
        event(self.args.events, kind="auth", method="none", user=username, ok=False)
        return paramiko.AUTH_FAILED

    def check_auth_publickey(self, username, key):
        keys = [self.authorized] if self.authorized else []
        if self.args.authorized_keys_file:
            keys += read_keys(self.args.authorized_keys_file)
        ok = username == self.args.user and any(
            key.get_name() == k.get_name() and key.asbytes() == k.asbytes() for k in keys)
        event(self.args.events, kind="auth", method="publickey", user=username, ok=ok)
        return paramiko.AUTH_SUCCESSFUL if ok else paramiko.AUTH_FAILED

    def check_channel_request(self, kind, chanid):
        event(self.args.events, kind="channel-open", type=kind)
        if kind == "tun-l3-v2" or (kind == "tun@openssh.com" and self.args.openssh_tun):
            self.kinds[chanid] = kind
            if kind == "tun@openssh.com":
                self.datagrams[chanid] = queue.Queue()
            return paramiko.OPEN_SUCCEEDED
        return paramiko.OPEN_FAILED_UNKNOWN_CHANNEL_TYPE

    def check_global_request(self, kind, msg):
        # What was read so far ends with the request's want-reply byte.
        want_reply = msg.get_so_far()[-1:] != b"\x00"
        event(self.args.events, kind="global-request", name=kind, want_reply=want_reply)
        return False


def from_tun(tun_fd):
    while True:
        pkt = os.read(tun_fd, 4096)
        chan, framing = current["chan"], current["framing"]
        if chan is None:
            continue
        try:
            framing.send(chan, pkt)
        except Exception:
            pass


def recv_exact(chan, n):
    buf = b""
    while len(buf) < n:
        d = chan.recv(n - len(buf))
        if not d:
            return None
        buf += d
    return buf


def serve_channel(args, chan, framing, tun_fd, transport):
    events = args.events
    state = {"open": True}

    def answer(kind):
        def handler(ch, m):
            event(events, kind="request-answer", answer=kind, chanid=ch.chanid,
                  payload=len(m.get_remainder()))
        return handler

    # Answers to our own channel requests are recorded, not acted upon.
    table = dict(transport._channel_handler_table)
    table[MSG_CHANNEL_SUCCESS] = answer("success")
    table[MSG_CHANNEL_FAILURE] = answer("failure")
    transport._channel_handler_table = table

    def control():
        while state["open"]:
            for name in sorted(os.listdir(args.ctl)):
                path = os.path.join(args.ctl, name)
                os.unlink(path)
                if name.startswith("badlen-"):
                    chan.sendall(struct.pack(">H", int(name[7:])))
                    event(events, kind="sent-bad-length", length=int(name[7:]))
                elif name == "request":
                    m = Message()
                    m.add_byte(cMSG_CHANNEL_REQUEST)
                    m.add_int(chan.remote_chanid)
                    m.add_string("probe@kelm.test")
                    m.add_boolean(True)
                    transport._send_user_message(m)
                    event(events, kind="sent-request")
            time.sleep(0.05)

    current["chan"], current["framing"] = chan, framing
    threading.Thread(target=control, daemon=True).start()
    while True:
        pkt = framing.read(chan)
        if pkt is None:
            break
        if args.frame_events:
            event(events, kind="frame", length=len(pkt))
        os.write(tun_fd, pkt)
    state["open"] = False
    if current["chan"] is chan:
        current["chan"] = None
    event(events, kind="channel-end")


def read_keys(path):
    """The Ed25519 keys of an authorized-keys file; none while it is missing."""
    keys = []
    try:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 2 and parts[0] == "ssh-ed25519":
                    keys.append(paramiko.Ed25519Key(data=base64.b64decode(parts[1])))
    except OSError:
        pass
    return keys


def handle(args, sock, host_key, authorized, tun_fd):
    t = paramiko.Transport(sock)
    t.add_server_key(host_key)
    server = Server(args, authorized)
    # OpenSSH's tun channel keeps message boundaries: its data messages are
    # queued whole instead of joining the channel's byte stream.
    table = dict(t._channel_handler_table)

    def feed(chan, m):
        q = server.datagrams.get(chan.get_id())
        if q is None:
            return paramiko.Channel._feed(chan, m)
        q.put(m.get_binary())

    def ended(handler):
        def h(chan, m):
            q = server.datagrams.get(chan.get_id())
            if q is not None:
                q.put(None)
            return handler(chan, m)
        return h

    table[MSG_CHANNEL_DATA] = feed
    table[MSG_CHANNEL_EOF] = ended(table[MSG_CHANNEL_EOF])
    table[MSG_CHANNEL_CLOSE] = ended(table[MSG_CHANNEL_CLOSE])
    t._channel_handler_table = table
    try:
        t.start_server(server=server)
    except Exception as e:
        event(args.events, kind="handshake-failed", error=str(e))
        return
    chan = t.accept(20)
    if chan is None:
        event(args.events, kind="no-channel")
        t.close()
        return
    event(args.events, kind="connected", cipher=t.remote_cipher, mac=t.remote_mac)
    framing = Framing(server.kinds.get(chan.get_id(), "tun-l3-v2"),
                      server.datagrams.get(chan.get_id()))
    serve_channel(args, chan, framing, tun_fd, t)
    # Keep the transport until the client goes, so its requests are seen.
    while t.is_active():
        time.sleep(0.1)
    event(args.events, kind="disconnected")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--listen", required=True)
    p.add_argument("--port", type=int, default=22)
    p.add_argument("--host-key", required=True)
    p.add_argument("--authorized-key")
    # Read again at every sign-in, so a client's key can be added while the
    # node runs (the development manager adds the key each client sends it).
    p.add_argument("--authorized-keys-file")
    p.add_argument("--tun", default="node_tun")
    p.add_argument("--tun-addr", default="100.64.0.1")
    p.add_argument("--peer-addr", default="100.64.0.2")
    p.add_argument("--events", required=True)
    p.add_argument("--ctl", required=True)
    p.add_argument("--mode", default="normal")
    p.add_argument("--user", default="kelm-client")
    p.add_argument("--openssh-tun", action="store_true")
    # One event line per frame received; benchmarks turn it off.
    p.add_argument("--no-frame-events", dest="frame_events", action="store_false")
    args = p.parse_args()

    host_key = paramiko.Ed25519Key.from_private_key_file(args.host_key)
    if not args.authorized_key and not args.authorized_keys_file:
        p.error("one of --authorized-key and --authorized-keys-file is required")
    authorized = None
    if args.authorized_key:
        with open(args.authorized_key) as f:
            typ, b64 = f.read().split()[:2]
        authorized = paramiko.Ed25519Key(data=base64.b64decode(b64))
    tun_fd = open_tun(args.tun, args.tun_addr, args.peer_addr) if args.mode == "normal" else -1

    if tun_fd >= 0:
        threading.Thread(target=from_tun, args=(tun_fd,), daemon=True).start()
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((args.listen, args.port))
    srv.listen(8)
    event(args.events, kind="listening")
    held = []
    while True:
        sock, _ = srv.accept()
        event(args.events, kind="accepted")
        if args.mode == "stall":
            held.append(sock)
            continue
        threading.Thread(target=handle, args=(args, sock, host_key, authorized, tun_fd),
                         daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
