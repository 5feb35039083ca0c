// Module-level values that Python cannot reach through nivradb.driver: the internal
// references of the module state, the feature header and the column-type lookup.
#include "impl/module_state.hpp"
#include "impl/process_watch.hpp"
#include "impl/sqltype/column_type.hpp"
#include "impl/wire/protocol_header.hpp"
#include "testing/bindings.hpp"

namespace nivradb::testing {

void bind_module_state(nb::module_& m) {
    // Switches on nanobind's report of the driver's objects still alive at the
    // interpreter's end, which an application's program never prints: for the leak checks.
    m.def("set_leak_report", &set_leak_report, nb::arg("on"));
    // The exit's hold of a thread: the window between a thread's look at finalisation and
    // its take of the interpreter lock held open, and whether a thread is parked.
    m.def("hold_retakes_until_finalising", &hold_retakes_until_finalising);
    m.def("retakes_held", &retakes_held);
    m.def("parked_by_exit", &parked_by_exit, nb::arg("thread"));
    m.def("internal_refs", [] {
        ModuleState& st = state();
        nb::dict refs;
        refs["PY_TYPE_BOOL"] = st.py_type_bool;
        refs["PY_TYPE_DATE"] = st.py_type_date;
        refs["PY_TYPE_DATETIME"] = st.py_type_datetime;
        refs["PY_TYPE_TIMEDELTA"] = st.py_type_timedelta;
        refs["PY_TYPE_DECIMAL"] = st.py_type_decimal;
        refs["PY_TYPE_CURSOR"] = st.py_type_cursor;
        refs["PY_TYPE_FETCHINFO"] = st.py_type_fetchinfo;
        refs["PY_TYPE_INTERVAL_YM"] = st.py_type_interval_ym;
        refs["PY_TYPE_LOB"] = st.py_type_lob;
        refs["PY_TYPE_ASYNCLOB"] = st.py_type_asynclob;
        refs["PY_TYPE_VAR"] = st.py_type_var;
        refs["C_DEFAULTS"] = st.c_defaults;
        refs["AUTOCOMMIT_STMTS"] = st.autocommit_stmts;
        refs["AUTOBEGIN_STMTS"] = st.autobegin_stmts;
        refs["NOT_AUTOCOMMIT_AUTOBEGIN_STMTS"] = st.not_autocommit_autobegin_stmts;
        refs["PROTOCOL_HEADER"] = st.protocol_header;
        refs["final_protocol_header"] = st.final_protocol_header;
        refs["SYS_BYTE_ORDER"] = nb::int_(st.sys_byte_order);
        return refs;
    });
    m.def("set_package_refs_to_none", [] {
        ModuleState& st = state();
        for (nb::object* ref : {&st.py_type_cursor, &st.py_type_fetchinfo, &st.py_type_interval_ym,
                                &st.py_type_lob, &st.py_type_asynclob, &st.py_type_var})
            *ref = nb::none();
    });
    m.def("get_protocol_header", &get_protocol_header);
    m.def("column_type_key", &column_type_key, nb::arg("type_code"), nb::arg("extended_id"),
          nb::arg("encoded_length"));
    m.def("db_type_for_column", &db_type_for_column, nb::arg("type_code"), nb::arg("extended_id"),
          nb::arg("encoded_length"));
}

}  // namespace nivradb::testing
