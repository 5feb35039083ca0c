// What a connect will do, settled from the connection string (and, through a group, the
// sqlhosts file and its TLS companion file) before anything of the string is applied: the
// servers to try, each with its TLS context or the reason it is passed over, and the
// settings the string gives (the trace file among them). Every slip of the string or of
// those files is raised here, so that a refused string switches no trace on, creates no
// file and changes no setting of the connection.
#pragma once

#include <vector>

#include "impl/common.hpp"
#include "impl/connection/connection_string.hpp"
#include "impl/connection/sqlhosts.hpp"
#include "impl/protocol/login_packet.hpp"

namespace nivradb {

class CyConnection;

// One member of the group to try, in file order.
struct MemberAttempt {
    SqlhostsMember member;
    nb::object tls_context = nb::none();  // the TLS login's context; None: a plain login
    // Why the member is passed over without a login (TLS asked and the member plain, or
    // TLS settings this client cannot use), as its line of ERR_CONNECT_GROUP says it; a
    // null object when it is tried. A service that gives no port is found at the attempt.
    nb::object failure;
};

struct ConnectPlan {
    // Where to connect and the settings to apply; its env holds the entries the login
    // sends (QZX_UPDDESC set, no TLS key left).
    ConnectionTarget target;
    std::vector<MemberAttempt> members;          // through a group: the members to try
    nb::object direct_tls_context = nb::none();  // directly: the TLS login's context, or None
};

// Reads and checks the connection string of `conn` as a whole, with `login`'s encoding:
// the errors of read_dsn and the TLS slips (tls_request.hpp); an empty SQLH_FILE or
// TRACE_FILE (ERR_INVALID_DSN_VALUE); a TRACE_FILE that names a directory, FIFO, socket or
// device (ERR_UNUSABLE_FILE, at once: the trace is never opened on it); a HOST that the
// socket layer cannot take (a NUL, text its IDNA encoding refuses: ERR_INVALID_DSN_VALUE);
// the TLS context of a direct TLS login (make_tls_context's errors); through a group the
// errors of the sqlhosts file and of the companion file's sections that its TLS members
// use (ERR_GROUP_NOT_FOUND, ERR_CONNECT_GROUP for a group without members,
// ERR_PARSE_SQLHOSTS, ERR_PARSE_SQLHOSTS_EXT, ERR_UNUSABLE_FILE); settings too long for the
// login (setting_limits.hpp); ERR_CONNECT_GROUP for a group none of whose members can be
// tried (each passed over, or its service no port), listing each member's failure as the
// attempts would. Changes nothing of `conn`.
ConnectPlan plan_connect(const CyConnection& conn, const LoginSettings& login);

// The line of ERR_CONNECT_GROUP for `member`, which failed with `text`.
nb::object group_failure_line(const SqlhostsMember& member, nb::handle text);

// ERR_CONNECT_GROUP for the group of `target`, whose members failed with `failures` (their
// lines, in file order).
[[noreturn]] void raise_group_failures(const ConnectionTarget& target, const nb::list& failures);

}  // namespace nivradb
