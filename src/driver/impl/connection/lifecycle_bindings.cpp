// The session operations of CyConnection that the Python layer calls.
#include "impl/connection/connection.hpp"
#include "impl/connection/lifecycle.hpp"
#include "impl/module/attributes.hpp"

namespace nivradb {

void bind_connection_session(nb::class_<CyConnection>& cls) {
    cls.def("cancel", [](CyConnection&) {
        PyErr_SetNone(PyExc_NotImplementedError);
        throw nb::python_error();
    });
    cls.def(
        "close",
        [](CyConnection& self, nb::handle in_del) { close_connection(self, truth_of(in_del)); },
        nb::arg("in_del").none() = false);
    cls.def("commit", &commit);
    cls.def("connect", &connect_session);
    cls.def("get_transaction_in_progress", &get_transaction_in_progress);
    cls.def("ping", &ping);
    cls.def("rollback", &rollback);
}

}  // namespace nivradb
