// Module-level references of the driver that Python code cannot see.
//
// The state lives once per process, in the driver module, which creates it at import.
#pragma once

#include <optional>
#include <vector>

#include "impl/common.hpp"

namespace nivradb {

struct ModuleState {
    nb::handle module;  // the nivradb.driver module object (kept alive by sys.modules)

    // Interpreter types kept for value typing and bind checks.
    nb::object py_type_bool, py_type_date, py_type_datetime, py_type_timedelta, py_type_decimal;
    // The C base of the io module's streams (_io._IOBase): a type test for stream values.
    nb::object py_type_io_base;
    // Classes of the package's Python layer, set by init_driver; None until then.
    nb::object py_type_cursor, py_type_fetchinfo, py_type_interval_ym, py_type_lob,
        py_type_asynclob, py_type_var;

    // Database type lookups.
    nb::object db_type_by_num, db_type_by_nivra_name, db_type_by_nivra_type_num;
    nb::object c_defaults;

    // Statement-type sets deciding implicit BEGIN and COMMIT.
    nb::object autocommit_stmts, autobegin_stmts, not_autocommit_autobegin_stmts;

    // The client's feature bytes and the last negotiated copy.
    nb::object protocol_header, final_protocol_header;

    nb::object sqli_message_type_mapping;
    nb::object converter_dict;
    // The pickle-restoring functions, a list in the order they are bound; the reductions of
    // the state-pickled classes name them.
    nb::object pickling_restorers;
    // The deleter shared by the attributes that refuse deletion (module/attributes.hpp).
    nb::object refuse_delete_function;

    // Threads closing a connection from a destructor right now: their trace is silent.
    std::vector<unsigned long> destructor_close_threads;
    int sys_byte_order = 0;
};

// The driver's state; create_state makes it during the driver's import.
ModuleState& state();
void create_state(nb::handle module);

}  // namespace nivradb
