"""Reading the token streams of one connection.

Most token bodies say all about themselves. A few do not, and a connection's server knows
what they leave out from what went before:

- a parameter description carries a direction byte only when both sides offered the
  feature in their `SQ_PROTOCOLS` exchange;
- an `SQ_PUT` of a new-style batch with variable-size rows (announced by an `SQ_NEWBATCH`
  of data type 2 in the same request) gives each row a header of its own, and the
  `SQ_NEWBATCH` says how many rows follow; any other `SQ_PUT` states its row count;
- the client's first `SQ_FILE_READ` after the server asked it to read a file (`SQ_FILE`
  operation 2) carries the file's size, every later one a chunk of the file;
- `SQ_RET_TYPE` writes UDT names only for columns (or, for PUT rows, parameters) whose
  own type is a UDT, which the server knows from its description of the statement;
- an `SQ_FPROUTINE` value has a width that its type alone does not always give, and an
  `SQ_LODATA` write does not state how many bytes it carries; a streamed write's pieces
  follow its header as bare lengths and bytes, which the stream reader collects (in
  `pieces`, and joined in `send_data`; whether they make up the announced total is for
  the session to check).

`StreamState` holds that knowledge for one connection. Hand the same state to
`tokens.decode_tokens` for both directions of the connection; it learns the features, the
batch header and the file requests from the tokens it reads. What only the server's own
statement handling knows (`coltypes`, `param_types`, `routine_value_sizes`,
`lodata_send_data_size`) the server sets before it reads the request that needs it.
"""

from __future__ import annotations

from dataclasses import dataclass

# The token modules register the codecs whose bodies are read here.
from . import tokens_batch, tokens_describe, tokens_routine, tokens_session  # noqa: F401
from .tokens import REPLY, REQUEST, Fields, codec, register_stream_reader
from .tokens_lob import FILE_OPTYPE_READ
from .wire import Reader

# Byte 8, bit 0x04 of the negotiated features: parameter descriptions carry a direction.
OUTPAR_FEATURE = (8, 0x04)
# SQ_NEWBATCH data type of a batch whose rows vary in size.
NEWBATCH_VARIABLE_ROWS = 2


@dataclass
class StreamState:
    client_features: bytes | None = None  # the client's SQ_PROTOCOLS offer
    server_features: bytes | None = None  # the server's answer
    newbatch: Fields | None = None  # the SQ_NEWBATCH of the request list being read
    file_read_answers: int = 0  # SQ_FILE_READ tokens read since the last read request
    coltypes: list[int] | None = None  # each described column's own type
    param_types: list[int] | None = None  # each described parameter's own type
    routine_value_sizes: list[int] | None = None  # wire width of each routine result
    lodata_send_data_size: int | None = None  # bytes of an SQ_LODATA write (its amount)

    @property
    def negotiated_features(self) -> bytes:
        """The bytes both sides offered (byte-wise AND); one side's alone until both spoke."""
        if self.client_features is None or self.server_features is None:
            return self.client_features or self.server_features or b""
        both = zip(self.client_features, self.server_features, strict=False)
        return bytes(a & b for a, b in both)

    @property
    def outpar(self) -> bool:
        index, mask = OUTPAR_FEATURE
        features = self.negotiated_features
        return len(features) > index and bool(features[index] & mask)

    def expect_file_read(self) -> None:
        """The server has asked the client to read a file: its next answer is the size."""
        self.file_read_answers = 0


def _plain(name: str, direction: str, r: Reader, **ctx: object) -> Fields:
    return codec(name, direction).decode_body(r, **ctx)


def _protocols_request(r: Reader, state: StreamState) -> Fields:
    fields = _plain("SQ_PROTOCOLS", REQUEST, r)
    state.client_features = fields["protocols"]
    return fields


def _protocols_reply(r: Reader, state: StreamState) -> Fields:
    fields = _plain("SQ_PROTOCOLS", REPLY, r)
    state.server_features = fields["protocols"]
    return fields


def _idescribe(r: Reader, state: StreamState) -> Fields:
    return _plain("SQ_IDESCRIBE", REPLY, r, outpar=state.outpar)


def _newbatch(r: Reader, state: StreamState) -> Fields:
    state.newbatch = _plain("SQ_NEWBATCH", REQUEST, r)
    return state.newbatch


def _put(r: Reader, state: StreamState) -> Fields:
    header = state.newbatch
    if header is not None and header["data_type"] == NEWBATCH_VARIABLE_ROWS:
        return _plain("SQ_PUT", REQUEST, r, fixed_size=False, row_count=header["row_count"])
    return _plain("SQ_PUT", REQUEST, r)


def _request_eot(r: Reader, state: StreamState) -> Fields:
    state.newbatch = None  # a batch header holds for its own request list only
    return {}


def _ret_type(r: Reader, state: StreamState) -> Fields:
    return _plain("SQ_RET_TYPE", REQUEST, r, coltypes=state.coltypes, param_types=state.param_types)


def _file(r: Reader, state: StreamState) -> Fields:
    file = _plain("SQ_FILE", REPLY, r)
    if file["optype"] == FILE_OPTYPE_READ:
        state.expect_file_read()
    return file


def _file_read(r: Reader, state: StreamState) -> Fields:
    answer = _plain("SQ_FILE_READ", REQUEST, r, is_size=state.file_read_answers == 0)
    state.file_read_answers += 1
    return answer


def _fproutine(r: Reader, state: StreamState) -> Fields:
    return _plain("SQ_FPROUTINE", REPLY, r, value_sizes=state.routine_value_sizes)


def _lodata_request(r: Reader, state: StreamState) -> Fields:
    request = _plain(
        "SQ_LODATA", REQUEST, r, send_data_size=state.lodata_send_data_size, with_pieces=True
    )
    if request["pieces"]:
        request["send_data"] = b"".join(request["pieces"])
    return request


for _name, _direction, _reader in (
    ("SQ_PROTOCOLS", REQUEST, _protocols_request),
    ("SQ_PROTOCOLS", REPLY, _protocols_reply),
    ("SQ_IDESCRIBE", REPLY, _idescribe),
    ("SQ_NEWBATCH", REQUEST, _newbatch),
    ("SQ_PUT", REQUEST, _put),
    ("SQ_EOT", REQUEST, _request_eot),
    ("SQ_RET_TYPE", REQUEST, _ret_type),
    ("SQ_FILE", REPLY, _file),
    ("SQ_FILE_READ", REQUEST, _file_read),
    ("SQ_FPROUTINE", REPLY, _fproutine),
    ("SQ_LODATA", REQUEST, _lodata_request),
):
    register_stream_reader(_name, _direction, _reader)
