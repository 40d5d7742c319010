#!/usr/bin/python3
"""A gRPC core server (Python's grpcio) for the client's connection tests.

    py_server.py ADDRESS [grpc.arg=value ...]

ADDRESS is "unix:PATH" or "127.0.0.1:0"; each further argument is a channel
argument of the server (an integer value), e.g.
grpc.http2.min_recv_ping_interval_without_data_ms=3000 or
grpc.max_connection_age_ms=200. Every other setting is grpcio's default, its
ping policy among them. Methods, with raw bytes:

    /t/Echo   unary: answers its request
    /t/Join   client stream: answers its messages joined
    /t/Watch  server stream: one message "open", then one more "push" for
              each "push" line on standard input, until the call ends

Prints "listening PORT" once it serves (0 on a Unix socket), and "ended"
when a Watch call ended (the client gone or the connection dropped). Ends
when its standard input closes.
"""

import queue
import sys
import threading
from concurrent import futures

import grpc

watchers = []
lock = threading.Lock()


def echo(request, context):
    return request


def join(requests, context):
    return b"".join(requests)


def watch(request, context):
    q = queue.Queue()
    with lock:
        watchers.append(q)
    try:
        yield b"open"
        while context.is_active():
            try:
                item = q.get(timeout=0.1)
            except queue.Empty:
                continue
            yield item
    finally:
        with lock:
            watchers.remove(q)
        print("ended", flush=True)


def main():
    address = sys.argv[1]
    options = []
    for arg in sys.argv[2:]:
        name, value = arg.split("=", 1)
        options.append((name, int(value)))
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=16), options=options)
    handlers = {
        "Echo": grpc.unary_unary_rpc_method_handler(echo),
        "Join": grpc.stream_unary_rpc_method_handler(join),
        "Watch": grpc.unary_stream_rpc_method_handler(watch),
    }
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler("t", handlers),))
    port = server.add_insecure_port(address)
    server.start()
    print("listening %d" % port, flush=True)
    for line in sys.stdin:
        if line.strip() == "push":
            with lock:
                for q in watchers:
                    q.put(b"push")
    server.stop(0.5).wait()


if __name__ == "__main__":
    main()
