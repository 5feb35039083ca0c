"""A SQLI test server's wire layer: codecs of every token, written from the byte layouts.

It never imports the driver's core, so the core's tokens can be checked against it.
"""

# Importing the token modules registers their codecs.
from . import tokens_batch, tokens_bind, tokens_request, tokens_session  # noqa: F401, E402
