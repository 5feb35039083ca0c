// CyCursor in the module namespace: construction, Python attributes and methods, and the
// connection's cursor factory.
#include "impl/bindings.hpp"
#include "impl/connection/connection.hpp"
#include "impl/cursor/cursor.hpp"
#include "impl/cursor/cursor_use.hpp"
#include "impl/cursor/row_iterator.hpp"
#include "impl/module/attributes.hpp"
#include "impl/module/defaults.hpp"
#include "impl/module_state.hpp"
#include "impl/utils.hpp"
#include "impl/var/var.hpp"

namespace nivradb {

namespace {

using Cls = nb::class_<CyCursor>;

void object_attribute(Cls& cls, const char* name, nb::object CyCursor::* field) {
    define_attribute(
        cls, name, [field](CyCursor& c) { return c.*field; },
        [field](CyCursor& c, nb::handle v) { c.*field = nb::borrow(v); },
        [field](CyCursor& c) { c.*field = nb::none(); });
}

void count_attribute(Cls& cls, const char* name, std::uint32_t CyCursor::* field) {
    define_attribute(
        cls, name, [field](CyCursor& c) { return c.*field; },
        [field](CyCursor& c, nb::handle v) { c.*field = to_uint32(v); });
}

// CyConnection.create_cursor_impl(scrollable): a new cursor of the connection with the
// driver-wide arraysize and prefetchrows.
nb::object create_cursor_impl(nb::handle conn, nb::handle scrollable) {
    nb::object cursor = nb::type<CyCursor>()(conn);
    CyCursor& c = as_cursor(cursor);
    c.scrollable = truth_of(scrollable);
    const CyDefaults& defaults = driver_defaults();
    c.arraysize = defaults.arraysize;
    c.prefetchrows = defaults.prefetchrows;
    return cursor;
}

}  // namespace

ReplyCursor* reply_cursor_of(nb::handle obj) {
    CyCursor* cursor = nullptr;
    if (!nb::try_cast<CyCursor*>(obj, cursor)) return nullptr;
    return cursor;
}

void bind_cursor_class(nb::module_& m) {
    Cls cls(m, "CyCursor", nb::type_slots(gc_type_slots<CyCursor>));
    cls.def(
        "__init__",
        [](CyCursor* self, nb::handle conn) {
            new (self) CyCursor();
            self->init(conn);
        },
        nb::arg("conn_impl").none());

    define_readonly_attribute(cls, "name", [](CyCursor& c) { return c.name(); });
    count_attribute(cls, "arraysize", &CyCursor::arraysize);
    count_attribute(cls, "prefetchrows", &CyCursor::prefetchrows);
    object_attribute(cls, "inputtypehandler", &CyCursor::inputtypehandler);
    object_attribute(cls, "outputtypehandler", &CyCursor::outputtypehandler);
    object_attribute(cls, "rowfactory", &CyCursor::rowfactory);
    define_readonly_attribute(cls, "statement", [](CyCursor& c) { return c.statement; });
    define_readonly_attribute(cls, "bind_vars", [](CyCursor& c) { return c.bind_vars; });
    define_readonly_attribute(cls, "fetch_vars", [](CyCursor& c) { return c.fetch.fetch_vars; });
    define_readonly_attribute(cls, "column_metadata_impls",
                              [](CyCursor& c) { return c.fetch.column_metadata_impls; });
    define_readonly_attribute(cls, "rowcount", [](CyCursor& c) { return c.rowcount; });
    define_readonly_attribute(cls, "executed", [](CyCursor& c) { return c.executed; });
    define_readonly_attribute(cls, "scrollable", [](CyCursor& c) { return c.scrollable; });

    define_readonly_attribute(cls, "has_result", [](CyCursor& c) { return c.has_result(); });
    define_readonly_attribute(cls, "all_rows_fetched",
                              [](CyCursor& c) { return c.all_rows_fetched(); });

    // The operations, in the order of the cursor's interface; the package's own follow.
    // Each operation that runs work on the cursor takes its turn (CursorUse) here, at its
    // entry, for the whole of its call; the reading operations (is_query, get_lastrowid,
    // the variables) and create_var take none.
    cls.def(
        "execute",
        [](CyCursor& c, nb::handle cursor) {
            CursorUse use(c);
            c.execute(cursor);
        },
        nb::arg("cursor").none());
    cls.def(
        "executemany",
        [](CyCursor& c, nb::handle cursor, nb::handle num_execs) {
            CursorUse use(c);
            c.executemany(cursor, num_execs);
        },
        nb::arg("cursor").none(), nb::arg("num_execs").none());
    cls.def("get_lastrowid", &CyCursor::get_lastrowid);
    cls.def("is_query", &CyCursor::is_query);
    cls.def(
        "prepare_for_execute",
        [](CyCursor& c, nb::handle cursor, nb::handle statement, nb::handle parameters) {
            CursorUse use(c);
            c.prepare_for_execute(cursor, statement, parameters);
        },
        nb::arg("cursor").none(), nb::arg("statement").none(), nb::arg("parameters").none());
    cls.def(
        "prepare_for_executemany",
        [](CyCursor& c, nb::handle cursor, nb::handle statement, nb::handle parameters) {
            CursorUse use(c);
            return c.prepare_for_executemany(cursor, statement, parameters);
        },
        nb::arg("cursor").none(), nb::arg("statement").none(), nb::arg("parameters").none());
    cls.def(
        "close",
        [](CyCursor& c, nb::handle in_del) {
            // A destructor runs wherever the collector does, inside an operation of the
            // connection too: its close never raises, and never nests in an exchange.
            if (truth_of(in_del)) {
                c.close_from_destructor();
                return;
            }
            CursorUse use(c);
            c.close();
        },
        nb::arg("in_del").none() = false);
    cls.def(
        "create_var",
        [](CyCursor& c, nb::handle, nb::handle typ, nb::handle num_elements, nb::handle inconverter,
           nb::handle outconverter, nb::handle convert_nulls) {
            return create_var(c.conn_impl, c.value_check(), typ, num_elements, inconverter,
                              outconverter, convert_nulls);
        },
        nb::arg("conn").none(), nb::arg("typ").none(), nb::arg("num_elements").none() = 1,
        nb::arg("inconverter").none() = nb::none(), nb::arg("outconverter").none() = nb::none(),
        nb::arg("convert_nulls").none() = false);
    cls.def(
        "fetch_next_row",
        [](CyCursor& c, nb::handle cursor) {
            CursorUse use(c);
            return c.fetch_next_row(cursor);
        },
        nb::arg("cursor").none());
    cls.def("get_bind_vars", &CyCursor::get_bind_vars);
    cls.def("get_fetch_vars", [](CyCursor& c) { return c.fetch.get_fetch_vars(); });
    cls.def(
        "setinputsizes",
        [](CyCursor& c, nb::handle conn, nb::handle args) {
            CursorUse use(c);
            return c.setinputsizes(conn, args);
        },
        nb::arg("conn").none(), nb::arg("args").none());
    cls.def(
        "scroll",
        [](CyCursor& c, nb::handle offset, nb::handle mode) {
            const std::int32_t value = to_int32(integer_conversion(offset));
            if (!mode.is_none() && !PyUnicode_CheckExact(mode.ptr())) {
                PyErr_Format(PyExc_TypeError,
                             "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                             "mode", "str", Py_TYPE(mode.ptr())->tp_name);
                throw nb::python_error();
            }
            CursorUse use(c);
            c.scroll(value, mode);
        },
        nb::arg("offset").none(), nb::arg("mode").none());

    // The package's DB-API calls, each one operation under one turn: another thread's
    // operation is refused until it has ended, never let in between its steps.
    cls.def(
        "execute_statement",
        [](CyCursor& c, nb::handle cursor, nb::handle statement, nb::handle parameters) {
            CursorUse use(c);
            c.execute_statement(cursor, statement, parameters);
        },
        nb::arg("cursor").none(), nb::arg("statement").none(),
        nb::arg("parameters").none() = nb::none());
    cls.def(
        "executemany_statement",
        [](CyCursor& c, nb::handle cursor, nb::handle statement, nb::handle parameters) {
            CursorUse use(c);
            c.executemany_statement(cursor, statement, parameters);
        },
        nb::arg("cursor").none(), nb::arg("statement").none(), nb::arg("parameters").none());
    // Many rows in one call: the package's fetchmany and fetchall.
    cls.def(
        "fetch_rows",
        [](CyCursor& c, nb::handle cursor, std::uint64_t max_rows) {
            CursorUse use(c);
            return c.fetch_rows(cursor, max_rows);
        },
        nb::arg("cursor").none(), nb::arg("max_rows"));
    // A DB-API call that fails in the package, before the core is called (the caller's
    // iterable of rows raised), leaves the cursor as one failing in the core does: nothing
    // executed, no row id, no result. An operation of the cursor under way (the call then
    // comes from code it runs) keeps the cursor as it is.
    cls.def("end_failed_call", [](CyCursor& c) {
        if (c.in_use) return;
        c.executed = false;
        c.last_rowid = 0;
        c.withdraw_result();
    });
    bind_row_source(cls);

    nb::handle conn_cls = nb::type<CyConnection>();
    nb::setattr(
        conn_cls, "create_cursor_impl",
        nb::cpp_function(&create_cursor_impl, nb::scope(conn_cls), nb::name("create_cursor_impl"),
                         nb::is_method(), nb::arg("scrollable").none() = false));
}

}  // namespace nivradb
