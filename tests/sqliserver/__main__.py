"""python -m tests.sqliserver --port N: the scripted test server as a program."""

from __future__ import annotations

import argparse

from .program import add_server_arguments, serve, tls_context
from .server import SqliServer


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(prog="python -m tests.sqliserver", description=__doc__)
    add_server_arguments(parser)
    args = parser.parse_args(argv)
    serve(SqliServer(host=args.host, port=args.port, ssl_context=tls_context(args)))


if __name__ == "__main__":
    main()
