// The module root of nivradb.driver: readies every class in its fixed order, binds the
// interpreter modules the core uses and runs each subsystem's module-level set-up.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "impl/bindings.hpp"
#include "impl/module_state.hpp"

namespace nb = nanobind;
using namespace nivradb;

namespace {

constexpr const char* kInterpreterModules[] = {
    "datetime", "decimal", "inspect", "os",      "ssl", "sys",  "types",
    "logging",  "threading", "numbers", "re", "math", "io", "socket",
};

void ready_classes(nb::module_& m) {
    bind_type_classes(m);
    bind_defaults_class(m);
    bind_connection_class(m);
    bind_column_metadata_class(m);
    bind_cursor_class(m);
    bind_var_class(m);
    bind_bind_var_class(m);
    bind_lob_class(m);
    bind_protocol_class(m);
    bind_descriptor_classes(m);
    bind_token_classes(m);
    bind_codec_classes(m);
    bind_message_classes(m);
    bind_buffer_classes(m);
    bind_transport_class(m);
    bind_lob_struct_classes(m);
}

void bind_interpreter(nb::module_& m) {
    for (const char* name : kInterpreterModules) m.attr(name) = nb::module_::import_(name);
    m.attr("FileType") = nb::module_::import_("io").attr("IOBase");

    ModuleState& st = state();
    st.py_type_bool = nb::borrow(reinterpret_cast<PyObject*>(&PyBool_Type));
    st.py_type_date = m.attr("datetime").attr("date");
    st.py_type_datetime = m.attr("datetime").attr("datetime");
    st.py_type_timedelta = m.attr("datetime").attr("timedelta");
    st.py_type_decimal = m.attr("decimal").attr("Decimal");
}

}  // namespace

NB_MODULE(driver, m) {
    create_state(m);
    ready_classes(m);
    bind_interpreter(m);

    setup_db_types(m);
    setup_defaults(m);
    setup_init_driver(m);
    m.attr("configparser") = nb::module_::import_("configparser");
    setup_builtin_tables(m);
    setup_message_catalogue(m);
    state().in_destructor = 0;
    setup_protocol_header(m);
    setup_login_constants(m);
    setup_token_table(m);
    setup_codec_table(m);
    setup_trace(m);
    setup_sql_exception(m);
    state().sys_byte_order =
        nb::cast<std::string>(m.attr("sys").attr("byteorder")) == "big" ? 2 : 1;
    setup_converter_dict(m);
    setup_pickling(m);
    m.attr("__test__") = nb::dict();
}
