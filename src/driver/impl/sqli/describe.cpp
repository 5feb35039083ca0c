/*
 * Turns describe replies into descriptor objects, renders them as text for traces, and gives the
 * value codecs a plain copy of a parameter's description. A token reads its header, checks the
 * announced count, then makes one Python object per descriptor and lets it read itself from the
 * shared receive buffer. Each descriptor starts where the previous one stopped, so every wire
 * field must be consumed in order, even one whose value is dropped. Column descriptors can also be
 * pickled, without their receive buffer.
 */
#include "impl/sqli/describe.hpp"

#include <optional>
#include <string>

#include "impl/module/pickling.hpp"
#include "impl/sqli/instance.hpp"
#include "impl/sqli/routine.hpp"
#include "impl/sqltype/sqltype.hpp"
#include "impl/utils.hpp"
#include "impl/wire/protocol_header.hpp"

namespace nivradb {

namespace {

// Bit 8 of a column's type word marks it NOT NULL; the low byte is the server type code.
constexpr std::uint16_t kNotNullBit = 0x100;
constexpr std::uint16_t kTypeCodeMask = 0xFF;

// Smallest wire sizes of the descriptors (both names empty), for count checks.
constexpr std::uint64_t kMinOutputFieldSize = 30;
// With empty names the shared tail takes 16 bytes: two 2-byte lengths, two 16-bit words and two
// 32-bit words. A column puts 4 + 4 + 2 + 4 = 14 bytes before it, giving 30; a parameter puts 2 +
// 4 = 6, giving 22. The name entry and direction byte are optional, so they stay out of this lower
// bound.
constexpr std::uint64_t kMinInputFieldSize = 22;

constexpr std::string_view kFieldIndent = "\n            ";

void append_line(std::string& s, std::string_view label, const std::string& value, bool first) {
    // The first line gets no separator because the token's text writes the indentation before each
    // descriptor. A descriptor printed alone therefore starts flush left.
    if (!first) s += kFieldIndent;
    s += label;
    s += ": ";
    s += value;
}

// The tail that column and parameter descriptors share after their type: the UDT owner
// and name, the layout words and the encoded length.
template <typename Field>
void read_type_details(RecvBuffer& in, Field& field) {
    field.owner_name = in.read_bytes_with_length16();
    field.extended_name = in.read_bytes_with_length16();
    field.reference = in.read_uint16();
    field.alignment = in.read_uint16();
    field.source_type = in.read_uint32();
    field.length = in.read_uint32();
}

}  // namespace

// ---- OutputField ----

void OutputField::unpack(RecvBuffer& in) {
    field_index = in.read_uint32();
    col_start_pos = in.read_uint32();
    // One word carries both type and nullability: 0x010D gives type 13 and NOT NULL, while 0x000D
    // gives type 13 and nullable.
    const std::uint16_t word = in.read_uint16();
    col_type = word & kTypeCodeMask;
    nullable = (word & kNotNullBit) == 0;
    col_extended_builtin_id = in.read_uint32();
    read_type_details(in, *this);
}

nb::str OutputField::text() const {
    std::string s;
    append_line(s, "field index", std::to_string(field_index), true);
    append_line(s, "column type", std::to_string(col_type), false);
    append_line(s, "allow null", nullable ? "True" : "False", false);
    append_line(s, "column extended id", std::to_string(col_extended_builtin_id), false);
    append_line(s, "owner name", repr_text(owner_name), false);
    append_line(s, "extended name", repr_text(extended_name), false);
    append_line(s, "length", std::to_string(length), false);
    return make_str(s);
}

// ---- InputField ----

void InputField::unpack(RecvBuffer& in) {
    // The direction byte depends on what this reply's connection negotiated.
    const bool has_direction = feature_agreed(in.negotiated_features, Feature::outpar);
    // The name entry is read only to move past it; neither its byte nor its name is kept. The
    // token must set name_flag before calling unpack, or the fields after the entry would be read
    // from the wrong position.
    if (name_flag != 0) {
        in.read_uint8();
        in.read_bytes_with_length16();
    }
    // Without the negotiated feature the byte is not on the wire, and direction keeps its default
    // of 0.
    if (has_direction) direction = in.read_uint8();
    // The high byte is dropped, so a parameter keeps no NOT NULL mark, unlike a column.
    data_type = in.read_uint16() & kTypeCodeMask;
    // All four bytes are consumed although only the low half is kept: 0x0001000A becomes 10.
    extended_id = static_cast<std::uint16_t>(in.read_uint32() & 0xFFFF);
    read_type_details(in, *this);
}

nb::str InputField::text() const {
    std::string s;
    append_line(s, "Parameter type", std::to_string(data_type), true);
    append_line(s, "direction", std::to_string(direction), false);
    append_line(s, "Parameter Extended Id", std::to_string(extended_id), false);
    append_line(s, "owner name", repr_text(owner_name), false);
    append_line(s, "extended name", repr_text(extended_name), false);
    append_line(s, "Length", std::to_string(length), false);
    return make_str(s);
}

// ---- SQ_DESCRIBE ----

void SQ_DESCRIBE::unpack() {
    RecvBuffer& buf = in();
    stmt_type = buf.read_uint16();
    stmt_id = buf.read_uint16();
    reserved = buf.read_uint32();
    tuple_size = buf.read_uint32();
    column_count = buf.read_uint16();
    string_table_size = buf.read_uint32();
    // Both counts are checked before anything is built from them. Ten columns, for example, need
    // at least 10 * 30 = 300 bytes.
    check_reply_count(column_count, kMinOutputFieldSize, "column count");
    // This size is already in bytes, hence the unit of 1. The table itself comes after the column
    // descriptors.
    check_reply_count(string_table_size, 1, "string table size");
    // Each descriptor is charged before it is made, and its names as they are read: a
    // token of many large descriptors is refused at the one that passes the budget.
    for (std::uint16_t i = 0; i < column_count; ++i) {
        buf.charge(0, kHeldItemSize);
        auto [obj, field] = new_instance<OutputField>();
        field->read_buf = read_buf;
        field->unpack(buf);
        // Appended only once fully read: if a descriptor fails, the list holds just the complete
        // ones before it. The list is not cleared first, so one token object takes one reply.
        output_fields.append(obj);
    }
    // An empty table leaves string_table at None instead of empty bytes.
    if (string_table_size != 0) string_table = buf.read_bytes(string_table_size);
}

nb::str SQ_DESCRIBE::text(nb::handle) const {
    TextForm form("SQ_DESCRIBE", msg_type);
    form.line("stmt type", stmt_type)
        .line("stmt id", stmt_id)
        .line("tuple size", tuple_size)
        .line("column count", column_count);
    // Without columns the text ends here, leaving out the string table line as well.
    if (column_count == 0) return form.str();
    // The list is shared with the cursor that keeps the token: each entry gives its own text.
    for (nb::handle item : snapshot(output_fields))
        form.raw(kFieldIndent).raw(nb::cast<std::string>(nb::str(item)));
    form.raw("\n        Data in String table: ").raw(repr_text(string_table));
    return form.str();
}

// ---- SQ_IDESCRIBE ----

void SQ_IDESCRIBE::unpack() {
    RecvBuffer& buf = in();
    count = buf.read_uint16();
    // A statement without parameters sends nothing after the count, so reading a flag here would
    // take bytes of whatever follows.
    if (count == 0) return;
    flag = buf.read_uint16();
    // A non-zero flag brings one more word, which is skipped; the same flag tells each descriptor
    // below that it opens with a name entry.
    if (flag != 0) buf.read_uint16();
    check_reply_count(count, kMinInputFieldSize, "parameter count");
    for (std::uint16_t i = 0; i < count; ++i) {
        buf.charge(0, kHeldItemSize);  // as a column descriptor
        auto [obj, field] = new_instance<InputField>();
        // Must precede unpack, which decides from it whether to skip a name entry.
        field->name_flag = flag;
        field->read_buf = read_buf;
        field->unpack(buf);
        input_fields.append(obj);
    }
}

nb::str SQ_IDESCRIBE::text(nb::handle) const {
    TextForm form("SQ_IDESCRIBE", msg_type);
    form.line("input fields", count);
    if (count == 0) return form.str();
    // Goes over a snapshot because str() on an entry may run Python code that changes the list.
    for (nb::handle item : snapshot(input_fields))
        form.raw(kFieldIndent).raw(nb::cast<std::string>(nb::str(item)));
    return form.str();
}

}  // namespace nivradb

