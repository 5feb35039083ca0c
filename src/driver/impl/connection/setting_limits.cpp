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

}  // namespace

void refuse_unsendable_settings(const CyConnection& conn, const LoginSettings& login,
                                const ConnectionTarget& target) {
    // The entries the login sends: the TLS settings never go to the server.
    nb::dict env = nb::borrow<nb::dict>(checked(PyDict_Copy(target.env.ptr())));
    remove_tls_settings(env);
    // A group member's login carries an empty server name; a direct one NIVRASYSSERVER.
    const nb::object servername = target.through_group() ? nb::bytes("", 0) : target.server;
    SendBuffer scratch;
    build_connect_packet(
        scratch, login,
        {servername, conn.username, conn.password, nb::int_(conn.capabilities), env});
    refuse_long_database_name(target.database, login.encoding);
}

}  // namespace nivradb
