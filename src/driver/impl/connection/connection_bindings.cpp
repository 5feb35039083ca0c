// CyConnection in the module namespace: construction, Python attributes and the factories.
#include "impl/bindings.hpp"
#include "impl/connection/connection.hpp"
#include "impl/module/attributes.hpp"
#include "impl/module/pickling.hpp"

namespace nivradb {

namespace {

using Cls = nb::class_<CyConnection>;

// Exposes a bool field; assignment stores the truth value of whatever object is given. The member
// pointer is captured by value because the accessors outlive this call.
void truth_attribute(Cls& cls, const char* name, bool CyConnection::* field) {
    define_attribute(
        cls, name, [field](CyConnection& c) { return c.*field; },
        [field](CyConnection& c, nb::handle v) { c.*field = truth_of(v); });
}

// Exposes an object field that accepts any value unconverted. Deleting the attribute stores None,
// so the getter never meets a null object.
void object_attribute(Cls& cls, const char* name, nb::object CyConnection::* field) {
    define_attribute(
        cls, name, [field](CyConnection& c) { return c.*field; },
        [field](CyConnection& c, nb::handle v) { c.*field = nb::borrow(v); },
        [field](CyConnection& c) { c.*field = nb::none(); });
}

}  // namespace

MessageConnection* message_connection_of(nb::handle obj) {
    CyConnection* conn = nullptr;
    // None passes the cast with a null pointer, which is returned as nullptr too.
    if (!nb::try_cast<CyConnection*>(obj, conn)) return nullptr;
    return conn;
}

ValueCheck* value_check_of(nb::handle obj) {
    CyConnection* conn = nullptr;
    if (!nb::try_cast<CyConnection*>(obj, conn)) return nullptr;
    // The implicit upcast moves the pointer to the ValueCheck base; a null pointer stays null.
    return conn;
}

void bind_connection_class(nb::module_& m, const TempLobBinder& temp_lobs) {
    Cls cls(m, "CyConnection", nb::type_slots(gc_type_slots<CyConnection>));
    cls.def(
        "__init__",
        [binder = &temp_lobs](CyConnection* self, nb::handle dsn, nb::handle user,
                              nb::handle password) {
            // nanobind supplies raw storage, so the object has to be constructed before any field
            // is set.
            new (self) CyConnection();
            self->temp_lob_binder = binder;
            // The arguments arrive as bare handles; init() decides which types pass and words the
            // TypeError.
            self->init(dsn, user, password);
        },
        nb::arg("dsn").none(), nb::arg("user").none(), nb::arg("password").none());

    define_readonly_attribute(cls, "username", [](CyConnection& c) { return c.username; });
    define_readonly_attribute(cls, "dsn", [](CyConnection& c) { return c.dsn; });
    define_readonly_attribute(cls, "server_version",
                              [](CyConnection& c) { return c.server_version; });
    truth_attribute(cls, "is_async", &CyConnection::is_async);
    // Not an object_attribute, since a new value goes through text_or_none first.
    define_attribute(
        cls, "client_locale", [](CyConnection& c) { return c.client_locale; },
        [](CyConnection& c, nb::handle v) { c.client_locale = text_or_none(v); },
        [](CyConnection& c) { c.client_locale = nb::none(); });
    // These three can hold application objects that refer back to the connection, and are the ones
    // traverse() reports. Another such attribute needs adding to traverse() and
    // clear_references(), or its cycles are never collected.
    object_attribute(cls, "inputtypehandler", &CyConnection::inputtypehandler);
    object_attribute(cls, "outputtypehandler", &CyConnection::outputtypehandler);
    object_attribute(cls, "loop", &CyConnection::loop);

    bind_connection_session(cls);
    bind_connection_lob(cls);
    register_state_pickling<CyConnection>(cls, {});  // a connection never pickles
}

}  // namespace nivradb
