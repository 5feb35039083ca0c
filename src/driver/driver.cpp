// The module root of nivradb.driver: readies every class in its fixed order, binds the
// interpreter modules the core uses and runs each subsystem's module-level set-up.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <datetime.h>
#include <frameobject.h>

#include <string>

#include "impl/bindings.hpp"
#include "impl/connection/connection.hpp"
#include "impl/cursor/cursor.hpp"
#include "impl/lob/lob.hpp"
#include "impl/message/message.hpp"
#include "impl/module_state.hpp"
#include "impl/process_watch.hpp"
#include "impl/sqli/describe.hpp"
#ifdef NIVRADB_TESTING
#include "testing/bindings.hpp"
#endif

namespace nb = nanobind;
using namespace nivradb;

namespace {

constexpr const char* kModuleName = "nivradb.driver";

constexpr const char* kInterpreterModules[] = {
    "datetime", "decimal",   "inspect", "os", "ssl",  "sys", "types",
    "logging",  "threading", "numbers", "re", "math", "io",  "socket",
};

// Warns when the running interpreter is not the one the module was compiled for.
void check_interpreter_version() {
    nb::object info = nb::module_::import_("sys").attr("version_info");
    const int major = nb::cast<int>(info[0]);
    const int minor = nb::cast<int>(info[1]);
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return;
    std::string text = "compile time Python version " + std::to_string(PY_MAJOR_VERSION) + "." +
                       std::to_string(PY_MINOR_VERSION) + " of module '" + kModuleName +
                       "' does not match runtime version " + std::to_string(major) + "." +
                       std::to_string(minor);
    if (text.size() > 199) text.resize(199);
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) < 0) throw nb::python_error();
}

// The interpreter classes the core relies on, and the object size it was compiled against
// (0: only the class itself is checked).
struct InterpreterClass {
    const char* module;
    const char* name;
    Py_ssize_t size;
};

constexpr InterpreterClass kInterpreterClasses[] = {
    {"builtins", "type", sizeof(PyHeapTypeObject)},
    {"builtins", "bool", 0},
    {"builtins", "complex", sizeof(PyComplexObject)},
    {"datetime", "date", sizeof(PyDateTime_Date)},
    {"datetime", "time", sizeof(PyDateTime_Time)},
    {"datetime", "datetime", sizeof(PyDateTime_DateTime)},
    {"datetime", "timedelta", sizeof(PyDateTime_Delta)},
    {"datetime", "tzinfo", sizeof(PyDateTime_TZInfo)},
};

void check_interpreter_classes() {
    for (const InterpreterClass& c : kInterpreterClasses) {
        nb::object cls = nb::module_::import_(c.module).attr(c.name);
        if (!PyType_Check(cls.ptr())) {
            PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", c.module, c.name);
            throw nb::python_error();
        }
        if (c.size == 0) continue;
        const Py_ssize_t found = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_basicsize;
        if (found < c.size) {
            PyErr_Format(PyExc_ValueError,
                         "%.200s.%.200s size changed, may indicate binary incompatibility. "
                         "Expected %zd from C header, got %zd from PyObject",
                         c.module, c.name, c.size, found);
            throw nb::python_error();
        }
        if (found > c.size) {
            const std::string text = std::string(c.module) + "." + c.name +
                                     " size changed, may indicate binary incompatibility. "
                                     "Expected " +
                                     std::to_string(c.size) + " from C header, got " +
                                     std::to_string(found) + " from PyObject";
            if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 0) < 0) throw nb::python_error();
        }
    }
}

void ready_classes(nb::module_& m) {
    bind_type_classes(m);
    bind_defaults_class(m);
    bind_connection_class(m, temp_lob_binder());
    bind_column_metadata_class(m);
    bind_cursor_class(m);
    bind_var_class(m, &value_check_of);
    bind_bind_var_class(m);
    bind_lob_class(m);
    bind_protocol_class(m);
    bind_descriptor_classes(m);
    bind_token_classes(m);
    // The layers below reach the descriptors, connections and cursors above them only
    // through what is handed to them here.
    bind_codec_classes(m, &read_input_field);
    bind_message_classes(m, MessageLinkResolvers{&message_connection_of, &reply_cursor_of});
    bind_buffer_classes(m);
    bind_transport_class(m);
    bind_lob_struct_classes(m);
}

