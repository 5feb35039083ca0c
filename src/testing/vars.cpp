// Test access to the fetch side of cursors and to variables: column metadata from a
// described column, the internal fields and operations of CyVar, and a FetchState driven
// from describe tokens and row images written by the tests.
#include <nanobind/stl/function.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "impl/connection/connection.hpp"
#include "impl/sqli/describe.hpp"
#include "impl/var/column_metadata.hpp"
#include "impl/var/column_value.hpp"
#include "impl/var/fetch_state.hpp"
#include "impl/var/value_check.hpp"
#include "impl/var/var.hpp"
#include "testing/bindings.hpp"

namespace nivradb::testing {

namespace {

// Lets Python tests run variables and the fetch buffer with callables in place of the surrounding
// driver. A describe token sets up the FetchState inside a FetchHarness, row images are stored
// into it, and rows are then taken out singly or in groups, with a callable acting as the refill.
// Other callables play the resolver of column values and the value check, so a test sees their
// arguments and picks their results. The functions here that need an owner's value check get it
// from value_check_for_tests, which is how a ValueCheckStub passed as the connection takes effect.
const char* kind_name(ColumnValueKind kind) {
    switch (kind) {
        case ColumnValueKind::plain:
            return "plain";
        case ColumnValueKind::lob:
            return "lob";
        case ColumnValueKind::long_lob:
            return "long";
        case ColumnValueKind::byte:
            return "byte";
        case ColumnValueKind::text:
            return "text";
        case ColumnValueKind::cursor:
            return "cursor";
    }
    // Reached only by a value outside the listed kinds. Having no default label lets the compiler
    // warn when a new kind gets no case.
    return "?";
}

// A resolver that asks a Python callable: (kind, column type, reference, variable) -> value.
class PythonResolver final : public ColumnValueResolver {
public:
    explicit PythonResolver(nb::handle fn) : fn_(fn) {}
    nb::object resolve(ColumnValueKind kind, nb::handle column_type, nb::object reference,
                       CyVar& var) override {
        // nb::find returns the Python object that already wraps this variable, so the callable
        // receives the very object the test may hold and not a copy.
        return fn_(kind_name(kind), column_type, reference, nb::find(&var));
    }

private:
    // A borrowed handle. It is enough because the resolver is a local of one store call, whose
    // argument keeps the callable alive; a resolver that outlived the call would need an owning
    // nb::object.
    nb::handle fn_;
};

// An owner of variables whose value check is a Python callable (dbtype, value) returning
// the value to store, or raising; returning the object `refuse` refuses through the flag.
// It promises nothing about kept values, so every store calls it.
class ValueCheckStub final : public ValueCheck {
public:
    // Both objects are held as owned references, because the stub lives on after the constructor's
    // arguments are gone.
    ValueCheckStub(nb::object fn, nb::object refuse)
        : ValueCheck(/*stores_kept_values=*/false),
          fn_(std::move(fn)),
          refuse_(std::move(refuse)) {}

    nb::object check_value(nb::handle dbtype, nb::handle value, bool* was_set) override {
        nb::object result = fn_(dbtype, value);
        // Identity decides, not equality: a result that equals the refuse object but is a
        // different object is stored as a normal value.
        if (result.is(refuse_)) {
            // Without a flag the caller could not learn of the refusal, so it becomes a
            // ValueError. With one, the flag is cleared and the None returned below is no value to
            // store.
            if (!was_set) throw nb::value_error("value refused");
            *was_set = false;
            return nb::none();
        }
        // The flag is not touched on success, so a caller has to set it to true beforehand, as
        // var_check_and_set does.
        return result;
    }

private:
    nb::object fn_;
    nb::object refuse_;
};

// Keeps the row counter beside the fetch state, because the state's fetch calls take the counter
// from outside. It starts at zero and lives as long as the harness.
struct FetchHarness {
    FetchState state;
    std::uint64_t rowcount = 0;

