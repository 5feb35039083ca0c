"""The server message catalogue ERR_MSG_FORMAT and the text of SQLException."""

from __future__ import annotations

import re
import subprocess
import sys

import pytest

import nivradb
from nivradb import driver, errors

RUNS = """
-1 to -79, -100 to -188, -190 to -399, -415, -425, -458, -500 to -798, -800 to -813, -816 to -853,
-855 to -999, -1200 to -1239, -1250 to -1252, -1254, -1257 to -1258, -1260 to -1286, -1290,
-1293 to -1296, -1800 to -1833, -5000 to -5013, -5020 to -5022, -5030, -5801 to -5824,
-5848 to -5849, -5851 to -5857, -5901 to -5904, -6000, -6050 to -6060, -6100 to -6140,
-6142 to -6145, -6200, -6229 to -6232, -6240 to -6268, -6299 to -6303, -6501, -6510,
-6600 to -6611, -6701 to -6714, -6730, -6801 to -6805, -6811 to -6815, -6820 to -6821,
-6826 to -6828, -6831, -6850, -6880, -6901 to -6922, -7000 to -7199, -7350 to -7353,
-7400 to -7406, -7411 to -7413, -7420 to -7433, -7435 to -7443, -7469 to -7476, -7490 to -7494,
-7500 to -7503, -7510 to -7515, -7520 to -7524, -7530 to -7532, -7535 to -7536, -7538,
-7540 to -7541, -7543 to -7549, -7560 to -7568, -7570 to -7575, -7580 to -7586, -7590 to -7610,
-7620 to -7622, -8200 to -8270, -8300 to -8325, -8328 to -8329, -8331 to -8337, -8351 to -8378,
-8400 to -8410, -8429, -9200 to -9202, -9250 to -9263, -9265 to -9275, -9300 to -9304,
-9400 to -9412, -9421 to -9499, -9600 to -9657, -9659 to -9665, -9700 to -9722, -9740 to -9757,
-9780 to -9788, -9790 to -9827, -9831 to -9880, -9882 to -9890, -9901 to -9914, -9919 to -9921,
-9923 to -9935, -9940 to -9946, -9950 to -9953, -9960 to -10000, -10112, -12000 to -12106,
-12108 to -12138, -12141 to -12144, -12146, -12201 to -12227, -12233 to -12235, -12240 to -12247,
-12800 to -12806, -14500 to -14504, -14506 to -14513, -14551, -14562 to -14567, -14571 to -14579,
-14581 to -14591, -19800 to -19851, -19989 to -19997, -21400 to -21415, -21500, -21511 to -21537,
-21539, -23100 to -23115, -23190, -23194 to -23199, -23501 to -23580, -23600 to -23642,
-23700 to -23702, -23705 to -23707, -23709 to -23710, -23712 to -23721, -23723 to -23726,
-23730 to -23774, -23800 to -23808, -23850 to -23861, -23900 to -23913, -23915 to -23937,
-23950 to -23954, -23958 to -23977, -23979 to -23990, -24000 to -24006, -24100 to -24151,
-24161 to -24166, -24200 to -24201, -24250 to -24262, -24300 to -24308, -25539 to -25540,
-25545 to -25599, -25700 to -25713, -25718, -25720 to -25729, -25731 to -25741, -25745 to -25748,
-25785 to -25791, -25800 to -25862, -26000 to -26044, -26047 to -26064, -26071 to -26082,
-26084 to -26088, -26090 to -26103, -26105 to -26115, -26151 to -26176, -26178 to -26200,
-26213 to -26214, -26216, -26360 to -26365, -26371, -26381 to -26392, -26401 to -26404,
-26406 to -26408, -26431, -26451 to -26488, -26491, -26500 to -26510, -26512 to -26516, -26520,
-26525, -26528 to -26530, -26532, -26534, -26536 to -26538, -26540, -26543 to -26544,
-26546 to -26547, -26552, -26555, -26557 to -26561, -26563 to -26565, -26600 to -26601,
-26700 to -26736, -26750 to -26754, -26801 to -26802, -26811 to -26816, -26901 to -26905, -26907,
-26910 to -26917, -26930 to -26943, -26950 to -26966, -26981, -26991 to -26993, -27000 to -27010,
-27100, -27151 to -27157, -27200 to -27210, -28001 to -28016, -28021 to -28022, -29000,
-29002 to -29019, -29028 to -29037, -29039 to -29060, -29062 to -29071, -29080 to -29089,
-32000 to -32007, -32009 to -32028, -32030 to -32031, -32033 to -32034, -32100 to -32104,
-32110 to -32142, -32145 to -32152, -32164 to -32165, -32167 to -32185, -32190 to -32194,
-32500 to -32530, -32532, -32540, -32550 to -32566, -32600 to -32605, -32609 to -32612,
-33400 to -33401, -33412 to -33417, -33426, -33428, -33441 to -33449, -33456, -33458, -33471,
-33481 to -33483, -33487 to -33489, -33500 to -33502, -33512 to -33523, -34380 to -34383,
-34388 to -34390, -34393 to -34396
"""

