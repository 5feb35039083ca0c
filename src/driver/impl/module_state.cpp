#include "impl/module_state.hpp"

#include <new>

namespace nivradb {
namespace {

constexpr const char* kStateKey = "nivradb.driver.state";
constexpr const char* kCapsuleName = "nivradb.driver.state";

// The state is never destroyed: its references must not be released after the
// interpreter has finalised, so it sits in static storage without a destructor run.
alignas(ModuleState) unsigned char g_storage[sizeof(ModuleState)];
ModuleState* g_state = nullptr;

// Every reference to a Python object that the state holds.
void set_references_to_none(ModuleState& st) {
    for (nb::object* ref : {&st.py_type_bool,
                            &st.py_type_date,
                            &st.py_type_datetime,
                            &st.py_type_timedelta,
                            &st.py_type_decimal,
                            &st.py_type_io_base,
                            &st.py_type_cursor,
                            &st.py_type_fetchinfo,
                            &st.py_type_interval_ym,
                            &st.py_type_lob,
                            &st.py_type_asynclob,
                            &st.py_type_var,
                            &st.db_type_by_num,
                            &st.db_type_by_nivra_name,
                            &st.db_type_by_nivra_type_num,
                            &st.c_defaults,
                            &st.autocommit_stmts,
                            &st.autobegin_stmts,
                            &st.not_autocommit_autobegin_stmts,
                            &st.protocol_header,
                            &st.final_protocol_header,
                            &st.sqli_message_type_mapping,
                            &st.converter_dict,
                            &st.pickling_restorers,
                            &st.refuse_delete_function}) {
        *ref = nb::none();
    }
}

}  // namespace

ModuleState& state() {
    if (!g_state) throw std::runtime_error("nivradb.driver is not initialised");
    return *g_state;
}

void create_state(nb::handle module) {
    if (!g_state) g_state = ::new (static_cast<void*>(g_storage)) ModuleState();
    g_state->module = module;
    set_references_to_none(*g_state);
    // The interpreter's dictionary is cleared after every module, __main__ included, has
    // let its objects go, and before nanobind's exit-time report: its capsule is where the
    // state drops its references. A connection that a script leaves open is closed while
    // its module is torn down, with the state still whole.
    nb::capsule cap(static_cast<void*>(g_state), kCapsuleName, [](void* st) noexcept {
        set_references_to_none(*static_cast<ModuleState*>(st));
    });
    PyObject* interp_dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!interp_dict || PyDict_SetItemString(interp_dict, kStateKey, cap.ptr()) != 0)
        throw nb::python_error();
}

}  // namespace nivradb
