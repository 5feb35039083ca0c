"""The server's answer to the login packet. The first input byte is the size of the first
receive (0: the whole answer at once); the rest of the answer arrives afterwards."""

from __future__ import annotations

import harness
from fake_socket import FakeSocket
from tokens_support import chunked_recv_buffer

from nivradb import _testing as t
from nivradb.exceptions import Error

# Error: a rejected login, an answer that ends early or is malformed. ValueError: a
# redirect address that is not "server=host|port" (or does not decode).
REFUSALS = (Error, ValueError)


def one_input(data: bytes) -> None:
    if not data:
        return
    answer = data[1:]
    first = min(data[0], len(answer)) if data[0] else len(answer)
    buf = chunked_recv_buffer(FakeSocket([answer[first:]]))
    t.login_answer(buf, answer[:first], "utf-8")


def seeds() -> list[bytes]:
    import test_login_packet as login

    answers = [login.sl_header(sl_type, b"\x01\x02\x03") for sl_type in (0, 2, 3)]
    for address in (b"s2=hostb|901\0\0\0", b"s2=hb=x|901", b"=h|5", b"s2=hb|90|1"):
        answers.append(login.sl_header(13, login.redirect_body(address)))
    body = login.redirect_body(b"s=h|1", float_format=b"IEEEM\0", net_type=b"socssl\0\0")
    answers.append(login.sl_header(13, body))
    return [bytes([first]) + answer for first in (0, 7, 31) for answer in answers]


SEEDS = seeds()
harness.main(__name__)
