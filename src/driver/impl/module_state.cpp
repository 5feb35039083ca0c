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

}  // namespace

ModuleState& state() {
    if (!g_state) throw std::runtime_error("nivradb.driver is not initialised");
    return *g_state;
}

void create_state(nb::handle module) {
    if (!g_state) g_state = ::new (static_cast<void*>(g_storage)) ModuleState();
    g_state->module = module;
    for (nb::object* ref : {&g_state->py_type_bool,
                            &g_state->py_type_date,
                            &g_state->py_type_datetime,
                            &g_state->py_type_timedelta,
                            &g_state->py_type_decimal,
                            &g_state->py_type_cursor,
                            &g_state->py_type_fetchinfo,
                            &g_state->py_type_interval_ym,
                            &g_state->py_type_lob,
                            &g_state->py_type_asynclob,
                            &g_state->py_type_var,
                            &g_state->db_type_by_num,
                            &g_state->db_type_by_nivra_name,
                            &g_state->db_type_by_nivra_type_num,
                            &g_state->c_defaults,
                            &g_state->autocommit_stmts,
                            &g_state->autobegin_stmts,
                            &g_state->not_autocommit_autobegin_stmts,
                            &g_state->protocol_header,
                            &g_state->final_protocol_header,
                            &g_state->sqli_message_type_mapping,
                            &g_state->converter_dict}) {
        *ref = nb::none();
    }
    nb::capsule cap(static_cast<void*>(g_state), kCapsuleName);
    PyObject* interp_dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!interp_dict || PyDict_SetItemString(interp_dict, kStateKey, cap.ptr()) != 0)
        throw nb::python_error();
}

void attach_state() {
    PyObject* interp_dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    PyObject* cap = interp_dict ? PyDict_GetItemString(interp_dict, kStateKey) : nullptr;
    if (!cap) throw std::runtime_error("import nivradb.driver before the test module");
    void* ptr = PyCapsule_GetPointer(cap, kCapsuleName);
    if (!ptr) throw nb::python_error();
    g_state = static_cast<ModuleState*>(ptr);
}

}  // namespace nivradb
