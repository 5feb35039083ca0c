// Describe replies: the result columns (SQ_DESCRIBE) and the parameters (SQ_IDESCRIBE) of
// a prepared statement, each carried as a list of descriptors.
#pragma once

#include <cstdint>
#include <optional>

#include "impl/sqli/sqli.hpp"

namespace nivradb {

// One described result column.
class OutputField {
public:
    void unpack(RecvBuffer& in);
    nb::str text() const;

    std::uint32_t field_index = 0;
    std::uint32_t col_start_pos = 0;
    std::uint16_t col_type = 0;  // low byte of the type word
    bool nullable = false;       // set from bit 8 of the type word (clear: nullable)
    std::uint32_t col_extended_builtin_id = 0;
    nb::object owner_name = nb::none();
    nb::object extended_name = nb::none();
    std::uint16_t reference = 0;
    std::uint16_t alignment = 0;
    std::uint32_t source_type = 0;
    std::uint32_t length = 0;  // encoded length: precision and scale, qualifier, size
    nb::object read_buf = nb::none();
};

// One described statement parameter.
class InputField {
public:
    void unpack(RecvBuffer& in);
    nb::str text() const;

    std::int32_t name_flag = 0;  // non-zero: the descriptor opens with a name entry
    std::uint16_t data_type = 0;
    std::uint16_t extended_id = 0;  // low half of the 32-bit wire value
    nb::object owner_name = nb::none();
    nb::object extended_name = nb::none();
    std::uint16_t reference = 0;
    std::uint16_t alignment = 0;
    std::uint32_t source_type = 0;
    std::uint32_t length = 0;
    std::uint8_t direction = 0;  // sent only when output parameters were negotiated
    nb::object read_buf = nb::none();
};

struct ParamField;  // impl/sqltype/sqltype.hpp

// What the value codecs need of an InputField object; nullopt for any other object.
std::optional<ParamField> read_input_field(nb::handle obj);

class SQ_DESCRIBE : public Sqli {
public:
    SQ_DESCRIBE() : Sqli(MsgType::describe) {}
    void unpack() override;
    nb::str text(nb::handle self) const override;

    std::uint16_t stmt_type = 0;
    std::uint16_t stmt_id = 0;
    std::uint32_t reserved = 0;
    std::uint32_t tuple_size = 0;
    std::uint16_t column_count = 0;
    std::uint32_t string_table_size = 0;
    nb::object string_table = nb::none();  // column names separated by zero bytes
    nb::list output_fields;                // of OutputField
};

class SQ_IDESCRIBE : public Sqli {
public:
    SQ_IDESCRIBE() : Sqli(MsgType::idescribe) {}
    void unpack() override;
    nb::str text(nb::handle self) const override;

    nb::list input_fields;  // of InputField
    std::uint16_t count = 0;
    std::uint16_t flag = 0;
};

}  // namespace nivradb
