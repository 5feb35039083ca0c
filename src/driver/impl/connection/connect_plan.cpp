#include "impl/connection/connect_plan.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "impl/connection/connection.hpp"
#include "impl/connection/setting_limits.hpp"
#include "impl/connection/text_methods.hpp"
#include "impl/connection/tls_request.hpp"
#include "impl/protocol/tls_context.hpp"
#include "impl/utils.hpp"
#include "impl/wire/regular_file.hpp"

namespace nivradb {

namespace {

bool is_empty_text(nb::handle value) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) == 0;
}

[[noreturn]] void raise_bad_setting(const char* key, nb::handle value, const char* reason) {
    if (runs_into_next_piece(value)) raise_error("ERR_DSN_VALUE_RUNS_ON", {{"key", nb::str(key)}});
    raise_error("ERR_INVALID_DSN_VALUE",
                {{"key", nb::str(key)}, {"value", nb::borrow(value)}, {"reason", nb::str(reason)}});
}

// SQLH_FILE= with nothing after it names no file, and HOST and SERVICE stay environment
// entries beside it: the string is refused naming SQLH_FILE, not a HOST it does give.
void refuse_empty_sqlhosts_path(const ConnectionTarget& target) {
    if (is_empty_text(target.sqlhosts_path))
        raise_bad_setting("SQLH_FILE", target.sqlhosts_path,
                          "empty: it names no sqlhosts file (leave SQLH_FILE out to connect to "
                          "HOST and SERVICE)");
}

// The trace file is opened for appending when the trace is switched on: an empty name
// names no file, and a directory, FIFO, socket or device is no file to append records to
// (a FIFO that nothing reads would hold the open for ever). A missing file is created then.
void check_trace_file(const DsnSettings& settings) {
    const nb::object& file = settings.trace_file;
    if (!file.is_valid()) return;
    if (is_empty_text(file))
        raise_bad_setting("TRACE_FILE", file,
                          "empty: it names no file (leave TRACE_FILE out for no trace)");
    const RegularFileOpening looked = look_at_file(file);
    if (looked.kind) raise_unusable_file("TRACE_FILE", file, looked);
}

// The resolver takes a host as the bytes of its name through the IDNA codec, ASCII text
// too. A name that codec refuses (an empty label such as in "ex\u00e4mple..com" or
// "db..example.com", a label longer than 63 characters, a lone surrogate) or that holds a
// NUL fails there only once the connect has begun; the same test here refuses such a HOST
// before anything is applied.
void refuse_unconnectable_host(nb::handle host) {
    if (!PyUnicode_Check(host.ptr())) return;
    nb::object reason;
    try {
        // The IDNA codec is Python code: it runs through the exit-aware calls.
        (void)call_foreign_method(host, "encode", {nb::str("idna")}, ExitWait::none);
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_ValueError)) throw;
        reason = format_text("no host name that can be connected to ({})", error.value());
    }
    const Py_ssize_t nul = PyUnicode_FindChar(host.ptr(), 0, 0, PY_SSIZE_T_MAX, 1);
    if (nul == -2) throw nb::python_error();
    if (nul >= 0) reason = nb::str("a host name holding a NUL character");
    if (!reason.is_valid()) return;
    if (runs_into_next_piece(host))
        raise_error("ERR_DSN_VALUE_RUNS_ON", {{"key", nb::str("HOST")}});
    raise_error("ERR_INVALID_DSN_VALUE",
                {{"key", nb::str("HOST")}, {"value", nb::borrow(host)}, {"reason", reason}});
}

// The members of the group in file order, each with what passes it over before its turn
// (a network type that is neither TLS nor plain TCP, a plain member where the connection
// string asks for TLS). A TLS member's own settings are judged at its turn (member_tls).
std::vector<MemberAttempt> plan_members(const ConnectionTarget& target, const TlsSettings& asked,
                                        nb::handle client_locale) {
    std::vector<SqlhostsMember> members =
        SqlhostsFile(target.sqlhosts_path, client_locale).members_of(target.server);
    // What the connection string asks of TLS holds for every member: a member's companion
    // file can raise the verify mode, never lower it, and names its own CA file.
    const bool tls_asked = asks_for_tls(asked) || target.uses_tls();
    std::vector<MemberAttempt> attempts;
    attempts.reserve(members.size());
    for (SqlhostsMember& member : members) {
        MemberAttempt& attempt = attempts.emplace_back();
        attempt.member = std::move(member);
        const SqlhostsMember& m = attempt.member;
        attempt.tls = is_tls_network_type(m.nettype);
        if (attempt.tls) continue;
        if (!is_plain_tcp_network_type(m.nettype)) {
            // Neither TLS nor plain TCP ("ssl", "onsocsl", "ssltcp", a shared-memory type):
            // not taken for plain TCP, where the password would travel in clear.
            attempt.failure =
                format_text("not tried: its network type {!r} is {}", m.nettype, kNetworkTypeForms);
        } else if (tls_asked) {
            // The password never goes in clear where the connection string asked for TLS,
            // by its TLS settings or by PROTOCOL.
            attempt.failure = format_text(
                "not tried: the connection string asks for TLS and this member's network "
                "type {!r} is no TLS",
                m.nettype);
        }
    }
    return attempts;
}