// After the classes: the interpreter modules, the file type, the datetime C interface and
// the interpreter types kept for value typing.
void bind_interpreter(nb::module_& m) {
    for (const char* name : kInterpreterModules) m.attr(name) = nb::module_::import_(name);
    m.attr("FileType") = nb::module_::import_("io").attr("IOBase");

    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw nb::python_error();

    ModuleState& st = state();
    auto type_ref = [](nb::object value) {
        if (!value.is_none() && !PyType_Check(value.ptr())) {
            PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "type",
                         Py_TYPE(value.ptr())->tp_name);
            throw nb::python_error();
        }
        return value;
    };
    st.py_type_bool = type_ref(nb::borrow(reinterpret_cast<PyObject*>(&PyBool_Type)));
    st.py_type_date = type_ref(m.attr("datetime").attr("date"));
    st.py_type_datetime = type_ref(m.attr("datetime").attr("datetime"));
    st.py_type_timedelta = type_ref(m.attr("datetime").attr("timedelta"));
    st.py_type_decimal = type_ref(m.attr("decimal").attr("Decimal"));
    st.py_type_io_base = type_ref(nb::module_::import_("_io").attr("_IOBase"));
}

// The line of the import step running now, named in the traceback of a failed import.
int g_import_line = 0;
#define IMPORT_STEP(statement)    \
    do {                          \
        g_import_line = __LINE__; \
        statement;                \
    } while (0)

void import_module(nb::module_& m) {
    IMPORT_STEP(m.attr("__builtins__") = nb::module_::import_("builtins"));
    IMPORT_STEP(check_interpreter_version());
    IMPORT_STEP(create_state(m));
    IMPORT_STEP(ready_classes(m));
    IMPORT_STEP(check_interpreter_classes());
    IMPORT_STEP(bind_interpreter(m));

    IMPORT_STEP(setup_db_types(m));
    IMPORT_STEP(setup_defaults(m));
    IMPORT_STEP(setup_init_driver(m));
    IMPORT_STEP(m.attr("configparser") = nb::module_::import_("configparser"));
    IMPORT_STEP(setup_var_datatypes(m));
    IMPORT_STEP(setup_statement_sets_and_limits(m));
    IMPORT_STEP(setup_db_type_mapping(m));
    IMPORT_STEP(setup_message_catalogue(m));
    IMPORT_STEP(setup_protocol_header(m));
    IMPORT_STEP(setup_login_constants(m));
    IMPORT_STEP(setup_token_table(m));
    IMPORT_STEP(setup_codec_table(m));
    IMPORT_STEP(setup_trace(m));
    IMPORT_STEP(setup_sql_exception(m));
    IMPORT_STEP(state().sys_byte_order =
                    nb::cast<std::string>(m.attr("sys").attr("byteorder")) == "big" ? 2 : 1);
    IMPORT_STEP(setup_converter_dict(m));
    IMPORT_STEP(setup_pickling(m));
    IMPORT_STEP(watch_process());
    IMPORT_STEP(m.attr("__test__") = nb::dict());
#ifdef NIVRADB_TESTING
    // The test-only module, when this build has one: the same core, seen from the tests.
    IMPORT_STEP(nivradb::testing::add_testing_module());
#endif
}

// Adds a frame "init nivradb.driver" at the import step's line of driver.cpp to the
// traceback of the exception being raised, so that a failed import names the step it
// stopped at. Made with the interpreter's public frame calls, the exception set aside
// meanwhile (making the code object may run Python code: the file system's codec).
void add_import_step_frame() {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* raised = PyErr_GetRaisedException();
#else
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
#endif
    PyCodeObject* code = PyCode_NewEmpty("driver.cpp", "init nivradb.driver", g_import_line);
    PyObject* globals = code ? PyDict_New() : nullptr;
    PyFrameObject* frame =
        globals ? PyFrame_New(PyThreadState_Get(), code, globals, nullptr) : nullptr;
    Py_XDECREF(globals);
    Py_XDECREF(code);
    // The import's own error matters more than one met while naming its step.
    PyErr_Clear();
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(raised);
#else
    PyErr_Restore(type, value, traceback);
#endif
    if (!frame) return;
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

}  // namespace

NB_MODULE(driver, m) {
    try {
        import_module(m);
    } catch (nb::python_error& e) {
        // Name the failing import step in the traceback the importer sees.
        e.restore();
        add_import_step_frame();
        throw nb::python_error();
    }
}
