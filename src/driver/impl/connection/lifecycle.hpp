// What a connection does with its session: the connect sequence with the readers of the
// connection string, the sqlhosts file and its TLS companion file, the TLS set-up, the
// session and transaction requests, and close.
#pragma once

#include "impl/common.hpp"

namespace nivradb {

class CyConnection;

// Checks the whole connection string first (plan_connect, connect_plan.hpp): the string,
// the files it names and the trace; a string it refuses changes nothing. Then applies its
// settings (the trace first), logs in (directly or through a sqlhosts group), negotiates,
// asks the session information, opens the database when one is named, and switches
// autocommit off.
// CONNECT_TIMEOUT, when set, bounds each login as a whole; the requests after it wait
// under READ_TIMEOUT when that is set, else under what the login left of CONNECT_TIMEOUT.
// Through a group the members are tried in file order. A TLS member's settings are judged
// at its turn: an error of its companion-file settings ends the connect there (members
// after it are not tried), a TLS context that cannot be made on this client (a CA file
// missing here, a key it cannot open) is that member's failure. A member passed over (its
// network type neither TLS nor plain TCP, or plain where the connection string asks for
// TLS), whose context cannot be made, whose service gives no port, or whose login fails,
// is listed in ERR_CONNECT_GROUP and the next one is tried. An error of a step names the
// step, the server and its address; a time-out of a later exchange names the server and
// READ_TIMEOUT.
void connect_session(CyConnection& conn);

void commit(CyConnection& conn);
void rollback(CyConnection& conn);
void ping(CyConnection& conn);
bool get_transaction_in_progress(CyConnection& conn);
// Switches autocommit on or off. Switching it on while a transaction is open commits that
// transaction first, so that every statement afterwards runs outside a transaction; when
// the commit fails, its error propagates and autocommit stays off.
void switch_autocommit(CyConnection& conn, bool on);
// Whether switch_autocommit(conn, on) commits (an operation of the connection).
bool switch_commits(const CyConnection& conn, bool on);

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
