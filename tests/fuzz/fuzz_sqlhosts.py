"""The sqlhosts file and its TLS companion file. The first input byte chooses the file
and the client locale; the rest is the file's content."""

from __future__ import annotations

import harness

from nivradb import _testing as t
from nivradb.exceptions import Error

LOCALES = ("utf-8", "latin-1", None)
SERVERS = ("srv", "srv1", "c")
# The file the readers read, rewritten for every input.
PATH = harness.WORK_DIR / "sqlhosts" / "input"
PATH.parent.mkdir(parents=True, exist_ok=True)

# Error: a malformed file, one that does not decode with the locale, a section or an
# option of the companion file given twice.
REFUSALS = (Error,)


def one_input(data: bytes) -> None:
    if not data:
        return
    choice, content = data[0], data[1:]
    PATH.write_bytes(content)
    locale = LOCALES[choice % len(LOCALES)]
    if choice & 0x80:
        t.get_sqlhost_file_ext_info(str(PATH), SERVERS[choice >> 2 & 1], locale)
    else:
        t.parse_sqlhost_file(str(PATH), locale)


def seeds() -> list[bytes]:
    import test_sqlhosts as sqlhosts

    out = [bytes([0]) + text.encode("utf-8") for text, _ in sqlhosts.SQLHOSTS_CASES]
    ext = sqlhosts.EXT_FILE.encode("utf-8")
    out += [bytes([0x80 | server << 2]) + ext for server in (0, 1)]
    out.append(bytes([0x80]) + b"[srv]\nclient = c\n[c]\nTLSVerifyCert = verify\n")
    out.append(bytes([0x80]) + b"\xef\xbb\xbf[srv]\r\nclient = c\r\n[c]\r\n[c]\r\n")
    return out


SEEDS = seeds()
harness.main(__name__)
