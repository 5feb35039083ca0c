// Drives the decimal, date-time and interval codecs, row decoding and the fetch converters,
// which Python cannot reach through nivradb.driver.
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include "impl/module_state.hpp"
#include "impl/sqltype/interval.hpp"
#include "impl/sqltype/rows.hpp"
#include "impl/sqltype/timestamp_tz.hpp"
#include "impl/var/conversions.hpp"
#include "testing/bindings.hpp"

namespace nivradb::testing {

void bind_codecs_temporal(nb::module_& m) {
    // Runs convert_py_to_packet; returns (packet, precision word).
    m.def("codec_to_packet", [](SQLType& codec) {
        codec.convert_py_to_packet();
        return nb::make_tuple(codec.packet, codec.precision);
    });
    // The fields that the date-time and interval codecs add to the base.
    m.def("decimal_fields", [](nb::handle codec) {
        nb::dict out;
        if (nb::isinstance<SQLDTIME>(codec))
            out["fraction_digits"] = nb::cast<const SQLDTIME&>(codec).fraction_digits;
        if (nb::isinstance<SQLINTERVAL>(codec))
            out["fraction_digits"] = nb::cast<const SQLINTERVAL&>(codec).fraction_digits;
        return out;
    });
    m.def("dec_complement", [](nb::bytes digits) {
        const ByteView v = bytes_view(digits);
        std::vector<std::uint8_t> in(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) in[i] = std::to_integer<std::uint8_t>(v[i]);
        const auto out = dec_complement(std::move(in));
        return nb::bytes(reinterpret_cast<const char*>(out.data()), out.size());
    });
    // Decodes a row image against (type code, extended id, encoded length) descriptions.
    m.def(
        "decode_row",
        [](nb::bytes image, const std::vector<std::tuple<int, int, int>>& columns,
           const std::string& encoding, bool decimal_as_binary_float) {
            std::vector<ColumnDesc> desc;
            for (const auto& [type, ext, length] : columns)
                desc.push_back({static_cast<std::uint16_t>(type), static_cast<std::uint32_t>(ext),
                                static_cast<std::uint32_t>(length), decimal_as_binary_float});
            return convert_sqtuple_to_pytuple(bytes_view(image), desc, encoding);
        },
        nb::arg("image"), nb::arg("columns"), nb::arg("encoding") = "utf-8",
        nb::arg("decimal_as_binary_float") = false);
    // Decodes many row images against one description resolved once, as a fetch does.
    m.def(
        "decode_rows",
        [](const std::vector<nb::bytes>& images,
           const std::vector<std::tuple<int, int, int>>& columns, const std::string& encoding) {
            std::vector<ColumnDesc> desc;
            for (const auto& [type, ext, length] : columns)
                desc.push_back({static_cast<std::uint16_t>(type), static_cast<std::uint32_t>(ext),
                                static_cast<std::uint32_t>(length), false});
            const RowDecoder decoder(desc);
            nb::list rows;
            for (const nb::bytes& image : images)
                rows.append(decoder.decode(bytes_view(image), encoding));
            return rows;
        },
        nb::arg("images"), nb::arg("columns"), nb::arg("encoding") = "utf-8");
    m.def("converter_dict", []() { return state().converter_dict; });
    // The converter that a fetch variable of `var_dbtype` gets for a column of `col_dbtype`;
    // `previous` stands in for the variable's converter before the call.
    m.def(
        "conversion_helper",
        [](nb::handle var_dbtype, nb::handle col_dbtype, nb::object previous) {
            nb::object conv = std::move(previous);
            conversion_helper(var_dbtype, conv, col_dbtype);
            return conv;
        },
        nb::arg("var_dbtype"), nb::arg("col_dbtype"), nb::arg("previous") = nb::none());
    m.def(
        "is_rb_file", [](nb::handle value) { return is_rb_file(value); }, nb::arg("value").none());
}

}  // namespace nivradb::testing