KNOWN = {
    -1: "Not owner",
    -2: "No such file or directory",
    -12: "Not enough core",
    -13: "Permission denied",
    -28: "No space left on device",
    -61: "Connection refused",
    -79: "No record locks available",
    -100: "ISAM error:  duplicate value for a record with unique key.",
    -128: "ISAM error: no logging",
    -143: "ISAM error: deadlock detected",
    -201: "A syntax error has occurred.",
    -206: "The specified table (%s) is not in the database.",
    -217: "Column (%s) not found in any table in the query (or SLV is undefined).",
    -239: "Could not insert new row - duplicate value in a UNIQUE INDEX column (%s).",
    -268: "Unique constraint (%s) violated.",
    -387: "No connect permission.",
    -391: "Cannot insert a null into column (%s).",
    -533: "Extent size too small, minimum size is %sk.",
    -746: "%s",
    -761: "NIVRASYSSERVER does not match either DBSERVERNAME or DBSERVERALIASES.",
    -852: "Write failed. %u rows unloaded (check ulimit or disk space).",
    -908: "Attempt to connect to database server (%s) failed.",
    -937: "User Defined Routine error.",
    -951: "Incorrect password or user %s is not known on the database server.",
    -970: "Materialized view name or table name length should not exceeds (%d).",
    -1803: "Connection does not exist.",
    -7001: "exact fetch returns more than requested number of rows.",
    -7002: "are not enough values.",
    -7003: "too many values.",
    -7013: "Referencing column (%s) in foreign key constraint are incompatible.",
    -8328: "Write failed. %.0lf rows unloaded (check ulimit or disk space).",
    -8329: "Write failed. %lld rows unloaded (check ulimit or disk space).",
    -9811: "Invalid smart-large-object fd (%d).",
    -9831: "Could not find opclass id (%d) while resolving compare routine for index.",
    -9833: "Could not find extended type (%d) for index.",
    -9834: "[Internal] Could not find routine env (%d) for functional key.",
    -9835: "Could not find routine id (%d) for functional key.",
    -9921: "Cannot locate source type xid (%d).",
    -19834: "Error in unload due to invalid data : row number %d.",
    -19849: "Error in unload due to invalid data : row number %s.",
    -23572: "CM error: The capabilities for coserver %d have changed.",
    -23574: "CM warning: CM/RSAM inconsistency detected.  %s will drop %s %s",
    -23575: "CM warning: CM/RSAM inconsistency detected.  %s will drop chunk %d",
    -23576: "CM warning: %s operation failed with ISAM error %d.",
    -23577: "CM warning: XMF send failed in %s with XMF error %d.",
    -23723: "Invalid field delimiter '%s'; Don't use '\\', SPACE or HEX chars.",
    -23900: "freeshdic FAILED: non-exclusive access   dic %s ref %d lk %d   possible memory loss",
    -23959: "XBAR error: Internal error - Error %d from DFM %s at file %s line %d",
    -23960: "XBAR error: Internal error - Unexpected message type %d received at file %s line %d",
    -23964: "XBAR error: Internal error - Error %d from SCH %s at file %s line %d",
    -23965: "XBAR error: Internal error - Error %d from XPL %s at file %s line %d",
    -23968: "XBAR error: Internal error - Error %d from RSAM %s at file %s line %d",
    -23969: "XBAR error: Invalid argument to %s: %s",
    -23973: "XBAR error: Internal error - Error %d from CM %s at file %s line %d",
    -23975: "XBAR error: Internal error - Error %d from MT %s at file %s line %d",
    -24000: "Check executor internal error: %d   Query: %s",
    -24006: "Session has additional 0x%06x information.",
    -24251: "Dataflow Manager: Insufficient memory for request (%d bytes required)",
    -24252: "Dataflow Manager: Invalid parameter (%d, %s)",
    -24253: "Dataflow Manager: Internal error (%d, %s) contact product support.",
    -24254: "Dataflow Manager: Caller defined error (%d, %s).",
    -24257: "Dataflow Manager: No such flow control algorithm (%d).",
    -25582: "Network connection is broken.",
    -25596: "The NIVRASYSSERVER value is not listed in the sqlhosts file or the Registry.",
    -26106: "You specified more than %d group numbers or names.",
    -26154: "Could not open file: (file, errno)",
    -26387: "Cannot use r macro in BLOBDIR %s without having a matching macro in filename %s.",
    -26388: "Cannot use r macro in CLOBDIR %s without having a matching macro in filename %s.",
    -26389: "Range for r macro in BLOBDIR %s does not match range in filename %s.",
    -26390: "Range for r macro in CLOBDIR %s does not match range in filename %s.",
    -29010: "AS reply message (codepoint",
    -32182: "Invalid number of estimated security labels %d.",
    -32192: "Illegal number of security labels %d",
    -33500: "Bad environment variable on line %d.",
    -33516: "No messages found between %s and %s.",
    -33523: "%s: Bad environment variable on line %d.",
    -34383: "An unknown error '%d' occurred while reading the input stream",
    -34390: "Invalid delimiter; Don't use '\\\\', SPACE, HEX or Multibyte chars.",
    -34395: "Illegal multibyte character. Line# %d",
    -34396: "Illegal wide character. Line# %d",
}

