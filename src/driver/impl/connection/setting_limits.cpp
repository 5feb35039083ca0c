#include "impl/connection/setting_limits.hpp"

#include "impl/connection/connection.hpp"
#include "impl/sqli/control_tokens.hpp"
#include "impl/utils.hpp"
#include "impl/wire/packet.hpp"

namespace nivradb {

namespace {

void refuse_long_database_name(nb::handle name, const std::string& encoding) {
    if (name.is_none()) return;
    const nb::object encoded =
        call_foreign_method(name, "encode", {make_str(encoding)}, ExitWait::none);
    const Py_ssize_t size = PyObject_Size(encoded.ptr());
    if (size < 0) throw nb::python_error();
    if (static_cast<std::size_t>(size) > SQ_DBOPEN::kLongestName) {
        raise_error("ERR_SETTING_TOO_LONG", {{"key", nb::str("DATABASE")},
                                             {"size", nb::int_(size)},
                                             {"limit", nb::int_(SQ_DBOPEN::kLongestName)}});
    }
}

// Raises ERR_UNENCODABLE_SETTING naming `setting` for `e`, the UnicodeEncodeError of its
// text, chained. A secret's error says where, never what: the error chained holds no text.
[[noreturn]] void raise_unencodable(const nb::python_error& e, nb::object setting,
                                    const std::string& encoding, bool secret) {
    nb::object text = secret ? format_text("a character at position {} has no code in it",
                                           e.value().attr("start"))
                             : format_text("{}", e.value());
    raise_error_from(e, "ERR_UNENCODABLE_SETTING",
                     {{"setting", std::move(setting)},
                      {"encoding", make_str(encoding)},
                      {"error", std::move(text)}});
}

// `text` encoded as the login will encode it; text the locale cannot carry is refused
// naming `setting`.
void require_encodable(nb::handle text, const std::string& encoding, const nb::object& setting) {
    if (!PyUnicode_Check(text.ptr())) return;
    try {
        (void)call_foreign_method(text, "encode", {make_str(encoding)}, ExitWait::none);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_UnicodeEncodeError)) throw;
        raise_unencodable(e, setting, encoding, false);
    }
}

// Every text setting the login and the opening requests send, encoded alone first, so that
// one the client locale cannot carry is refused naming it: the user name, the password,
// NIVRASYSSERVER, each environment entry (SQLMODE among them) and DATABASE.
void refuse_unencodable_settings(const CyConnection& conn, const std::string& encoding,
                                 nb::handle servername, const nb::dict& env, nb::handle database) {
    require_encodable(conn.username, encoding, nb::str("the user name"));
    if (PyUnicode_Check(conn.password.ptr())) {
        try {
            (void)password_bytes(conn.password, encoding);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_UnicodeEncodeError)) throw;
            raise_unencodable(e, nb::str("the password"), encoding, true);
        }
    }
    require_encodable(servername, encoding, nb::str("NIVRASYSSERVER"));
    for (auto [key, value] : env) {
        const nb::object setting = format_text("the environment entry {}", shown_text(key));
        require_encodable(key, encoding, setting);
        require_encodable(value, encoding, setting);
    }
    require_encodable(database, encoding, nb::str("DATABASE"));
}

}  // namespace

void refuse_unsendable_settings(const CyConnection& conn, const LoginSettings& login,
                                const ConnectionTarget& target) {
    // The entries the login sends: the TLS settings never go to the server.
    nb::dict env = nb::borrow<nb::dict>(checked(PyDict_Copy(target.env.ptr())));
    remove_tls_settings(env);
    // A group member's login carries an empty server name; a direct one NIVRASYSSERVER.
    const nb::object servername = target.through_group() ? nb::bytes("", 0) : target.server;
    refuse_unencodable_settings(conn, login.encoding, servername, env, target.database);
    SendBuffer scratch;
    build_connect_packet(
        scratch, login,
        {servername, conn.username, conn.password, nb::int_(conn.capabilities), env});
    refuse_long_database_name(target.database, login.encoding);
}

}  // namespace nivradb
