"""A SQLI test server, written from the byte layouts; it never imports the driver's core,
so the core can be checked against it.

- the wire layer: `wire`, `layout` (a token body declared once gives its reader and
  writer), `tokens` and the token modules (the layout of every token), `stream`
  (what a connection's earlier tokens tell about later ones), `values` (bound values);
- `login`: the login packet and the server's answers to it;
- `server`: the threaded listener (`SqliServer`) with its scripts and records, `faults`
  the ways it can misbehave on purpose, `session` what a pluggable session provides,
  `scripted` the default session's answers, `lobs` the large objects (routine calls and
  transfers) that any session can let answer first;
- `fixtures`: the pytest fixtures; `python -m tests.sqliserver --port N` runs it alone.
"""

# Importing the token modules registers their codecs, then the stream readers.
from . import (  # noqa: F401, E402
    stream,
    tokens_batch,
    tokens_bind,
    tokens_describe,
    tokens_lob,
    tokens_reply,
    tokens_request,
    tokens_routine,
    tokens_session,
    values,
)
