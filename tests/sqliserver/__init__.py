"""A SQLI test server's wire layer: codecs of every token, written from the byte layouts.

It never imports the driver's core, so the core's tokens can be checked against it.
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