SHARED = [(-253, -9713), (-268, -7010), (-316, -6058), (-530, -7012), (-692, -7011),
          (-926, -928), (-1812, -9600), (-5012, -5022), (-6109, -6112), (-6123, -6821),
          (-6259, -6265), (-23759, -26185), (-23761, -26187), (-23764, -26190),
          (-24300, -26090), (-24301, -26091), (-24303, -26093), (-26033, -26034),
          (-33426, -33456), (-33428, -33458), (-33442, -33483)]

OPTICAL_EXCEPTIONS = {-7001, -7002, -7003, -7010, -7011, -7012, -7013}


def codes_from_runs() -> list[int]:
    codes: list[int] = []
    for part in RUNS.replace("\n", " ").split(","):
        bounds = [int(x) for x in part.split(" to ")]
        codes.extend(range(bounds[0], bounds[-1] - 1, -1))
    return codes


def test_catalogue_holds_exactly_the_listed_codes_in_descending_order() -> None:
    codes = codes_from_runs()
    assert len(codes) == 3701
    assert list(driver.ERR_MSG_FORMAT) == codes
    for absent in (-80, -189, -400, -1000, 0, 1):
        assert absent not in driver.ERR_MSG_FORMAT


def test_every_template_is_plain_text() -> None:
    for code, text in driver.ERR_MSG_FORMAT.items():
        assert type(code) is int and type(text) is str
        assert text and text == text.strip(), code
        assert "%%" not in text


@pytest.mark.parametrize(("code", "template"), KNOWN.items())
def test_known_templates(code: int, template: str) -> None:
    assert driver.ERR_MSG_FORMAT[code] == template


def test_optical_family_follows_its_pattern() -> None:
    for code in range(-7000, -7200, -1):
        if code in OPTICAL_EXCEPTIONS:
            continue
        assert driver.ERR_MSG_FORMAT[code] == (
            f"Error {-code} from the optical subsystem.   "
            "Consult your appropriate subsystem manual."
        )


@pytest.mark.parametrize(("first", "second"), SHARED)
def test_shared_texts_are_one_object(first: int, second: int) -> None:
    assert driver.ERR_MSG_FORMAT[first] is driver.ERR_MSG_FORMAT[second]


def test_only_the_shared_pairs_share_an_object() -> None:
    objects = {id(text) for text in driver.ERR_MSG_FORMAT.values()}
    assert len(objects) == 3701 - len(SHARED)


# The errors a user meets first, and the class each raises: each has a text of its own
# that says what happened and shows the server's detail.
FIRST_MET = [
    (nivradb.ProgrammingError, [-310, -316, -319, -324, -328, -6058]),
    (nivradb.IntegrityError, [-530, -691, -692, -703, -7011, -7012]),
    (nivradb.DataError, [-1202, -1213, -1214, -1215, -1218, -1226, -1263, -1279]),
    (nivradb.OperationalError, [-233, -243, -244, -245, -263, -289, -378]),
]


@pytest.mark.parametrize(("cls", "codes"), FIRST_MET, ids=lambda v: getattr(v, "__name__", ""))
def test_errors_met_first_say_what_happened_with_the_detail(cls: type, codes: list[int]) -> None:
    for code in codes:
        template = driver.ERR_MSG_FORMAT[code]
        assert template != "Server error (%s).", code
        assert template.count("%") == template.count("%s") == 1, code
        assert str(driver.SQLException(code, "x_detail", 0, 0)).count("x_detail") == 1, code
        assert errors.server_error_class(code) is cls, code
    # The lock errors of the storage layer keep its label.
    for code in (-107, -113, -144, -154):
        assert driver.ERR_MSG_FORMAT[code].startswith("ISAM error: "), code
        assert errors.server_error_class(code) is nivradb.OperationalError


