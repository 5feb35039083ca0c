// Drives the value codecs and the database type lookups, which Python cannot reach
// through nivradb.driver.
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>

#include "impl/module_state.hpp"
#include "impl/sqli/describe.hpp"
#include "impl/sqltype/byte.hpp"
#include "impl/sqltype/character.hpp"
#include "impl/sqltype/db_type.hpp"
#include "impl/sqltype/decimal_object.hpp"
#include "impl/sqltype/sqltype.hpp"
#include "impl/sqltype/udt.hpp"
#include "impl/wire/packet.hpp"
#include "testing/bindings.hpp"

namespace nivradb::testing {

namespace {

// A receive buffer holding exactly `data`, with no transport: reading past it fails.
nb::object recv_buffer_with(nb::bytes data) {
    nb::object buf = nb::module_::import_("nivradb.driver").attr("RecvBuffer")();
    nb::cast<RecvBuffer&>(buf).write_bytes(bytes_view(data), false);
    return buf;
}

// Points a codec's buffer slot at a buffer for a scope, and clears it on every way out.
template <typename Buffer>
class Lent {
public:
    Lent(Buffer*& slot, Buffer* buf) : slot_(slot) { slot_ = buf; }
    ~Lent() { slot_ = nullptr; }
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;

private:
    Buffer*& slot_;
};

// Packs the codec into a fresh send buffer and returns what it holds; with
// `keep_partial` a failure is swallowed and the bytes written before it are returned.
nb::bytes pack_into_fresh_buffer(SQLType& codec, bool keep_partial) {
    SendBuffer buf;
    {
        const Lent lent(codec.write_buf, &buf);
        try {
            codec.pack();
        } catch (const std::exception&) {
            if (!keep_partial) throw;
        }
    }
    return buf.get_data();
}

}  // namespace

void bind_codecs(nb::module_& m) {
    // Writes the bind frame of a codec into a fresh send buffer and returns the bytes.
    m.def("codec_pack", [](SQLType& codec) { return pack_into_fresh_buffer(codec, false); });
    // Bytes a failing pack left in the send buffer.
    m.def("codec_pack_partial", [](SQLType& codec) { return pack_into_fresh_buffer(codec, true); });
    // Reads one value from `data`; returns (value, bytes consumed).
    m.def(
        "codec_unpack",
        [](SQLType& codec, nb::bytes data, std::int32_t length, const std::string& encoding) {
            nb::object holder = recv_buffer_with(data);
            RecvBuffer& buf = nb::cast<RecvBuffer&>(holder);
            codec.encoding = encoding;
            {
                const Lent lent(codec.read_buf, &buf);
                codec.unpack(length);
            }
            return nb::make_tuple(codec.data, buf.pos());
        },
        nb::arg("codec"), nb::arg("data"), nb::arg("length") = 0, nb::arg("encoding") = "utf-8");
    m.def(
        "codec_put_bytes",
        [](SQLType& codec, std::uint32_t length) {
            ParamField field;
            field.length = length;
            return codec.get_put_bytes(field);
        },
        nb::arg("codec"), nb::arg("length") = 0);
    m.def("codec_fields", [](const SQLType& codec) {
        return nb::make_tuple(codec.data_type, codec.indicator, codec.precision, codec.packet,
                              codec.data, codec.encoding);
    });
    m.def("codec_set_encoding",
          [](SQLType& codec, const std::string& encoding) { codec.encoding = encoding; });
    m.def("set_byte_size", [](SQLBYTE& codec, std::int64_t size) { codec.size = size; });
    m.def("set_udt_name",
          [](SQLSENDRECV& codec, const std::string& name) { codec.udt_name = name; });
    m.def("null_flag", [](nb::handle codec) -> std::int32_t {
        if (nb::isinstance<SQLLVARCHAR>(codec)) return nb::cast<SQLLVARCHAR&>(codec).null_flag;
        return nb::cast<SQLUDTFIXED&>(codec).null_flag;
    });
    // A NULL codec for a described parameter.
    m.def(
        "make_null",
        [](std::int32_t data_type, std::int32_t extended_id, const std::string& owner,
           const std::string& name) {
            return SQLNULL(ParamField{0, data_type, extended_id, owner, name});
        },
        nb::arg("data_type"), nb::arg("extended_id") = 0, nb::arg("owner_name") = "",
        nb::arg("extended_name") = "");
    m.def("null_data_type", [](const SQLNULL& codec) { return codec.data_type; });
    // What the codecs read of a parameter descriptor; None for an object that is no
    // InputField.
    m.def("param_field", [](nb::handle field) -> nb::object {
        std::optional<ParamField> desc = read_input_field(field);
        if (!desc) return nb::none();
        return nb::make_tuple(desc->length, desc->data_type, desc->extended_id,
                              nb::bytes(desc->owner_name.data(), desc->owner_name.size()),
                              nb::bytes(desc->extended_name.data(), desc->extended_name.size()));
    });

    // Decimal objects made from digits, and whether that writes them directly.
    m.def("decimal_direct_construction", &decimal_direct_construction);
    m.def("make_decimal",
          [](bool negative, std::string_view integer_digits, std::string_view fraction_digits) {
              return make_decimal(negative, integer_digits, fraction_digits);
          });

    // Database type lookups and fields.
    m.def("db_type_from_num", &DbType::_from_num);
    m.def("db_type_from_nivra_name", &DbType::_from_nivra_name);
    m.def("db_type_from_nivra_num_and_extended", &DbType::_from_nivra_num_and_extended);
    m.def("db_type_fields", [](nb::handle obj) {
        const DbType& t = as_db_type(obj);
        return nb::make_tuple(t.num, t.name, t.nivra_name, t.nivra_type_num, t.internal_type,
                              t.extended_id);
    });
    m.def("db_type_registries", []() {
        ModuleState& st = state();
        return nb::make_tuple(st.db_type_by_num, st.db_type_by_nivra_name,
                              st.db_type_by_nivra_type_num);
    });
    m.def("api_type_members", [](const ApiType& t) { return t.dbtypes; });
}

}  // namespace nivradb::testing
