"""python -m tests.sqliserver.database --port N [--database FILE]: the test server in its
database mode, as a program."""

from __future__ import annotations

import argparse

from ..program import add_server_arguments, serve, tls_context
from ..server import SqliServer
from .session import DatabaseConfig, session_factory


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(
        prog="python -m tests.sqliserver.database", description=__doc__
    )
    add_server_arguments(parser)
    parser.add_argument("--database", help="database file every session works on")
    parser.add_argument("--user", default=DatabaseConfig.user, help="the user name accepted")
    parser.add_argument("--password", default=DatabaseConfig.password, help="the password accepted")
    args = parser.parse_args(argv)
    config = DatabaseConfig(user=args.user, password=args.password, database=args.database)
    server = SqliServer(
        session_factory(config), host=args.host, port=args.port, ssl_context=tls_context(args)
    )
    serve(server)


if __name__ == "__main__":
    main()
