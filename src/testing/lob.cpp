// Test access to the large-object handle: its internal fields and the hooks that the
// binding code calls for temporary large objects.
#include "impl/lob/lob.hpp"
#include "testing/bindings.hpp"

namespace nivradb::testing {

void bind_lobs(nb::module_& m) {
    m.def("lob_state", [](nb::handle obj) {
        const CyLob& lob = as_lob(obj);
        nb::dict d;
        d["conn_impl"] = lob.conn_impl;
        d["locator"] = lob.locator;
        d["has_metadata"] = lob.has_metadata;
        d["size"] = lob.size;
        d["lo_fd"] = lob.lo_fd;
        d["is_opened"] = lob.is_opened;
        return d;
    });
    m.def("create_temp_lob_with_value", [](nb::handle conn, nb::handle dbtype, nb::handle value) {
        return create_temp_lob_with_value(conn, dbtype, value);
    });
    m.def("wrap_lob", [](nb::handle conn, nb::handle lob) { return wrap_lob(conn, lob); });
    m.def("lob_locator", [](nb::handle lob) { return lob_locator(lob); });
    m.def("close_temp_lobs", [](nb::handle lobs) { close_temp_lobs(lobs); });
    m.def("discard_temp_lobs", [](nb::handle lobs) { discard_temp_lobs(lobs); });
}

}  // namespace nivradb::testing
