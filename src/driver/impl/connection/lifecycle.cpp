#include "impl/connection/lifecycle.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "impl/connection/connection.hpp"
#include "impl/connection/connection_string.hpp"
#include "impl/connection/setting_limits.hpp"
#include "impl/connection/sqlhosts.hpp"
#include "impl/connection/sqlhosts_ext.hpp"
#include "impl/connection/tls_request.hpp"
#include "impl/message/message.hpp"
#include "impl/message/session_requests.hpp"
#include "impl/module/attributes.hpp"
#include "impl/module_state.hpp"
#include "impl/protocol/protocol.hpp"
#include "impl/protocol/tls_context.hpp"
#include "impl/protocol/turns.hpp"
#include "impl/utils.hpp"
#include "impl/wire/protocol_header.hpp"
#include "impl/wire/sqli_trace.hpp"
#include "impl/wire/transport.hpp"

namespace nivradb {

namespace {

constexpr const char* kDefaultSqlmode = "nivra";
constexpr const char* kDefaultEncoding = "utf-8";

// One exchange of a request of class T on the connection.
template <typename T>
nb::object run_request(CyConnection& conn) {
    nb::object message = conn.create_message(nb::type<T>());
    conn.run_exchange(message);
    return message;
}

// A plain TCP attempt: the session forgets whatever TLS an earlier attempt set up.
void use_plain_tcp(Protocol& protocol, nb::dict env) {
    protocol.login.net_type = kNetTypeTcp;
    protocol.tls_context = nb::none();
    remove_tls_settings(env);
}

using Clock = std::chrono::steady_clock;

// A server logged in to: where it is, and when the try began, from which CONNECT_TIMEOUT
// counts.
struct LoggedIn {
    LoginPlace place;
    Clock::time_point began;
};

// Logs in to one server.
LoggedIn log_in(CyConnection& conn, LoginTarget target, nb::dict env) {
    const Clock::time_point began = Clock::now();
    Protocol& protocol = conn.protocol();
    SessionParts parts = protocol.session_parts();
    const nb::object connect_timeout = nb::float_(conn.connect_timeout);
    const nb::object read_timeout = nb::float_(conn.read_timeout);
    const nb::object keepalive = nb::bool_(conn.keepalive);
    LoginPlace place =
        open_logged_in_session(parts, std::move(target),
                               {conn.username, conn.password, nb::int_(conn.capabilities), env,
                                connect_timeout, read_timeout, keepalive});
    return {std::move(place), began};
}

// A TLS attempt with the context made from its settings.
void use_tls(Protocol& protocol, nb::object context) {
    protocol.login.net_type = kNetTypeTls;
    protocol.tls_context = std::move(context);
}

// `tls_context`: the context of a TLS login, None for a plain one.
LoggedIn connect_directly(CyConnection& conn, const ConnectionTarget& target,
                          nb::object tls_context) {
    Protocol& protocol = conn.protocol();
    if (!tls_context.is_none()) {
        use_tls(protocol, std::move(tls_context));
    } else {
        use_plain_tcp(protocol, target.env);
    }
    return log_in(conn, {target.host, nb::int_(target.port), target.server}, target.env);
}

// The sqlhosts path's companion file, which holds the TLS settings of its members.
nb::object companion_path(const ConnectionTarget& target) {
    return target.sqlhosts_path + nb::str(".ext");
}

// Each member's own companion settings (none for a plain member; nothing is inherited from
// an earlier one). The file is read once, and only when a member is TLS. A companion file
// that cannot be read, or a slip in it that would lose a member's options, refuses the
// connect as a slip in the sqlhosts file does, before anything of the string is applied.
std::vector<std::optional<SqlhostsTlsSettings>> companion_settings(const nb::list& members,
                                                                   nb::handle ext_path,
                                                                   nb::handle client_locale) {
    std::optional<SqlhostsTlsFile> companion;
    std::vector<std::optional<SqlhostsTlsSettings>> settings;
    settings.reserve(members.size());
    for (nb::handle entry : members) {
        if (!is_tls_network_type(entry[1])) {
            settings.emplace_back();
            continue;
        }
        if (!companion) companion.emplace(ext_path, client_locale);
        settings.emplace_back(companion->settings_of(entry[0]));
    }
    return settings;
}

// Tries the `members` of the group in file order, each TLS one with its `member_files`
// entry; the first that logs in ends the search.
LoggedIn connect_through_group(
    CyConnection& conn, const ConnectionTarget& target, const nb::list& members,
    const std::vector<std::optional<SqlhostsTlsSettings>>& member_files) {
    Protocol& protocol = conn.protocol();
    const nb::object group_name = target.server;
    const nb::object ext_path = companion_path(target);
    // What the connection string asks of TLS holds for every member: a member's companion
    // file can raise the verify mode, never lower it, and names its own CA file.
    const TlsSettings asked = take_tls_settings(target.env);
    nb::list failures;
    for (std::size_t i = 0; i < member_files.size(); ++i) {
        const nb::object entry = members[i];
        nb::object name = entry[0];
        nb::object nettype = entry[1];
        nb::object host = entry[2];
        nb::object port = entry[3];  // an int from 0 to 65535
        const std::optional<SqlhostsTlsSettings>& member_file = member_files[i];
        if (!member_file) {
            if (asks_for_tls(asked) || target.uses_tls()) {
                // The password never goes in clear where the connection string asked for
                // TLS, by its TLS settings or by PROTOCOL.
                failures.append(
                    format_text("{}: not tried: the connection string asks for TLS "
                                "and this member's network type {!r} is no TLS",
                                shown_text(name), nettype));
                continue;
            }
            use_plain_tcp(protocol, target.env);
        }
        try {
            if (member_file) {
                // Settings that cannot be used on this client (a CA file missing here, say)
                // are this member's failure: the next member may be reachable otherwise.
                const TlsSettings tls = member_tls_settings(asked, *member_file, ext_path, name);
                use_tls(protocol, make_tls_context(tls));
            }
            LoginTarget member{host, port, nb::bytes("", 0)};
            member.shown_name = name;
            return log_in(conn, std::move(member), target.env);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            nb::object text = nb::str(e.value());
            failures.append(call_foreign_method(nb::str("{}: {}"), "format",
                                                {shown_text(name), text}, ExitWait::none));
        }
    }
    raise_error(
        "ERR_CONNECT_GROUP",
        {{"group_name", group_name},
         {"file_name", target.sqlhosts_path},
         {"error", call_foreign_method(nb::str("\n"), "join", {failures}, ExitWait::none)}});
}

// In a forked child the session is the parent's: the child's copy of the socket is
// closed, which ends nothing for the parent, and not a byte is sent. Nothing else of the
// session is touched: its lock or queue may have been held at the fork by a thread that
// the child does not have.
void drop_inherited_session(CyConnection& conn) noexcept {
    if (conn.has_protocol()) {
        try {
            as_protocol(conn.protocol_obj).transport().disconnect();
        } catch (nb::python_error& e) {
            e.discard_as_unraisable("closing a socket inherited from another process");
        }
    }
    conn.protocol_obj = nb::none();
    conn.server_connected = false;
}

// Runs `step`; the first error of a sequence of steps is kept in `first`.
template <typename Step>
void keep_first_error(std::exception_ptr& first, Step&& step) {
    try {
        step();
    } catch (const std::exception&) {
        if (!first) first = std::current_exception();
    }
}

}  // namespace

void connect_session(CyConnection& conn) {
    // Held for the whole connect, whose steps wait on the network: a close on another
    // thread meanwhile drops only the connection's reference.
    const nb::object session = conn.protocol_ref();
    Protocol& protocol = as_protocol(session);
    // Until this session's own negotiation every feature is off.
    conn.set_negotiated_features(nb::none());
    protocol.login.encoding = conn.client_locale.is_none()
                                  ? std::string(kDefaultEncoding)
                                  : nb::cast<std::string>(nb::str(conn.client_locale));
    ConnectionTarget target = read_dsn(conn.dsn);
    refuse_tls_slips(target);
    // Where to connect is settled before anything of the string is applied: a group's
    // members, each port checked, with their companion settings, or a direct TLS login's
    // context, so that a slip in the companion file and settings the TLS layer cannot take
    // (VERIFY_MODE=1 without CA_FILE, a CA file missing) refuse the string. The login uses
    // what is made here.
    nb::list members;
    std::vector<std::optional<SqlhostsTlsSettings>> member_files;
    nb::object direct_tls_context = nb::none();
    if (target.through_group()) {
        members = SqlhostsFile(target.sqlhosts_path, conn.client_locale).members_of(target.server);
        member_files = companion_settings(members, companion_path(target), conn.client_locale);
    } else {
        if (target.host.is_none()) raise_error("ERR_MISS_DSN_ARG", {{"arg", make_str("HOST")}});
        if (target.uses_tls()) direct_tls_context = make_tls_context(take_tls_settings(target.env));
    }
    target.env["QZX_UPDDESC"] = make_str("1");
    refuse_unsendable_settings(conn, protocol.login, target);
    // Only a string that passed every check changes the connection (and the trace).
    apply_dsn_settings(target.settings, {conn.use_put, conn.use_newbatch, conn.tuple_size,
                                         conn.connect_timeout, conn.read_timeout, conn.keepalive});
    nb::object sqlmode =
        call_foreign_method(target.env, "get", {nb::cast("SQLMODE")}, ExitWait::none);
    conn.sqlmode = sqlmode.is_none() ? nb::object(make_str(kDefaultSqlmode)) : sqlmode;

    const LoggedIn logged_in = target.through_group()
                                   ? connect_through_group(conn, target, members, member_files)
                                   : connect_directly(conn, target, std::move(direct_tls_context));

    conn.server_connected = true;
    // READ_TIMEOUT, when set, bounds each wait of the requests after the login (the socket
    // has it). Without it CONNECT_TIMEOUT bounds the try as a whole: those requests get what
    // the login left of it.
    std::optional<Transport::DeadlineScope> bounded;
    if (conn.read_timeout <= 0 && conn.connect_timeout > 0) {
        const double spent = std::chrono::duration<double>(Clock::now() - logged_in.began).count();
        bounded.emplace(protocol.transport(), std::max(conn.connect_timeout - spent, 0.0));
    }
    // An error of a request after the login names the step and the server.
    const auto step = [&](ConnectStep which, auto&& run) {
        try {
            run();
        } catch (nb::python_error& e) {
            raise_at_place(e, logged_in.place, which);
        }
    };
    step(ConnectStep::negotiation, [&] { run_request<ProtocolMessage>(conn); });
    step(ConnectStep::session_information, [&] { run_request<InfoMessage>(conn); });
    // This connection's own agreement, not the process-wide copy another may overwrite.
    conn.support_newbatch =
        conn.use_newbatch && feature_agreed(conn.negotiated_features, Feature::newbatch);
    if (!target.database.is_none() && PyObject_IsTrue(target.database.ptr()) == 1) {
        conn.dbname = target.database;
        step(ConnectStep::database_open, [&] { run_request<OpenDBMessage>(conn); });
    }
    conn.autocommit = false;
    conn.server_version = nb::make_tuple(8, 8);
}

void commit(CyConnection& conn) {
    run_request<CommitMessage>(conn);
}

void rollback(CyConnection& conn) {
    run_request<RollbackMessage>(conn);
}

void ping(CyConnection& conn) {
    run_request<PingMessage>(conn);
}

void switch_autocommit(CyConnection& conn, bool on) {
    if (on && !conn.autocommit && conn.in_transaction != 0 && conn.server_connected) {
        // The commit is an operation of the connection, refused from application code
        // that another operation of it runs.
        const ConnectionUse use(nb::find(&conn));
        commit(conn);
    }
    conn.autocommit = on;
}

bool get_transaction_in_progress(CyConnection& conn) {
    nb::object message = run_request<TxStateMessage>(conn);
    const nb::object data = as_message(message).data;
    const int equal = PyObject_RichCompareBool(data.ptr(), nb::int_(1).ptr(), Py_EQ);
    if (equal < 0) throw nb::python_error();
    return equal == 1;
}

void close_connection(CyConnection& conn, bool in_del) {
    if (conn.opened_in_other_process()) {
        drop_inherited_session(conn);
        return;
    }
    // The whole close is one turn on the connection: no other thread's exchange runs
    // between the closing exchange and the socket's close, or on the closed socket.
    const CloseTurn turn(conn.request_lock, conn.has_protocol() ? &conn.protocol() : nullptr,
                         conn.close_wait_seconds());
    if (!turn.held()) {
        // The other thread holds its turn past the bound (it runs application code, say):
        // the connection lets go of the session, which that thread's failing exchange ends.
        conn.protocol_obj = nb::none();
        conn.server_connected = false;
        return;
    }
    std::optional<DestructorCloseScope> quiet;
    if (in_del) quiet.emplace();
    std::exception_ptr first;
    keep_first_error(first, [&] {
        // A session that this close has cut (its socket is shut down, even when the
        // interrupted exchange had just ended) or that is over already has nothing to tell
        // the server; only a caller that can take it hears ERR_NOT_CONNECTED.
        if (turn.interrupted() || (in_del && !conn.server_connected)) return;
        // Statements queued by collected cursors end with the session.
        if (conn.has_protocol()) conn.protocol().drop_deferred_ends();
        // The goodbye (the rollback, then SQ_EXIT) is waited for at most READ_TIMEOUT, or
        // a short grace without one: a server that never answers cannot hold the close,
        // and the server rolls back what was open when the socket closes anyway.
        const BoundedCloseWaits bounded(conn);
        if (conn.in_transaction) {
            conn.autocommit = true;
            rollback(conn);
        }
        run_request<CloseConnectionMessage>(conn);
    });
    // Whatever happened above, the session ends here.
    if (conn.has_protocol()) {
        const nb::object session = conn.protocol_obj;
        keep_first_error(first, [&] { as_protocol(session).disconnect(); });
    }
    conn.protocol_obj = nb::none();
    conn.server_connected = false;
    if (!first) return;
    if (in_del) {
        // A destructor has no caller to hand the error to. A session that could not be
        // ended because it was over already (the server gone, silent or out of step) is
        // ended now, which is all closing asks: nothing is said. Any other failure is
        // reported; an interrupt or an exit always propagates.
        try {
            std::rethrow_exception(first);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            if (!is_lost_session_error(e))
                e.discard_as_unraisable("closing a connection from a destructor");
            return;
        }
    }
    std::rethrow_exception(first);
}

}  // namespace nivradb
