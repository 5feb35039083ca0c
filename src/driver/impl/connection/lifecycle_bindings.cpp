// The session operations of CyConnection that the Python layer calls.
#include <optional>

#include "impl/connection/connection.hpp"
#include "impl/connection/lifecycle.hpp"
#include "impl/module/attributes.hpp"
#include "impl/protocol/turns.hpp"

namespace nivradb {

namespace {

// An operation of the connection, refused (ERR_CONNECTION_IN_USE) when application code
// that an operation of the same connection called on this thread starts it.
template <auto Operation>
auto in_connection_use() {
    return [](CyConnection& self) {
        const ConnectionUse use(nb::find(&self));
        return Operation(self);
    };
}

}  // namespace

void bind_connection_session(nb::class_<CyConnection>& cls) {
    cls.def("cancel", [](CyConnection&) {
        PyErr_SetNone(PyExc_NotImplementedError);
        throw nb::python_error();
    });
    cls.def(
        "close",
        [](CyConnection& self, nb::handle in_del) {
            if (truth_of(in_del)) {
                close_connection(self, true);
                return;
            }
            const ConnectionUse use(nb::find(&self));
            close_connection(self, false);
        },
        nb::arg("in_del").none() = false);
    define_attribute(
        cls, "autocommit", [](CyConnection& self) { return self.autocommit; },
        [](CyConnection& self, nb::handle value) {
            const bool on = truth_of(value);
            // Switching on commits an open transaction: an operation of the connection,
            // refused from application code that another operation of it runs.
            std::optional<ConnectionUse> use;
            if (switch_commits(self, on)) use.emplace(nb::find(&self));
            switch_autocommit(self, on);
        });
    cls.def("commit", in_connection_use<&commit>());
    cls.def("connect", &connect_session);
    cls.def("get_transaction_in_progress", in_connection_use<&get_transaction_in_progress>());
    cls.def("ping", in_connection_use<&ping>());
    cls.def("rollback", in_connection_use<&rollback>());
}

}  // namespace nivradb
