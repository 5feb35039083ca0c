"""Engine errors as server errors: the catalogue code whose text fits the fault, the
text's argument, and where in the statement the fault lies."""

from __future__ import annotations

import re
from dataclasses import dataclass

PERMISSION_DENIED = -13
SYNTAX_ERROR = -201
UNKNOWN_TABLE = -206
UNKNOWN_COLUMN = -217
UNIQUE_VIOLATED = -268
TABLE_EXISTS = -310
INDEX_EXISTS = -316
AMBIGUOUS_COLUMN = -324  # a column named twice in a table, or by two tables of a query
NULL_NOT_ALLOWED = -391
CHECK_FAILED = -530
MISSING_PARENT_KEY = -691  # a foreign key without its row in the referenced table
KEY_STILL_REFERENCED = -692  # a referenced key deleted or changed
NO_SUCH_DATABASE = -329
DATABASE_IN_USE = -425  # a database dropped while a session has it open
MESSAGE_ONLY = -746
DIVISION_BY_ZERO = -1202
NOT_A_NUMBER = -1213  # a character to numeric conversion failed
SMALLINT_RANGE = -1214  # a value too large for a SMALLINT
INTEGER_RANGE = -1215  # a value beyond the limits of an INTEGER (or BIGINT)
NOT_A_DATE = -1218  # a string to date conversion failed
DATETIME_FIELD = -1263  # a field of a datetime or interval is out of range or malformed
DECIMAL_RANGE = -1226  # a decimal value beyond its precision
STRING_TOO_LONG = -1279  # a character value longer than its column

# The engine's names of integer types, small (SMALLINT range errors) and any.
_SMALL = "INT8|UINT8|INT16|TINYINT|UTINYINT|SMALLINT"
_ANY = r"U?INT(?:8|16|32|64|128)|U?(?:TINY|SMALL|BIG|HUGE)?INT(?:EGER)?"
_CONVERSION = r"(?:Conversion Error: )?"


def _integer_range_rules(code: int, types: str) -> tuple[tuple[int, re.Pattern[str]], ...]:
    """`code` for a value that a cast to, or arithmetic in, one of `types` cannot hold."""
    return (
        (code, re.compile(rf"{_CONVERSION}(.* destination type (?:{types})\b.*)")),
        (code, re.compile(rf"(Overflow in \w+ of (?:{types})\b.*)")),
    )


_RULES: tuple[tuple[int, re.Pattern[str]], ...] = (
    (PERMISSION_DENIED, re.compile(r"Permission Error: (.*)")),
    (PERMISSION_DENIED, re.compile(r"(Cannot change configuration option .*)")),
    (DIVISION_BY_ZERO, re.compile(r"(Division by zero.*?)(?:\. Use TRY|$)")),
    # The size constraint that `dialect` gives a sized character column; the column.
    (
        STRING_TOO_LONG,
        re.compile(
            r"CHECK constraint failed on table .+ with expression "
            r"CHECK\(\(strlen\((?:rtrim\()?\"?(.+?)\"?(?:, ' '\))?\) <= \d+\)\)$"
        ),
    ),
    (
        CHECK_FAILED,
        re.compile(r"CHECK constraint failed on table \S+ with expression CHECK\((.*)\)"),
    ),
    *_integer_range_rules(SMALLINT_RANGE, _SMALL),
    *_integer_range_rules(INTEGER_RANGE, _ANY),
    (DECIMAL_RANGE, re.compile(rf"{_CONVERSION}(.*to type DECIMAL.*out of range.*)")),
    (DECIMAL_RANGE, re.compile(rf"{_CONVERSION}(Could not cast value .* to DECIMAL.*)")),
    (DECIMAL_RANGE, re.compile(r"(Overflow in \w+ of DECIMAL.*)")),
    (
        NOT_A_NUMBER,
        re.compile(r"(Could not convert string .* to (?:U?INT|DECIMAL|DOUBLE|FLOAT).*)"),
    ),
    (NOT_A_DATE, re.compile(r"Conversion Error: (.*\bdate\b.*)", re.IGNORECASE)),
    (DATETIME_FIELD, re.compile(r"Conversion Error: (.*(?:timestamp|interval|time).*)", re.I)),
    (UNKNOWN_TABLE, re.compile(r"Table with name (\S+?) does not exist")),
    (UNKNOWN_COLUMN, re.compile(r'Referenced column "?([^"\s]+)"? not found')),
    (UNKNOWN_COLUMN, re.compile(r"Referenced update column (\S+) not found")),
    (
        UNKNOWN_COLUMN,
        re.compile(r'does not have a column (?:named|with name) "?([^"\s]+?)"?(?:\s|$)'),
    ),
    (TABLE_EXISTS, re.compile(r'(?:Table|View|Sequence) with name "?(.+?)"? already exists')),
    (INDEX_EXISTS, re.compile(r'Index with name "?(.+?)"? already exists')),
    (AMBIGUOUS_COLUMN, re.compile(r'Column with name "?(.+?)"? already exists')),
    (AMBIGUOUS_COLUMN, re.compile(r'Ambiguous reference to column name "?([^"\s]+?)"?(?:\s|$)')),
    (
        MISSING_PARENT_KEY,
        re.compile(r'foreign key constraint because key "([^"]*)" does not exist'),
    ),
    (KEY_STILL_REFERENCED, re.compile(r'foreign key constraint because key "([^"]*)" is still')),
    (UNIQUE_VIOLATED, re.compile(r'Duplicate key "([^"]*)" violates (?:primary key|unique)')),
    (UNIQUE_VIOLATED, re.compile(r'UNIQUE constraint violation: duplicate key "([^"]*)"')),
    (NULL_NOT_ALLOWED, re.compile(r"NOT NULL constraint failed: (\S+)")),
)
_LINE = re.compile(r"^LINE (\d+): ", re.MULTILINE)


