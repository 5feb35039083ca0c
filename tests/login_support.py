"""The login packet as the server must receive it, written from its byte layout."""

from __future__ import annotations

import os
import socket
import struct
import sys


def counted(value: bytes) -> bytes:
    """A u16 length that counts a terminating zero byte, the bytes, the zero byte."""
    return struct.pack(">H", len(value) + 1) + value + b"\0"


def fixed(value: bytes, width: int) -> bytes:
    return value.ljust(width, b"\0")


# The identity fields at the head of every login body with the default settings.
HEAD = bytes.fromhex(
    "0064 0065 0000003d 0006 4945454549 00 006c 73716c6578656300 00000000"
    "0006 392e32383000 000c 524453235230303030303000 0005 73716c6900"
)
# Option text, version word, net type, its option, server marker and word, flags (TCP).
TCP_OPTIONS = bytes.fromhex(
    "6f6e000000000000 0000003d 736f637463700000 00000001 0068 000b 00000003"
)


def env_section(entries: dict[str, str]) -> bytes:
    out = struct.pack(">HH", 106, len(entries))
    for key, value in entries.items():
        out += counted(key.encode()) + counted(value.encode())
    return out


def process_section() -> bytes:
    return (
        struct.pack(">HIII", 107, 0, os.getpid(), 0)
        + counted(socket.gethostname().encode())
        + struct.pack(">H", 0)
        + counted(os.getcwd().encode())
    )


def program_section(path: str) -> bytes:
    encoded = path.encode()
    return struct.pack(">HHII", 116, len(encoded) + 11, 0, 0) + counted(encoded)


def expected_packet(
    user: bytes, password: bytes | None, server: bytes, env: dict[str, str],
    capabilities: int = 316, options: bytes = TCP_OPTIONS, head: bytes = HEAD,
) -> bytes:
    body = (
        head
        + struct.pack(">IIIH", capabilities, 0, 0, 1)
        + counted(user)
        + (struct.pack(">H", 0) if password is None else counted(password))
        + options
        + counted(server)
        + bytes(10)
        + env_section(env)
        + process_section()
        + program_section(sys.executable)
        + struct.pack(">H", 127)
    )
    return struct.pack(">HBBH", len(body) + 6, 1, 61, 0) + body