// A group none of whose members can be tried (each passed over above, or its service no
// port) is refused here, before the trace or any setting is applied: the connect could
// only fail, and a refused string leaves nothing switched on. A TLS member with a port
// counts as one to try: its TLS settings are judged at its turn. The service is converted
// again at the attempt, which reports it the same way.
void refuse_group_without_a_try(const ConnectionTarget& target,
                                const std::vector<MemberAttempt>& members) {
    nb::list failures;
    for (const MemberAttempt& attempt : members) {
        nb::object text = attempt.failure;
        if (!text.is_valid()) {
            try {
                (void)member_port(target.sqlhosts_path, attempt.member);
                return;
            } catch (nb::python_error& e) {
                text = member_failure_text(e);
            }
        }
        failures.append(group_failure_line(attempt.member, text));
    }
    raise_group_failures(target, failures);
}

}  // namespace

nb::object member_failure_text(const nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return format_text("{}", e.value());
}

MemberTls member_tls(ConnectPlan& plan, const SqlhostsMember& member, nb::handle client_locale) {
    const ConnectionTarget& target = plan.target;
    const nb::object ext_path = target.sqlhosts_path + nb::str(".ext");
    // Read once, at the first TLS member's turn; its errors end the connect.
    if (!plan.companion) plan.companion.emplace(ext_path, client_locale);
    const SqlhostsTlsSettings file = plan.companion->settings_of(member.name);
    const TlsSettings settings = member_tls_settings(plan.asked_tls, file, ext_path, member.name);
    MemberTls tls;
    try {
        tls.context = make_tls_context(settings);
    } catch (nb::python_error& e) {
        // A context that cannot be made on this client (a CA file missing here, a key it
        // cannot open) passes this member over; the next one is tried.
        tls.failure = member_failure_text(e);
    }
    return tls;
}

nb::object group_failure_line(const SqlhostsMember& member, nb::handle text) {
    return format_text("{}: {}", shown_text(member.name), text);
}

void raise_group_failures(const ConnectionTarget& target, const nb::list& failures) {
    raise_error("ERR_CONNECT_GROUP", {{"group_name", target.server},
                                      {"file_name", target.sqlhosts_path},
                                      {"error", joined("\n", failures)}});
}

ConnectPlan plan_connect(const CyConnection& conn, const LoginSettings& login) {
    ConnectPlan plan;
    plan.target = read_dsn(conn.dsn);
    ConnectionTarget& target = plan.target;
    refuse_tls_slips(target);
    refuse_empty_sqlhosts_path(target);
    check_trace_file(target.settings);
    // The five TLS keys leave the entries here, whichever way the login goes: none of
    // them reaches the server.
    plan.asked_tls = take_tls_settings(target.env);
    if (target.through_group()) {
        // The files the string itself names are looked at before anything is applied, as
        // the sqlhosts file is; a member's own files are judged at its turn.
        refuse_unusable_tls_files(plan.asked_tls);
        plan.members = plan_members(target, plan.asked_tls, conn.client_locale);
    } else {
        if (target.host.is_none()) raise_error("ERR_MISS_DSN_ARG", {{"arg", make_str("HOST")}});
        refuse_unconnectable_host(target.host);
        if (target.uses_tls()) plan.direct_tls_context = make_tls_context(plan.asked_tls);
    }
    target.env["QZX_UPDDESC"] = make_str("1");
    refuse_unsendable_settings(conn, login, target);
    if (target.through_group()) refuse_group_without_a_try(target, plan.members);
    return plan;
}

}  // namespace nivradb
