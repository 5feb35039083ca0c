// The session operations of Protocol that the Python layer calls (connect, close).
#include "impl/protocol/login_sequence.hpp"
#include "impl/protocol/protocol.hpp"

namespace nivradb {

namespace {

// The first three arguments are owned references moved on into the session's opening; the others
// are borrowed handles, kept alive by the caller only for this call.
void connect(Protocol& self, nb::object host, nb::object port, nb::object servername,
             nb::handle username, nb::handle password, nb::handle capabilities, nb::handle envdict,
             nb::handle connect_timeout, nb::handle read_timeout, nb::handle keepalive) {
    SessionParts parts = self.session_parts();
    (void)open_logged_in_session(
        parts, {std::move(host), std::move(port), std::move(servername)},
        {username, password, capabilities, envdict, connect_timeout, read_timeout, keepalive});
}

}  // namespace

// Extends a class the caller has already registered.
void bind_protocol_session(nb::class_<Protocol>& cls) {
    // Without none(), nanobind refuses None with a TypeError before connect runs. The last three
    // may also be left out.
    cls.def("connect", &connect, nb::arg("host").none(), nb::arg("port").none(),
            nb::arg("servername").none(), nb::arg("username").none(), nb::arg("password").none(),
            nb::arg("capabilities").none(), nb::arg("envdict").none(),
            nb::arg("connect_timeout").none() = nb::none(),
            nb::arg("read_timeout").none() = nb::none(), nb::arg("keepalive").none() = nb::none());
    // The lambda returns nothing, so close() gives None in Python.
    cls.def("close", [](Protocol& self) { self.disconnect(); });
}

}  // namespace nivradb
