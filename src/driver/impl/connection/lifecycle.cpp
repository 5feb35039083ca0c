#include "impl/connection/lifecycle.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "impl/connection/connect_plan.hpp"
#include "impl/connection/connection.hpp"
#include "impl/connection/connection_string.hpp"
#include "impl/connection/sqlhosts.hpp"
#include "impl/message/message.hpp"
#include "impl/message/session_requests.hpp"
#include "impl/module/attributes.hpp"
#include "impl/module_state.hpp"
#include "impl/process_watch.hpp"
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

// Tries the members of the group in file order; the first that logs in ends the search.
// A member passed over, whose TLS context cannot be made here, or whose attempt fails (its
// service no port, its login refused) is listed in ERR_CONNECT_GROUP once every member has
// had its turn. An error of a TLS member's companion-file settings ends the connect at that
// member's turn.
LoggedIn connect_through_group(CyConnection& conn, ConnectPlan& plan) {
    const ConnectionTarget& target = plan.target;
    Protocol& protocol = conn.protocol();
    nb::list failures;
    const auto fail = [&failures](const SqlhostsMember& member, nb::handle text) {
        failures.append(group_failure_line(member, text));
    };
    for (const MemberAttempt& attempt : plan.members) {
        const SqlhostsMember& member = attempt.member;
        if (attempt.failure.is_valid()) {
            fail(member, attempt.failure);
            continue;
        }
        // The member's TLS verdict, at its turn.
        nb::object tls_context = nb::none();
        if (attempt.tls) {
            MemberTls tls = member_tls(plan, member, conn.client_locale);
            if (tls.failure.is_valid()) {
                fail(member, tls.failure);
                continue;
            }
            tls_context = std::move(tls.context);
        }
        try {
            // The service is converted here: a stale entry is this member's failure.
            LoginTarget place{member.host, member_port(target.sqlhosts_path, member),
                              nb::bytes("", 0)};
            place.shown_name = member.name;
            if (tls_context.is_none()) {
                use_plain_tcp(protocol, target.env);
            } else {
                use_tls(protocol, tls_context);
            }
            return log_in(conn, std::move(place), target.env);
        } catch (nb::python_error& e) {
            fail(member, member_failure_text(e));
        }
    }
    raise_group_failures(target, failures);
}

// Applies what the checked string gives: the trace first (a file that cannot be opened
// then leaves the rest as it was), the connection's settings, and SQLMODE.
void apply_plan(CyConnection& conn, const ConnectionTarget& target) {
    apply_dsn_settings(target.settings, {conn.use_put, conn.use_newbatch, conn.tuple_size,
                                         conn.connect_timeout, conn.read_timeout, conn.keepalive});
    nb::object sqlmode =
        call_foreign_method(target.env, "get", {nb::cast("SQLMODE")}, ExitWait::none);
    conn.sqlmode = sqlmode.is_none() ? nb::object(make_str(kDefaultSqlmode)) : sqlmode;
}

// How a time-out of an exchange after the connect names its wait: the server, and
// READ_TIMEOUT when that bounds the wait.
nb::object timeout_place(const CyConnection& conn, const LoginPlace& place) {
    const bool named = !place.server.is_none() && truth_of(place.server);
    nb::object server =
        named ? format_text("server {} at {}", shown_text(place.server), place.address)
              : format_text("the server at {}", place.address);
    if (conn.read_timeout <= 0) return format_text("{} did not answer in time", server);
    return format_text("{} sent nothing within READ_TIMEOUT ({:g} s)", server,
                       static_cast<double>(conn.read_timeout));
}

// Logs in as `plan` says, then runs the opening requests.
void open_session(CyConnection& conn, Protocol& protocol, ConnectPlan& plan) {
    const ConnectionTarget& target = plan.target;
    const LoggedIn logged_in =
        target.through_group() ? connect_through_group(conn, plan)
                               : connect_directly(conn, target, std::move(plan.direct_tls_context));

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
    protocol.timeout_place = timeout_place(conn, logged_in.place);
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
            report_unraisable(e, "closing a socket inherited from another process");
        }
    }
    conn.protocol_obj = nb::none();
    conn.end_session(SessionEnd::closed);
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
    // Every check of the string comes before anything of it is applied.
    ConnectPlan plan = plan_connect(conn, protocol.login);
    apply_plan(conn, plan.target);
    open_session(conn, protocol, plan);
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

bool switch_commits(const CyConnection& conn, bool on) {
    return on && !conn.autocommit && conn.in_transaction != 0 && conn.server_connected;
}

void switch_autocommit(CyConnection& conn, bool on) {
    if (switch_commits(conn, on)) commit(conn);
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
    const CloseTurn turn(*conn.request_lock, conn.has_protocol() ? &conn.protocol() : nullptr,
                         conn.close_wait_seconds());
    if (!turn.held()) {
        // The other thread holds its turn past the bound (it runs application code, say):
        // the connection lets go of the session, which that thread's failing exchange ends.
        conn.protocol_obj = nb::none();
        conn.end_session(SessionEnd::closed);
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
    conn.end_session(SessionEnd::closed);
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
                report_unraisable(e, "closing a connection from a destructor");
            return;
        }
    }
    std::rethrow_exception(first);
}

}  // namespace nivradb