namespace nivradb {

std::optional<ParamField> read_input_field(nb::handle obj) {
    InputField* field = nullptr;
    // A failed cast covers objects of other types; the null test covers None, which nanobind
    // converts to a null pointer.
    if (!nb::try_cast<InputField*>(obj, field) || !field) return std::nullopt;
    auto text = [](const nb::object& name) -> std::string {
        // A name of None becomes an empty string, so the codecs cannot tell a missing name from an
        // empty one.
        if (name.is_none()) return {};
        const ByteView bytes = field_bytes(name);
        return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    };
    // The values are matched by position, so this order has to follow ParamField's own.
    return ParamField{field->length, field->data_type, field->extended_id, text(field->owner_name),
                      text(field->extended_name)};
}

void register_field_descriptors(ClassRegistry& reg) {
    reg.add("OutputField", [](nb::module_& m) {
        // Unlike the other descriptors, a column descriptor accepts and ignores arguments.
        auto cls = nb::class_<OutputField>(m, "OutputField")
                       .def("__init__", [](OutputField* self, nb::args,
                                           nb::kwargs) { new (self) OutputField(); })
                       .def("__str__", &OutputField::text);
        // A pickled column keeps its description; the receive buffer it was read from
        // stays behind.
        register_state_pickling<OutputField>(
            cls,
            {
                pickle_member("alignment", &OutputField::alignment),
                pickle_member("col_extended_builtin_id", &OutputField::col_extended_builtin_id),
                pickle_member("col_start_pos", &OutputField::col_start_pos),
                pickle_member("col_type", &OutputField::col_type),
                pickle_member("extended_name", &OutputField::extended_name),
                pickle_member("field_index", &OutputField::field_index),
                pickle_member("length", &OutputField::length),
                pickle_member("nullable", &OutputField::nullable),
                pickle_member("owner_name", &OutputField::owner_name),
                pickle_member("reference", &OutputField::reference),
                pickle_member("source_type", &OutputField::source_type),
            });
    });
    reg.add("InputField", [](nb::module_& m) {
        nb::class_<InputField>(m, "InputField").def(nb::init<>()).def("__str__", &InputField::text);
    });
    register_return_value(reg);
}

void register_describe_tokens(ClassRegistry& reg) {
    reg.add("SQ_DESCRIBE", [](nb::module_& m) {
        // nanobind looks up the base when it creates a derived class, so Sqli has to be bound
        // before either token.
        nb::class_<SQ_DESCRIBE, Sqli>(m, "SQ_DESCRIBE").def(nb::init<>());
    });
    reg.add("SQ_IDESCRIBE", [](nb::module_& m) {
        nb::class_<SQ_IDESCRIBE, Sqli>(m, "SQ_IDESCRIBE").def(nb::init<>());
    });
}

}  // namespace nivradb
