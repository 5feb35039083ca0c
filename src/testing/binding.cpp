// Drives the bind value check and the bind value typing, which Python cannot reach
// through nivradb.driver.
#include <nanobind/stl/string.h>

#include "impl/connection/check_value.hpp"
#include "impl/message/param_codec.hpp"
#include "impl/sqli/describe.hpp"
#include "impl/var/bind_var.hpp"
#include "impl/var/var.hpp"
#include "impl/wire/packet.hpp"
#include "testing/bindings.hpp"

namespace nivradb::testing {

namespace {

ValueCheckContext check_context(const std::string& client_locale) {
    ValueCheckContext ctx;
    ctx.client_locale = client_locale;
    return ctx;
}

BindTypingContext typing_context(const std::string& client_locale) {
    BindTypingContext ctx;
    ctx.client_locale = client_locale;
    return ctx;
}

nb::object blob_entry(const std::optional<BlobData>& blob) {
    if (!blob) return nb::tuple();
    return nb::make_tuple(blob->value, blob->size);
}

BindPass bind_pass(nb::handle conn_impl, nb::handle cursor, nb::handle handler,
                   nb::handle param_count) {
    BindPass pass;
    pass.conn_impl = conn_impl;
    pass.value_check = value_check_for_tests(conn_impl);
    pass.cursor = cursor;
    pass.type_handler = nb::borrow(handler);
    if (!param_count.is_none()) pass.param_count = nb::cast<std::size_t>(param_count);
    return pass;
}

ParamField field_of(nb::handle input_field) {
    std::optional<ParamField> field = read_input_field(input_field);
    if (!field) throw nb::type_error("an InputField is required");
    return std::move(*field);
}

}  // namespace

void bind_binding(nb::module_& m) {
    // The value check without a was-set flag: the value to store, or the error.
    m.def(
        "check_value",
        [](nb::handle dbtype, nb::handle value, const std::string& client_locale) {
            return check_value(check_context(client_locale), dbtype, value);
        },
        nb::arg("dbtype"), nb::arg("value").none(), nb::arg("client_locale") = "utf-8");
    // The value check under a was-set flag: (value returned, flag afterwards).
    m.def(
        "check_value_flagged",
        [](nb::handle dbtype, nb::handle value, const std::string& client_locale) {
            bool was_set = true;
            nb::object result = check_value(check_context(client_locale), dbtype, value, &was_set);
            return nb::make_tuple(result, was_set);
        },
        nb::arg("dbtype"), nb::arg("value").none(), nb::arg("client_locale") = "utf-8");
    // The typing of one value as a request asks for it: (codec object, blob entry).
    m.def(
        "sqltype_from_value",
        [](nb::handle value, nb::handle dbtype, nb::handle input_field,
           const std::string& client_locale) {
            return get_sqltype_from_value(value, dbtype, input_field,
                                          typing_context(client_locale));
        },
        nb::arg("value").none(), nb::arg("dbtype"), nb::arg("input_field"),
        nb::arg("client_locale") = "utf-8");
    // The bind forms of a column of values written straight into one send buffer through
    // one resolved codec: (bytes, [blob entry of each value]); with `shown`, as while the
    // trace is on, also [codec object the trace shows of each value].
    m.def(
        "param_codec_write",
        [](nb::handle values, nb::handle dbtype, nb::handle input_field,
           const std::string& client_locale, bool shown) -> nb::object {
            const ParamCodec codec(dbtype, field_of(input_field));
            const BindTypingContext ctx = typing_context(client_locale);
            SendBuffer buf;
            nb::list blobs;
            nb::list objects;
            for (nb::handle value : values) {
                std::optional<BlobData> blob;
                nb::object object;
                codec.write(value, ctx, buf, blob, shown ? &object : nullptr);
                blobs.append(blob_entry(blob));
                if (shown) objects.append(object);
            }
            if (shown) return nb::make_tuple(buf.get_data(), blobs, objects);
            return nb::make_tuple(buf.get_data(), blobs);
        },
        nb::arg("values"), nb::arg("dbtype"), nb::arg("input_field"),
        nb::arg("client_locale") = "utf-8", nb::arg("shown") = false);

    // Positional binding into a list of bind variables (None before the first bind); each
    // returns the list afterwards.
    m.def(
        "bind_row",
        [](nb::object bind_vars, nb::handle row, nb::handle conn_impl, nb::handle cursor,
           nb::handle handler, nb::handle param_count) {
            bind_one(bind_vars, bind_pass(conn_impl, cursor, handler, param_count), row);
            return bind_vars;
        },
        nb::arg("bind_vars").none(), nb::arg("row").none(), nb::arg("conn_impl"),
        nb::arg("cursor").none() = nb::none(), nb::arg("handler").none() = nb::none(),
        nb::arg("param_count").none() = nb::none());
    m.def(
        "bind_rows",
        [](nb::object bind_vars, nb::handle rows, nb::handle conn_impl, nb::handle cursor,
           nb::handle handler, nb::handle param_count) {
            bind_many(bind_vars, bind_pass(conn_impl, cursor, handler, param_count), rows);
            return bind_vars;
        },
        nb::arg("bind_vars").none(), nb::arg("rows"), nb::arg("conn_impl"),
        nb::arg("cursor").none() = nb::none(), nb::arg("handler").none() = nb::none(),
        nb::arg("param_count").none() = nb::none());
    // setinputsizes: (the new bind variable list, input_sizes_set, the result).
    m.def(
        "set_input_sizes",
        [](nb::handle conn_impl, nb::handle args) {
            nb::object bind_vars = nb::none();
            bool input_sizes_set = false;
            nb::list result = setinputsizes(bind_vars, input_sizes_set, conn_impl,
                                            value_check_for_tests(conn_impl), args);
            return nb::make_tuple(bind_vars, input_sizes_set, result);
        },
        nb::arg("conn_impl"), nb::arg("args").none());
    m.def(
        "get_bind_vars", [](nb::handle bind_vars) { return get_bind_vars(bind_vars); },
        nb::arg("bind_vars").none());
    m.def("bind_var_fields", [](const BindVar& bv) {
        nb::dict d;
        d["var"] = bv.var;
        d["var_impl"] = bv.var_impl;
        d["name"] = bv.name;
        d["pos"] = bv.pos;
        d["has_value"] = bv.has_value;
        return d;
    });
    // The bind forms of rows 0 .. num_rows - 1 of the bind variables, row after row, as a
    // batch writes them: one codec resolved per parameter. Returns the bytes written.
    m.def(
        "encode_bound_rows",
        [](nb::handle bind_vars, nb::handle input_fields, std::uint32_t num_rows,
           const std::string& client_locale) {
            std::vector<ParamCodec> codecs;
            std::vector<CyVar*> vars;
            const Py_ssize_t n = PyList_Size(bind_vars.ptr());
            if (n < 0) throw nb::python_error();
            for (Py_ssize_t i = 0; i < n; ++i) {
                CyVar* var =
                    nb::cast<BindVar&>(nb::handle(PyList_GET_ITEM(bind_vars.ptr(), i))).var_ptr();
                if (!var) throw nb::value_error("a position has no variable");
                vars.push_back(var);
                codecs.emplace_back(var->dbtype, field_of(input_fields[i]));
            }
            const BindTypingContext ctx = typing_context(client_locale);
            SendBuffer buf;
            std::optional<BlobData> blob;
            for (std::uint32_t row = 0; row < num_rows; ++row)
                for (std::size_t i = 0; i < codecs.size(); ++i)
                    codecs[i].write(vars[i]->get_scalar_value(row), ctx, buf, blob);
            return buf.get_data().size();
        },
        nb::arg("bind_vars"), nb::arg("input_fields"), nb::arg("num_rows"),
        nb::arg("client_locale") = "utf-8");
    // The pieces of a blob value (data, size) of at most `piece_size` bytes each.
    m.def("blob_pieces", [](nb::handle value, std::int64_t size, std::size_t piece_size) {
        const BlobData blob{nb::borrow(value), size};
        BlobPieces pieces(blob, piece_size);
        nb::list out;
        while (std::optional<nb::bytes> piece = pieces.next()) out.append(*piece);
        return out;
    });
}

}  // namespace nivradb::testing
