"""python -m tests.sqliserver.database --port N --user NAME [--database FILE]
[--memory-limit SIZE]: the test server in its database mode, as a program; the password
it accepts comes from the environment (NIVRADB_SERVER_PASSWORD) or --password. It keeps no
record of its requests, so that it runs for days in bounded memory."""

from __future__ import annotations

import argparse
import os

from ..program import add_server_arguments, serve, tls_context
from ..server import SqliServer
from .engine import DEFAULT_MEMORY_LIMIT, MEMORY_LIMIT
from .session import DatabaseConfig, session_factory

# The accepted password, kept out of the command line (which other users can read).
PASSWORD_VARIABLE = "NIVRADB_SERVER_PASSWORD"


def memory_limit(text: str) -> str:
    if not MEMORY_LIMIT.fullmatch(text.strip()):
        raise argparse.ArgumentTypeError(f"not a size such as 512MiB or 2GB: {text!r}")
    return text.strip()


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(
        prog="python -m tests.sqliserver.database", description=__doc__
    )
    add_server_arguments(parser)
    parser.add_argument("--database", help="database file every session works on")
    parser.add_argument(
        "--memory-limit",
        type=memory_limit,
        default=DEFAULT_MEMORY_LIMIT,
        help=f"memory each database may hold before it spills to disk ({DEFAULT_MEMORY_LIMIT})",
    )
    parser.add_argument("--user", required=True, help="the user name accepted")
    parser.add_argument(
        "--password",
        help=f"the password accepted (better: the environment variable {PASSWORD_VARIABLE})",
    )
    args = parser.parse_args(argv)
    password = os.environ.get(PASSWORD_VARIABLE) or args.password
    if not password:
        parser.error(f"give the password in {PASSWORD_VARIABLE} or with --password")
    config = DatabaseConfig(
        user=args.user,
        password=password,
        database=args.database,
        memory_limit=args.memory_limit,
    )
    server = SqliServer(
        session_factory(config),
        host=args.host,
        port=args.port,
        ssl_context=tls_context(args),
        record=False,
    )
    try:
        serve(server)
    finally:
        config.close()  # every database goes with the engine, at once


if __name__ == "__main__":
    main()