def test_codes_without_a_known_text_show_the_server_message() -> None:
    err = driver.SQLException(-253, "detail", 0, 0)
    assert "detail" in str(err)
    assert re.fullmatch(r"ERROR: -253: .*detail.*", str(err))


# (code, msg, text after "ERROR: <code>: ")
TEXTS = [
    (-201, "", "A syntax error has occurred."),
    (-201, "ignored", "A syntax error has occurred."),
    (-206, "orders", "The specified table (orders) is not in the database."),
    (-206, "", "The specified table () is not in the database."),
    (-23969, "", "XBAR error: Invalid argument to %s: %s"),
    (-206, "50% %d %s", "The specified table (50% %d %s) is not in the database."),
    (-533, "64", "Extent size too small, minimum size is 64k."),
    (-746, "just this", "just this"),
    (-19849, "12", "Error in unload due to invalid data : row number 12."),
    (-19834, "12", "Error in unload due to invalid data : row number %d."),
    (-23969, "x", "XBAR error: Invalid argument to %s: %s"),
    (-852, "x", "Write failed. %u rows unloaded (check ulimit or disk space)."),
    (-8328, "x", "Write failed. %.0lf rows unloaded (check ulimit or disk space)."),
    (-8329, "x", "Write failed. %lld rows unloaded (check ulimit or disk space)."),
    (-24006, "x", "Session has additional 0x%06x information."),
    (-24000, "x", "Check executor internal error: %d   Query: %s"),
    (-26154, "x", "Could not open file: (file, errno)"),
    (-80, "abc", "Unknown error code for (abc)."),
    (-80, "", "Unknown error code."),
    (5, "abc", "Unknown error code for (abc)."),
    # A message that is no text fills only a "%s", never a numeric conversion.
    (-970, 5, "Materialized view name or table name length should not exceeds (%d)."),
    (-8328, 2.5, "Write failed. %.0lf rows unloaded (check ulimit or disk space)."),
    (-206, 7, "The specified table (7) is not in the database."),
]


@pytest.mark.parametrize(("code", "msg", "text"), TEXTS)
def test_sql_exception_text(code: int, msg: object, text: str) -> None:
    err = driver.SQLException(code, msg, -111, 42)
    assert str(err) == f"ERROR: {code}: {text}"


def test_sql_exception_fields_and_args() -> None:
    err = driver.SQLException(err_code=-268, msg="pk_orders", isam_code=-100, offset=7)
    assert isinstance(err, Exception)
    assert (err.err_code, err.msg, err.isam_code, err.offset) == (-268, "pk_orders", -100, 7)
    assert err.args == ()
    assert type(err).__module__ == "nivradb.driver"
    assert type(err).__name__ == "SQLException"
    with pytest.raises(TypeError):
        driver.SQLException(-268, "pk_orders", -100)


def test_catalogue_is_read_at_each_text(monkeypatch: pytest.MonkeyPatch) -> None:
    err = driver.SQLException(-201, "", 0, 0)
    monkeypatch.setitem(driver.ERR_MSG_FORMAT, -201, "Changed.")
    assert str(err) == "ERROR: -201: Changed."
    monkeypatch.setattr(driver, "ERR_MSG_FORMAT", {-201: "Rebound (%s)."})
    assert str(driver.SQLException(-201, "m", 0, 0)) == "ERROR: -201: Rebound (m)."


class Unprintable:
    def __str__(self) -> str:
        raise RuntimeError("no text")

    def __bool__(self) -> bool:
        return True


@pytest.mark.parametrize(
    ("table", "code", "msg", "text"),
    [
        ({-1: "bad %(key)s"}, -1, "m", "bad %(key)s"),
        ({-1: "bad %y conversion"}, -1, "m", "bad %y conversion"),
        ({-1: "trailing %"}, -1, "m", "trailing %"),
        ({-1: "takes %s"}, -1, Unprintable(), "takes %s"),
        (None, -1, "m", "Unknown error code for (m)."),
        (42, -1, "", "Unknown error code."),
    ],
)
def test_text_never_raises(
    monkeypatch: pytest.MonkeyPatch, table: object, code: int, msg: object, text: str
) -> None:
    monkeypatch.setattr(driver, "ERR_MSG_FORMAT", table)
    assert str(driver.SQLException(code, msg, 0, 0)) == f"ERROR: {code}: {text}"


def test_text_without_catalogue() -> None:
    # Run apart: deleting a module attribute would change the namespace's order for others.
    code = (
        "from nivradb import driver\n"
        "del driver.ERR_MSG_FORMAT\n"
        "print(driver.SQLException(-201, 'm', 0, 0))\n"
        "print(driver.SQLException(-201, '', 0, 0))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.splitlines() == [
        "ERROR: -201: Unknown error code for (m).",
        "ERROR: -201: Unknown error code.",
    ]