    // None gives an empty std::function, which tests as false. Otherwise the callable runs without
    // arguments and its result is dropped, so it has to act on the harness itself, for example
    // through store_rows and has_more_rows. The lambda captures a borrowed handle and is valid
    // only during the fetch call that received the callable.
    std::function<void()> refill_of(nb::handle fn) {
        if (fn.is_none()) return {};
        return [fn]() { fn(); };
    }
};

}  // namespace

// Casting None to a pointer succeeds with a null result, hence the second test; None and owners of
// other types go on to value_check_of. For a stub, the returned pointer belongs to the Python
// object, so the owner must stay alive while the pointer is in use.
ValueCheck* value_check_for_tests(nb::handle owner) {
    ValueCheckStub* stub = nullptr;
    if (nb::try_cast<ValueCheckStub*>(owner, stub) && stub) return stub;
    return value_check_of(owner);
}

void bind_vars(nb::module_& m) {
    // Registered as a Python class so that a test can pass an instance as conn to new_var,
    // create_var or handle_describe.
    nb::class_<ValueCheckStub>(m, "ValueCheckStub")
        .def(nb::init<nb::object, nb::object>(), nb::arg("check"), nb::arg("refuse"));

    m.def("column_metadata", [](nb::handle name, const OutputField& field) {
        return make_column_metadata(name, field);
    });

    // new_var returns the variable together with a second part, which is dropped here. conn may be
    // left out and is then None.
    m.def(
        "new_var", [](nb::handle conn) { return new_var(conn, value_check_for_tests(conn)).first; },
        nb::arg("conn").none() = nb::none());
    // Builds a new dict on each call, so replacing an entry in it does not change the variable.
    m.def("var_internals", [](const CyVar& v) {
        nb::dict d;
        d["_values"] = v.values;
        d["_conv_func"] = v.conv_func;
        d["_column_metadata"] = v.column_metadata;
        d["_conn_impl"] = v.conn_impl();
        return d;
    });
    m.def("var_finalize_init", [](CyVar& v) { v.finalize_init(); });
    m.def("var_on_reset_bind", [](CyVar& v, std::uint32_t n) { v.on_reset_bind(n); });
    m.def("var_type_from_type", [](CyVar& v, nb::handle typ) { v.set_type_info_from_type(typ); });
    m.def(
        "var_type_from_value",
        [](CyVar& v, nb::handle value) { v.set_type_info_from_value(value); }, nb::arg("var"),
        nb::arg("value").none());
    m.def("var_get_scalar",
          [](const CyVar& v, std::uint32_t pos) { return v.get_scalar_value(pos); });
    // The checked store with the caller's flag: returns what the flag says afterwards.
    m.def(
        "var_check_and_set",
        [](CyVar& v, std::uint32_t pos, nb::handle value) {
            // Has to start as true, since ValueCheckStub only ever clears it. Passing its address
            // also selects the quiet form of refusal: the test gets False back where a null flag
            // would give a ValueError.
            bool was_set = true;
            v.check_and_set_value(pos, value, &was_set);
            return was_set;
        },
        nb::arg("var"), nb::arg("pos"), nb::arg("value").none());
    m.def(
        "create_var",
        [](nb::handle conn, nb::handle typ, nb::handle num_elements, nb::handle inconverter,
           nb::handle outconverter, nb::handle convert_nulls) {
            // conn serves twice, as the connection and as the source of the value check. The other
            // arguments arrive as plain handles, so None or a wrong type reaches create_var itself
            // and is not turned away by nanobind's conversion.
            return create_var(conn, value_check_for_tests(conn), typ, num_elements, inconverter,
                              outconverter, convert_nulls);
        },
        nb::arg("conn").none(), nb::arg("typ").none(), nb::arg("num_elements").none() = 1,
        nb::arg("inconverter").none() = nb::none(), nb::arg("outconverter").none() = nb::none(),
        nb::arg("convert_nulls").none() = false);
    m.def(
        "column_value_kind",
        [](nb::handle column_type) { return kind_name(column_value_kind(column_type)); },
        nb::arg("column_type").none());
    m.def(
        "output_type_handler",
        [](nb::handle cursor_handler, nb::handle conn_handler) {
            // Filled in by the call below through a reference. It says something only when a
            // handler was found, so the result is (None, None) without one and (handler, True) or
            // (handler, False) with one.
            bool metadata_form = false;
            nb::object handler =
                get_output_type_handler(cursor_handler, conn_handler, metadata_form);
            nb::object form = nb::none();
            if (!handler.is_none()) form = nb::bool_(metadata_form);
            return nb::make_tuple(handler, form);
        },
        nb::arg("cursor_handler").none(), nb::arg("conn_handler").none());

    // Python sees the harness under the name FetchState. Most properties read a field of the state
    // as it stands; has_more_rows can also be set, so that a test or its refill callable can say
    // whether further rows are to come.
    nb::class_<FetchHarness>(m, "FetchState")
        .def(nb::init<>())
        .def(
            "handle_describe",
            [](FetchHarness& h, nb::handle describe, nb::handle cursor, nb::handle conn,
               nb::handle cursor_handler, nb::handle conn_handler, std::uint32_t arraysize,
               bool is_query, const std::string& encoding) {
                // The values are matched by position, so their order must follow DescribeContext.
                // The last one is the check belonging to the same conn that is passed second.
                DescribeContext context{cursor,
                                        conn,
                                        nb::borrow(cursor_handler),
                                        nb::borrow(conn_handler),
                                        arraysize,
                                        is_query,
                                        encoding,
                                        value_check_for_tests(conn)};
                h.state.handle_describe(describe, context);
            },
            nb::arg("describe"), nb::arg("cursor").none() = nb::none(),
            nb::arg("conn").none() = nb::none(), nb::arg("cursor_handler").none() = nb::none(),
            nb::arg("conn_handler").none() = nb::none(), nb::arg("arraysize") = 1,
            nb::arg("is_query") = true, nb::arg("encoding") = "utf-8")
        .def("set_fetch_array_size",
             [](FetchHarness& h, std::uint32_t n) { h.state.set_fetch_array_size(n); })
        .def("empty_buffer", [](FetchHarness& h) { h.state.empty_buffer(); })
        // Stores the rows of one fetch reply, as the fetch request's row handling does.
        .def(
            "store_rows",
            [](FetchHarness& h, nb::list images, const std::string& encoding, nb::handle resolver) {
                // Filled only when a resolver is given; without one, store_row receives a null
                // pointer. Being declared outside the loop, it stays valid for all images of the
                // call.
                std::optional<PythonResolver> python;
                if (!resolver.is_none()) python.emplace(resolver);
                // Numbering restarts with each call: three images go to rows 0, 1 and 2, and the
                // next call begins at row 0 again. One call therefore stands for one complete
                // reply.
                std::uint32_t row_index = 0;
                for (nb::handle image : images) {
                    // The entries must already be bytes objects, since nb::borrow neither converts
                    // nor checks them.
                    h.state.store_row(bytes_view(nb::borrow<nb::bytes>(image)), row_index, encoding,
                                      python ? &*python : nullptr);
                    ++row_index;
                }
            },
            nb::arg("images"), nb::arg("encoding") = "utf-8",
            nb::arg("resolver").none() = nb::none())
        .def(
            "store_returning",
            [](FetchHarness& h, nb::bytes image, std::uint32_t row_index, nb::list out_vars,
               const std::string& encoding, nb::handle resolver) {
                std::optional<PythonResolver> python;
                if (!resolver.is_none()) python.emplace(resolver);
                // Copies the list into a vector of owned references, the form store_returning_row
                // takes. The variables themselves are shared with the test's list. Unlike
                // store_rows, this stores a single image, at the row index the caller gives.
                std::vector<nb::object> vars;
                for (nb::handle v : out_vars) vars.push_back(nb::borrow(v));
                h.state.store_returning_row(bytes_view(image), row_index, encoding, vars,
                                            python ? &*python : nullptr);
            },
            nb::arg("image"), nb::arg("row_index"), nb::arg("out_vars"),
            nb::arg("encoding") = "utf-8", nb::arg("resolver").none() = nb::none())
        .def(
            "fetch_one",
            [](FetchHarness& h, nb::handle rowfactory, nb::handle refill) {
                // The counter comes from the harness, so fetch_one and fetch_rows work on the same
                // one, and the refill wrapper is made anew for each call.
                return h.state.fetch_one(rowfactory, h.rowcount, h.refill_of(refill));
            },
            nb::arg("rowfactory").none() = nb::none(), nb::arg("refill").none() = nb::none())
        .def(
            "fetch_rows",
            [](FetchHarness& h, std::uint64_t max_rows, nb::handle rowfactory, nb::handle refill) {
                return h.state.fetch_rows(max_rows, rowfactory, h.rowcount, h.refill_of(refill));
            },
            nb::arg("max_rows"), nb::arg("rowfactory") = nb::none(), nb::arg("refill") = nb::none())
        .def("get_fetch_vars", [](FetchHarness& h) { return h.state.get_fetch_vars(); })
        .def_prop_ro("column_count", [](FetchHarness& h) { return h.state.column_count; })
        .def_prop_ro("output_fields", [](FetchHarness& h) { return h.state.output_fields; })
        .def_prop_ro("column_metadata_impls",
                     [](FetchHarness& h) { return h.state.column_metadata_impls; })
        .def_prop_ro("fetch_vars", [](FetchHarness& h) { return h.state.fetch_vars; })
        // The variables' values as the package's fetchvars shows them.
        .def_prop_ro("fetch_var_impls",
                     [](FetchHarness& h) {
                         // Reading this property is more than a plain read: this call runs on the
                         // state first, so a test that also wants the untouched state should read
                         // the other properties before this one.
                         h.state.keep_rows_in_vars();
                         return h.state.fetch_var_impls;
                     })
        .def_prop_ro("fetch_array_size", [](FetchHarness& h) { return h.state.fetch_array_size; })
        .def_prop_ro("rows_in_buffer", [](FetchHarness& h) { return h.state.rows_in_buffer; })
        .def_prop_ro("buffer_pos", [](FetchHarness& h) { return h.state.buffer_pos; })
        .def_prop_ro("last_row_index", [](FetchHarness& h) { return h.state.last_row_index; })
        .def_prop_rw(
            "has_more_rows", [](FetchHarness& h) { return h.state.has_more_rows; },
            [](FetchHarness& h, bool v) { h.state.has_more_rows = v; })
        .def_ro("rowcount", &FetchHarness::rowcount);
}

}  // namespace nivradb::testing
