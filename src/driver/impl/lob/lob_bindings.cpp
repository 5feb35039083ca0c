// CyLob in the module namespace, and the connection's factories of large-object handles.
#include "impl/bindings.hpp"
#include "impl/connection/connection.hpp"
#include "impl/lob/lob.hpp"
#include "impl/module/attributes.hpp"
#include "impl/module/pickling.hpp"
#include "impl/sqltype/db_type.hpp"

namespace nivradb {

namespace {

// A DbType or None, else TypeError naming the argument.
void check_dbtype_argument(nb::handle dbtype) {
    // None passes because a handle may exist without a database type; such a handle is refused
    // later, when read needs the type.
    if (dbtype.is_none() || nb::isinstance<DbType>(dbtype)) return;
    // PyErr_Format only sets Python's pending error; the throw below picks it up and carries it
    // through the C++ frames. Each %.200s cuts its text at 200 bytes.
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", "dbtype",
                 "nivradb.driver.DbType", Py_TYPE(dbtype.ptr())->tp_name);
    throw nb::python_error();
}

// M is deduced per call, so one list can mix object, bool and integer fields.
template <typename M>
PickleField lob_member(const char* name, M CyLob::* member) {
    return pickle_member<CyLob>(name, member);
}

}  // namespace

void bind_lob_class(nb::module_& m) {
    // The slots let Python's cycle collector reach conn_impl through CyLob::traverse, since the
    // connection may lead back to the handle; without them such a cycle would never be freed.
    nb::class_<CyLob> cls(m, "CyLob", nb::type_slots(gc_type_slots<CyLob>));
    cls.def(nb::init<>());
    // The operations in the order the class publishes them.
    cls.def("close", &CyLob::close);
    cls.def("free_lob", &CyLob::free_lob);
    // The unused CyLob& makes this an instance method; the answer is a constant, so it also works
    // after free_lob.
    cls.def("get_chunk_size", [](CyLob&) { return kLobChunkSize; });
    cls.def("get_is_open", &CyLob::get_is_open);
    cls.def("get_max_amount", [](CyLob&) { return kLobMaxAmount; });
    cls.def("get_size", &CyLob::get_size);
    cls.def("open", &CyLob::open);
    // Without none(), nanobind would reject a None argument itself; with it, None reaches read and
    // meets that method's own conversion.
    cls.def("read", &CyLob::read, nb::arg("offset").none(), nb::arg("amount").none());
    cls.def("trim", &CyLob::trim, nb::arg("new_size").none());
    cls.def("write", &CyLob::write, nb::arg("value").none(), nb::arg("offset").none());
    cls.def("create_temp", &CyLob::create_temp);
    define_readonly_attribute(cls, "dbtype", [](CyLob& lob) { return lob.dbtype; });
    define_readonly_attribute(cls, "client_locale", [](CyLob& lob) { return lob.client_locale; });

    // All nine data fields of CyLob are listed; a field added to the class needs its entry here
    // too, or the pickled state lacks it.
    register_state_pickling<CyLob>(cls, {
                                            lob_member("_chunk_size", &CyLob::chunk_size),
                                            lob_member("_conn_impl", &CyLob::conn_impl),
                                            lob_member("_has_metadata", &CyLob::has_metadata),
                                            lob_member("_is_opened", &CyLob::is_opened),
                                            lob_member("_lo_fd", &CyLob::lo_fd),
                                            lob_member("_locator", &CyLob::locator),
                                            lob_member("_size", &CyLob::size),
                                            lob_member("client_locale", &CyLob::client_locale),
                                            lob_member("dbtype", &CyLob::dbtype),
                                        });
}

void bind_connection_lob(nb::class_<CyConnection>& cls) {
    cls.def(
        "_create_lob_impl",
        [](nb::handle self, nb::handle dbtype, nb::handle locator) {
            // Called for its check of self alone, the result being dropped: create_lob_impl takes
            // the handle.
            as_connection(self);
            return create_lob_impl(self, dbtype, locator);
        },
        nb::arg("dbtype").none(), nb::arg("locator").none() = nb::none());
    cls.def(
        "create_temp_lob_impl",
        [](nb::handle self, nb::handle dbtype) {
            check_dbtype_argument(dbtype);
            CyConnection& conn = as_connection(self);
            nb::object lob = create_lob_impl(self, dbtype, nb::none());
            // create_lob_impl leaves client_locale None, and write needs it to encode text, so it
            // is set before the caller gets the handle.
            as_lob(lob).client_locale = conn.client_locale;
            // This contacts the server: one exchange looks the routine up, a second calls it. If
            // it throws, the new handle is released and the caller receives only the error.
            as_lob(lob).create_temp();
            return lob;
        },
        nb::arg("dbtype").none());
}

}  // namespace nivradb