def range_error(smallint: bool, value: object) -> ServerError:
    """The server's error for an integer that its column cannot hold."""
    return ServerError(SMALLINT_RANGE if smallint else INTEGER_RANGE, str(value))


@dataclass(frozen=True)
class ServerError:
    code: int
    info: str = ""
    offset: int = 0  # 1-based character position in the statement, 0 when unknown

    def token(self) -> tuple[str, dict[str, object]]:
        return (
            "SQ_ERR",
            {"code": self.code, "offset": self.offset, "error_info": self.info.encode("utf-8")},
        )


def _message(text: str) -> str:
    """The engine's message without the statement excerpt it may append."""
    head = _LINE.split(text, maxsplit=1)[0]
    return " ".join(part.strip() for part in head.strip().splitlines() if part.strip())


def _offset(text: str, statement: str) -> int:
    """The position the engine's caret points at, counted in `statement`."""
    match = _LINE.search(text)
    if match is None:
        return 0
    rest = text[match.end() :].splitlines()
    if len(rest) < 2 or "^" not in rest[1]:
        return 0
    shown, caret = rest[0], rest[1].index("^") - len(match.group(0))
    line_no = int(match[1])
    lines = statement.splitlines(keepends=True)
    # A long line is shown cut at the front; its caret then no longer counts from the start.
    if line_no > len(lines) or caret < 0 or shown.startswith("..."):
        return 0
    return sum(len(x) for x in lines[: line_no - 1]) + caret + 1


def _name_offset(name: str, statement: str) -> int:
    """Where a name the engine could not find stands in the statement, when it stands
    there once; 0 otherwise."""
    found = [
        m.start()
        for m in re.finditer(rf'(?<![\w"]){re.escape(name)}(?![\w"])', statement, re.IGNORECASE)
    ]
    return found[0] + 1 if len(found) == 1 else 0


def from_engine(exc: Exception, statement: str = "") -> ServerError:
    text = str(exc)
    message = _message(text)
    offset = _offset(text, statement)
    if type(exc).__name__ == "ParserException":
        return ServerError(SYNTAX_ERROR, "", offset)
    for code, pattern in _RULES:
        match = pattern.search(message)
        if match:
            if not offset and code in (UNKNOWN_TABLE, UNKNOWN_COLUMN, AMBIGUOUS_COLUMN):
                offset = _name_offset(match[1], statement)
            return ServerError(code, match[1], offset)
    return ServerError(MESSAGE_ONLY, message, offset)
