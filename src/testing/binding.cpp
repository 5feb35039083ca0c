// Drives the bind value check and the bind value typing, which Python cannot reach
// through nivradb.driver.
#include <nanobind/stl/string.h>

#include "impl/connection/check_value.hpp"
#include "impl/message/param_codec.hpp"
#include "impl/packet.hpp"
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

ParamField field_of(nb::handle input_field) {
    std::optional<ParamField> field = param_field_from(input_field);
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
    // one resolved codec: (bytes, [blob entry of each value]).
    m.def(
        "param_codec_write",
        [](nb::handle values, nb::handle dbtype, nb::handle input_field,
           const std::string& client_locale) {
            const ParamCodec codec(dbtype, field_of(input_field));
            const BindTypingContext ctx = typing_context(client_locale);
            SendBuffer buf;
            nb::list blobs;
            for (nb::handle value : values) {
                std::optional<BlobData> blob;
                codec.write(value, ctx, buf, blob);
                blobs.append(blob_entry(blob));
            }
            return nb::make_tuple(buf.get_data(), blobs);
        },
        nb::arg("values"), nb::arg("dbtype"), nb::arg("input_field"),
        nb::arg("client_locale") = "utf-8");
}

}  // namespace nivradb::testing
