"""Running a test server as a program: it prints its port and serves until Ctrl-C or
SIGTERM."""

from __future__ import annotations

import argparse
import signal
import ssl
import sys
import threading

from .server import SqliServer


def add_server_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on")
    parser.add_argument("--port", type=int, default=0, help="port (default: a free one)")
    parser.add_argument("--certfile", help="TLS: the server's certificate chain (PEM)")
    parser.add_argument("--keyfile", help="TLS: the server's private key (PEM)")


def tls_context(args: argparse.Namespace) -> ssl.SSLContext | None:
    if not args.certfile:
        return None
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(args.certfile, args.keyfile)
    return ctx


def serve(server: SqliServer) -> None:
    """Starts the server, prints "port N" and blocks until SIGINT or SIGTERM."""
    done = threading.Event()
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, lambda *_: done.set())
    server.start()
    print(f"port {server.port}", flush=True)
    try:
        done.wait()
    finally:
        server.stop()
    print("stopped", file=sys.stderr, flush=True)
