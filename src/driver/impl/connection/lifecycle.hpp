// What a connection does with its session: the connect sequence with the readers of the
// connection string, the sqlhosts file and its TLS companion file, the TLS set-up, the
// session and transaction requests, and close.
#pragma once

#include "impl/common.hpp"
#include "impl/connection/connection_string.hpp"

namespace nivradb {

class CyConnection;

// The connection string taken apart; the settings it names are applied to the
// connection. Its TLS slips are refused (tls_request.hpp).
ConnectionTarget check_connection_dsn(CyConnection& conn);
// Logs in (directly or through a sqlhosts group), negotiates, asks the session
// information, opens the database when one is named, and switches autocommit off.
// CONNECT_TIMEOUT, when set, bounds each try as a whole: the login and, for the server
// that accepted it, the requests after it.
void connect_session(CyConnection& conn);

void commit(CyConnection& conn);
void rollback(CyConnection& conn);
void ping(CyConnection& conn);
bool get_transaction_in_progress(CyConnection& conn);

// Rolls back an open transaction and ends the session. Whatever fails on the way, the
// socket is closed, the Protocol dropped and the connection marked not connected; the
// first error is then raised, or, with `in_del` (closing from a destructor), reported as
// unraisable. The trace is silent for the duration of a destructor's close.
//
// An exchange that another thread runs meanwhile is cut (its socket shut down, so that it
// fails at once) and waited for at most close_wait_seconds(); a session that is over then
// has no goodbye. In a forked child of the process that opened it, the close drops the
// child's copy of the socket and says nothing to the server.
void close_connection(CyConnection& conn, bool in_del);

}  // namespace nivradb
