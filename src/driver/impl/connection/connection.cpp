/*
 * Sets up a connection's state and guards the use of its wire session. init() creates the Protocol
 * and takes a share of its request lock; protocol() and protocol_ref() refuse once protocol_obj is
 * None. Requests are tied to the connection by create_message() or bind_message(), which check the
 * process and the login first, and run_exchange() then passes them to the Protocol while holding
 * its own reference.
 */
#include "impl/connection/connection.hpp"

#include <utility>

#include "impl/module/attributes.hpp"
#include "impl/module_state.hpp"
#include "impl/protocol/protocol.hpp"
#include "impl/protocol/turns.hpp"
#include "impl/sqli/sqli.hpp"
#include "impl/utils.hpp"
#include "impl/wire/packet.hpp"

namespace nivradb {

namespace {

// "Argument 'NAME' has incorrect type (expected unicode, got TYPE)" unless text or None.
void check_text_argument(nb::handle value, const char* name) {
    // The exact check also refuses subclasses of str.
    if (value.is_none() || PyUnicode_CheckExact(value.ptr())) return;
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 "unicode", Py_TYPE(value.ptr())->tp_name);
    throw nb::python_error();
}

}  // namespace

void CyConnection::init(nb::handle dsn_arg, nb::handle user, nb::handle password_arg) {
    check_text_argument(dsn_arg, "dsn");
    check_text_argument(user, "user");
    check_text_argument(password_arg, "password");
    dsn = nb::borrow(dsn_arg);
    username = nb::borrow(user);
    password = nb::borrow(password_arg);
    protocol_obj = nb::type<Protocol>()();
    capabilities = 316;
    in_transaction = 0;
    // autocommit and use_newbatch become true here although their member initialisers are false.
    autocommit = true;
    dbname = nb::none();
    use_put = false;
    use_newbatch = true;
    tuple_size = 4096;
    connect_timeout = 0;
    read_timeout = 0;
    keepalive = false;
    support_newbatch = false;
    // Must follow the creation of protocol_obj. The shared pointer keeps the lock alive here after
    // a close has dropped the Protocol.
    request_lock = protocol().request_lock;
}

Protocol& CyConnection::protocol() const {
    if (protocol_obj.is_none()) raise_error("ERR_CONNECTION_CLOSED");
    return nb::cast<Protocol&>(protocol_obj);
}

nb::object CyConnection::protocol_ref() const {
    protocol();  // ERR_CONNECTION_CLOSED once close has dropped it
    return protocol_obj;
}

void CyConnection::check_own_process() const {
    if (opened_in_other_process()) raise_error("ERR_OPENED_IN_OTHER_PROCESS");
}

nb::object CyConnection::create_message(nb::handle cls) {
    // Comes before the login check: a forked child inherits its parent's server_connected, which
    // may still read true.
    check_own_process();
    if (!server_connected) raise_not_connected();
    // PyType_IsSubtype below needs a real type object, so anything else has to be turned away
    // before the cast.
    if (!PyType_Check(cls.ptr())) {
        PyErr_Format(PyExc_TypeError, "object.__new__(X): X is not a type object (%.200s)",
                     Py_TYPE(cls.ptr())->tp_name);
        throw nb::python_error();
    }
    nb::handle base = nb::type<Message>();
    if (!PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls.ptr()),
                          reinterpret_cast<PyTypeObject*>(base.ptr()))) {
        raise_cannot_convert(cls, "nivradb.driver.Message");
    }
    nb::object message = call_foreign(cls, ExitWait::none);
    as_message(message).set_conn_impl(nb::find(this), this);
    return message;
}

void CyConnection::bind_message(Message& message) {
    check_own_process();
    if (!server_connected) raise_not_connected();
    message.set_conn_impl(nb::find(this), this);
}

void CyConnection::run_exchange(nb::handle message) {
    const nb::object session = protocol_ref();
    as_protocol(session).process_message(message);
}

void CyConnection::set_negotiated_features(nb::object features) {
    negotiated_features = features;
    // The member took its copy above, so the argument can be moved from here. Without a Protocol
    // only that copy is kept.
    if (has_protocol()) protocol().recv_buf().negotiated_features = std::move(features);
}

BoundedCloseWaits::BoundedCloseWaits(CyConnection& conn) {
    if (!conn.has_protocol()) return;
    // The Protocol is held before the deadline is set on its transport. Members are destroyed in
    // reverse order, so the deadline ends first. With read_timeout 30 the bound is 30 seconds,
    // with 0 it is 2.
    session_ = conn.protocol_obj;
    deadline_.emplace(as_protocol(session_).transport(), conn.close_wait_seconds());
}

CyConnection& as_connection(nb::handle obj) {
    CyConnection* conn = nullptr;
    // None casts successfully to a null pointer, hence the second test.
    if (!nb::try_cast<CyConnection*>(obj, conn) || !conn)
        raise_cannot_convert(obj, "nivradb.driver.CyConnection");
    return *conn;
}

int CyConnection::traverse(const GcVisit& visit) const {
    // Must list the same fields as clear_references().
    return visit(inputtypehandler, outputtypehandler, loop);
}

void CyConnection::clear_references() noexcept {
    // None rather than a null object, so the attribute getters still have something to return.
    inputtypehandler = nb::none();
    outputtypehandler = nb::none();
    loop = nb::none();
}

}  // namespace nivradb
