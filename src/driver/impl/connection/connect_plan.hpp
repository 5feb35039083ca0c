// What a connect will do, settled from the connection string before anything of it is
// applied: the servers to try and the settings the string gives (the trace file among
// them). Every slip of the string, of the files it names (the trace file, the sqlhosts
// file) and of a direct TLS login's settings is raised here, so that a refused string
// switches no trace on, creates no file and changes no setting of the connection.
//
// Through a group, the members are tried in file order and each TLS member's settings are
// judged at its turn (member_tls): an error of its companion-file settings (the companion
// file unreadable, a slip in the member's sections, "verify" without a CA file) ends the
// connect there; a TLS context that cannot be made on this client (a CA file missing here,
// a key it cannot open) is that member's failure, listed in ERR_CONNECT_GROUP, and the next
// member is tried.
#pragma once

#include <optional>
#include <vector>

#include "impl/common.hpp"
#include "impl/connection/connection_string.hpp"
#include "impl/connection/sqlhosts.hpp"
#include "impl/connection/sqlhosts_ext.hpp"
#include "impl/protocol/login_packet.hpp"
#include "impl/protocol/tls_context.hpp"

namespace nivradb {

class CyConnection;

// One member of the group to try, in file order.
struct MemberAttempt {
    SqlhostsMember member;
    bool tls = false;  // its network type is TLS: member_tls gives its context at its turn
    // Why the member is passed over without a login (a network type neither TLS nor plain
    // TCP, or a plain member where the connection string asks for TLS), as its line of
    // ERR_CONNECT_GROUP says it; a null object when it is tried. A service that gives no
    // port is found at the attempt.
    nb::object failure;
};

struct ConnectPlan {
    // Where to connect and the settings to apply; its env holds the entries the login
    // sends (QZX_UPDDESC set, no TLS key left).
    ConnectionTarget target;
    TlsSettings asked_tls;                       // what the connection string asks of TLS
    std::vector<MemberAttempt> members;          // through a group: the members to try
    nb::object direct_tls_context = nb::none();  // directly: the TLS login's context, or None
    // The companion file, read at the first TLS member's turn.
    std::optional<SqlhostsTlsFile> companion;
};

// What a TLS member's login uses, decided at its turn: the context, or (a null context) the
// failure that passes the member over.
struct MemberTls {
    nb::object context;
    nb::object failure;
};

// Reads and checks the connection string of `conn` as a whole, with `login`'s encoding:
// the errors of read_dsn and the TLS slips (tls_request.hpp); an empty SQLH_FILE or
// TRACE_FILE (ERR_INVALID_DSN_VALUE); a TRACE_FILE that names a directory, FIFO, socket or
// device (ERR_UNUSABLE_FILE, at once: the trace is never opened on it); a HOST that the
// socket layer cannot take (a NUL, text its IDNA encoding refuses: ERR_INVALID_DSN_VALUE);
// the TLS context of a direct TLS login (make_tls_context's errors); through a group the
// errors of the sqlhosts file (ERR_GROUP_NOT_FOUND, ERR_CONNECT_GROUP for a group without
// members, ERR_PARSE_SQLHOSTS, ERR_UNUSABLE_FILE); settings too long for the login
// (setting_limits.hpp); ERR_CONNECT_GROUP for a group none of whose members can be tried
// (each passed over, or its service no port; a TLS member with a port counts as one to
// try), listing each member's failure as the attempts would. Changes nothing of `conn`.
ConnectPlan plan_connect(const CyConnection& conn, const LoginSettings& login);

// The TLS login of group member `member` at its turn: the companion file (read at the first
// TLS member's turn, kept in `plan`) combined with the connection string's settings
// (member_tls_settings); their errors (ERR_PARSE_SQLHOSTS_EXT, ERR_UNUSABLE_FILE for the
// companion file, ERR_INVALID_TLS_SETTINGS for a VERIFY_MODE of 1 without a CA file) raise
// and end the connect. A context that make_tls_context cannot make from them is returned as
// the member's failure text.
MemberTls member_tls(ConnectPlan& plan, const SqlhostsMember& member, nb::handle client_locale);

// The text of an error that fails a member (the error's own text). Called in the handler
// of `e`, which it throws again when `e` is no Exception (a KeyboardInterrupt ends the
// connect).
nb::object member_failure_text(const nb::python_error& e);

// The line of ERR_CONNECT_GROUP for `member`, which failed with `text`.
nb::object group_failure_line(const SqlhostsMember& member, nb::handle text);

// ERR_CONNECT_GROUP for the group of `target`, whose members failed with `failures` (their
// lines, in file order).
[[noreturn]] void raise_group_failures(const ConnectionTarget& target, const nb::list& failures);

}  // namespace nivradb
