"""The driver's classes in their readying order, shared by the namespace, token and codec tests."""

from __future__ import annotations

TOKENS = (
    "SQ_BIND SQ_EXECUTE SQ_PREPARE SQ_ID SQ_EOT SQ_NDESCRIBE SQ_WANTDONE SQ_DESCRIBE "
    "SQ_CIDESCRIBE SQ_IDESCRIBE SQ_RELEASE SQ_PROTOCOLS SQ_DBOPEN SQ_DONE SQ_COST SQ_INSERTDONE "
    "SQ_CURNAME SQ_OPEN SQ_CLOSE SQ_RET_TYPE SQ_NFETCH SQ_SFETCH SQ_TUPID SQ_TUPLE SQ_ERR "
    "SQ_XACTSTAT SQ_FILE SQ_EXIT SQ_COMMIT SQ_ROLLBACK SQ_BEGIN SQ_GETROUTINE SQ_EXFPROUTINE "
    "SQ_FPROUTINE SQ_LODATA SQ_FILE_READ SQ_COMMAND SQ_EXSELECT SQ_TXSTATE SQ_CURID SQ_BLOB "
    "SQ_BBIND SQ_FETCHBLOB SQ_INFO SQ_PUT SQ_PUTERR SQ_SCROLL SQ_NEWBATCH SQ_NEWBATCH_DONE"
).split()

CODECS = [
    ("SQLCHAR", "SQLType"), ("SQLNCHAR", "SQLCHAR"), ("SQLVARCHAR", "SQLCHAR"),
    ("SQLNVARCHAR", "SQLVARCHAR"), ("SQLVARCHAR2", "SQLVARCHAR"),
    ("SQLNVARCHAR2", "SQLVARCHAR2"), ("SQLINT", "SQLType"), ("SQLSERIAL", "SQLINT"),
    ("SQLSMALLINT", "SQLINT"), ("SQLINT8", "SQLINT"), ("SQLBIGINT", "SQLINT"),
    ("SQLSERIAL8", "SQLINT8"), ("SQLBIGSERIAL", "SQLBIGINT"), ("SQLDATE", "SQLINT"),
    ("SQLFLOAT", "SQLType"), ("SQLSMALLFLOAT", "SQLFLOAT"), ("SQLDECIMAL", "SQLType"),
    ("SQLDTIME", "SQLDECIMAL"), ("SQLTIMESTAMP_TZ", "SQLDTIME"), ("SQLINTERVAL", "SQLDECIMAL"),
    ("SQLUDTFIXED", "SQLType"), ("SQLBOOL", "SQLUDTFIXED"), ("SQLSENDRECV", "SQLUDTFIXED"),
    ("SQLLVARCHAR", "SQLType"), ("SQLUDTVAR", "SQLType"), ("SQLCURSOR", "SQLBIGINT"),
    ("SQLBYTE", "SQLType"), ("SQLTEXT", "SQLBYTE"), ("SQLJSON", "SQLLVARCHAR"),
    ("SQLCLOB2", "SQLLVARCHAR"), ("SQLRAW", "SQLLVARCHAR"), ("SQLNULL", "SQLType"),
]  # fmt: skip

REQUESTS = (
    "ProtocolMessage OpenDBMessage PingMessage PrepareMessage RefCursorMessage ExecuteMessage "
    "ReleaseMessage OpenCursorMessage CloseCursorMessage CloseConnectionMessage FetchMessage "
    "InputDescMessage BindOneMessage BindBatchWithBindMessage BindBatchWithPutMessage "
    "CommitMessage RollbackMessage BeginMessage GetRoutineMessage ExfpRoutineOpenMessage "
    "ExfpRoutineCloseMessage ExfpRoutineStatMessage ExfpRoutineCreateMessage "
    "ExfpRoutineTruncateMessage ExfpRoutineSbinfoMessage LargeObjectTransferMessage EotMessage "
    "FileReadMessage FetchBlobMessage InfoMessage TxStateMessage"
).split()

# The classes whose objects pickle their state, in the order of their restoring functions.
STATE_PICKLED = (
    "CyDefaults CyConnection CyColumnMetaData CyVar BindVar CyLob OutputField ReturnValue Message "
    + " ".join(REQUESTS) + " Transport"
).split()
