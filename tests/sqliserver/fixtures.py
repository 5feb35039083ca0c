"""pytest fixtures around the test server: started servers (plain and TLS), certificate
files made at test time, and writers of sqlhosts files and their ".ext" companions.

tests/conftest.py makes them available to every test:

- `sqli_server`: a started plain server with the scripted session;
- `tls_server`, `tls_server_wrong_name`: started TLS servers whose certificate names
  "localhost" and 127.0.0.1, or only a name no client asks for;
- `start_server(session_factory=None, tls=None)`: starts more servers (a redirect's second
  listener, the members of a group); `tls` is "good", "wrong", "untrusted" (a certificate
  for the good names from a CA the client files do not hold) or a server `SSLContext`;
- `tls_files`: the CA file and client certificate files (one session-wide CA);
- `sqlhosts`: a `SqlhostsWriter` in the test's temporary directory.

Every server is stopped when the test ends, and the test fails if a thread of it is still
alive then.
"""

from __future__ import annotations

import ssl
from collections.abc import Callable, Iterator, Mapping
from dataclasses import dataclass
from pathlib import Path

import pytest

from .server import SqliServer
from .session import Session

GOOD_NAMES = ("localhost", "127.0.0.1")
WRONG_NAME = "wrong-name.invalid"
CLIENT_KEY_PASSWORD = "key-pass%word"  # a '%' to show that nothing interpolates it


@dataclass
class TlsFiles:
    """PEM files of one test CA: its certificate (`ca_file`), a client certificate and
    its key, plain and encrypted with `client_key_password`. `other_ca` is a second CA,
    which no file here names."""

    ca: object  # trustme.CA
    other_ca: object  # trustme.CA
    ca_file: str
    client_cert_file: str
    client_key_file: str
    client_key_encrypted_file: str
    client_key_password: str

    def server_context(self, kind: str = "good") -> ssl.SSLContext:
        """A server-side context with a certificate for the good names ("good"), for the
        wrong one ("wrong"), or for the good names from `other_ca` ("untrusted"); it asks
        for a client certificate and checks one that is sent."""
        names = (WRONG_NAME,) if kind == "wrong" else GOOD_NAMES
        issuer = self.other_ca if kind == "untrusted" else self.ca
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        issuer.issue_cert(*names).configure_cert(ctx)  # type: ignore[attr-defined]
        self.ca.configure_trust(ctx)  # type: ignore[attr-defined]
        ctx.verify_mode = ssl.CERT_OPTIONAL
        return ctx


def make_tls_files(directory: Path) -> TlsFiles:
    import trustme
    from cryptography.hazmat.primitives import serialization

    ca = trustme.CA()
    client = ca.issue_cert("nivradb-client")
    ca_file = directory / "ca.pem"
    ca.cert_pem.write_to_path(str(ca_file))
    cert_file = directory / "client-cert.pem"
    cert_file.write_bytes(b"".join(blob.bytes() for blob in client.cert_chain_pems))
    key_file = directory / "client-key.pem"
    client.private_key_pem.write_to_path(str(key_file))
    key = serialization.load_pem_private_key(client.private_key_pem.bytes(), password=None)
    encrypted = key.private_bytes(
        serialization.Encoding.PEM,
        serialization.PrivateFormat.PKCS8,
        serialization.BestAvailableEncryption(CLIENT_KEY_PASSWORD.encode()),
    )
    encrypted_file = directory / "client-key-encrypted.pem"
    encrypted_file.write_bytes(encrypted)
    return TlsFiles(
        ca,
        trustme.CA(),
        str(ca_file),
        str(cert_file),
        str(key_file),
        str(encrypted_file),
        CLIENT_KEY_PASSWORD,
    )


class SqlhostsWriter:
    """Writes sqlhosts files and their ".ext" companions into one directory."""

    def __init__(self, directory: Path) -> None:
        self.directory = directory
        self._count = 0

    @staticmethod
    def group(name: str) -> str:
        return f"{name}\tgroup\t-\t-"

    @staticmethod
    def entry(
        name: str,
        server: SqliServer | tuple[str, int],
        nettype: str = "onsoctcp",
        group: str | None = None,
    ) -> str:
        host, port = server.address if isinstance(server, SqliServer) else server
        line = f"{name}\t{nettype}\t{host}\t{port}"
        return f"{line}\tg={group}" if group is not None else line

    @staticmethod
    def ext_text(settings: Mapping[str, Mapping[str, str]]) -> str:
        """Companion-file text: each server section names a client section of its own
        that holds the given options."""
        parts = []
        for server_name, options in settings.items():
            client = f"client_{server_name}"
            parts.append(f"[{server_name}]\nclient = {client}\n")
            lines = "".join(f"{key} = {value}\n" for key, value in options.items())
            parts.append(f"[{client}]\n{lines}")
        return "\n".join(parts)

    def write(
        self,
        *lines: str,
        ext: str | Mapping[str, Mapping[str, str]] | None = None,
        name: str | None = None,
    ) -> str:
        """Writes the lines as a sqlhosts file, and the companion file when `ext` is given
        (its text, or the options of each server name); returns the sqlhosts path."""
        self._count += 1
        path = self.directory / (name or f"sqlhosts{self._count}")
        path.write_text("\n".join(lines) + "\n", encoding="utf-8")
        if ext is not None:
            text = ext if isinstance(ext, str) else self.ext_text(ext)
            Path(f"{path}.ext").write_text(text, encoding="utf-8")
        return str(path)


ServerStarter = Callable[..., SqliServer]


@pytest.fixture(scope="session")
def tls_files(tmp_path_factory: pytest.TempPathFactory) -> TlsFiles:
    return make_tls_files(tmp_path_factory.mktemp("tls"))


@pytest.fixture
def start_server(request: pytest.FixtureRequest) -> Iterator[ServerStarter]:
    servers: list[SqliServer] = []

    def start(
        session_factory: Callable[[], Session] | None = None,
        tls: str | ssl.SSLContext | None = None,
    ) -> SqliServer:
        context = tls
        if isinstance(tls, str):
            files = request.getfixturevalue("tls_files")
            context = files.server_context(tls)
        server = SqliServer(session_factory, ssl_context=context)
        servers.append(server)
        return server.start()

    yield start
    for server in servers:
        server.stop()
    leaked = [t.name for s in servers for t in s.alive_threads]
    assert not leaked, f"test server threads still running: {leaked}"


@pytest.fixture
def sqli_server(start_server: ServerStarter) -> SqliServer:
    return start_server()


@pytest.fixture
def tls_server(start_server: ServerStarter) -> SqliServer:
    return start_server(tls="good")


@pytest.fixture
def tls_server_wrong_name(start_server: ServerStarter) -> SqliServer:
    return start_server(tls="wrong")


@pytest.fixture
def sqlhosts(tmp_path: Path) -> SqlhostsWriter:
    return SqlhostsWriter(tmp_path)
