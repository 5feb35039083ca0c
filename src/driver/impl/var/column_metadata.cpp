#include "impl/var/column_metadata.hpp"

#include "impl/bindings.hpp"
#include "impl/module/pickling.hpp"
#include "impl/sqli/describe.hpp"
#include "impl/sqli/instance.hpp"
#include "impl/sqltype/column_type.hpp"
#include "impl/sqltype/db_type.hpp"
#include "impl/sqltype/sqltype.hpp"
#include "impl/utils.hpp"

namespace nivradb {

namespace {

// Character columns hold at most six bytes per character in the client's encoding.
constexpr std::uint32_t kBytesPerCharacter = 6;
// FLOAT and SMALLFLOAT report this precision whatever their encoded length.
constexpr std::int16_t kFloatPrecision = 50;
// A DECIMAL's scale byte 255 marks a floating decimal.
constexpr std::uint32_t kFloatingScale = 0xFF;
// End codes of a DATETIME qualifier (its low four bits): SECOND, then FRACTION(n) = 10 + n.
constexpr std::uint32_t kQualifierEndSecond = 10;

// The VARCHAR family keeps its own reading below (dbtype VARCHAR and NVARCHAR).
enum class CharacterForm : std::uint8_t { none, fixed, long_varying };

CharacterForm character_form(const OutputField& field) {
    switch (field.col_type) {
        case SQL_TYPE_CHAR:
        case SQL_TYPE_NCHAR:
            return CharacterForm::fixed;
        case SQL_TYPE_LVARCHAR:
            return CharacterForm::long_varying;
        case SQL_TYPE_UDTVAR:
            return field.col_extended_builtin_id == XID_LVARCHAR ? CharacterForm::long_varying
                                                                 : CharacterForm::none;
        default:
            return CharacterForm::none;
    }
}

}  // namespace

nb::object make_column_metadata(nb::handle name, const OutputField& field) {
    nb::object dbtype =
        db_type_for_column(field.col_type, field.col_extended_builtin_id, field.length);
    auto [obj, meta] = new_instance<CyColumnMetaData>();
    meta->name = nb::borrow(name);
    meta->dbtype = dbtype;
    meta->nulls_allowed = field.nullable;

    const std::uint32_t length = field.length;
    if (field.col_type == SQL_TYPE_FLOAT || field.col_type == SQL_TYPE_SMALLFLOAT) {
        meta->precision = kFloatPrecision;
    } else if ((length >> 8) != 0) {
        meta->precision = static_cast<std::int16_t>(length >> 8);
        if (meta->precision > 0) {
            const std::uint32_t scale = length & 0xFF;
            meta->scale = static_cast<std::int16_t>(scale == kFloatingScale ? 0 : scale);
        }
    }

    // CHAR, NCHAR and the LVARCHAR forms report their declared size, whatever their type
    // code: the length is a size, never a packed precision and scale.
    switch (character_form(field)) {
        case CharacterForm::fixed:
        case CharacterForm::long_varying:
            meta->precision = meta->scale = 0;
            meta->size = length;
            meta->buffer_size = kBytesPerCharacter * meta->size;
            return std::move(obj);
        case CharacterForm::none:
            break;
    }

    switch (as_db_type(dbtype).num) {
        case DB_TYPE_NUM_VARCHAR:
        case DB_TYPE_NUM_NVARCHAR:
            meta->size = length & 0xFF;
            meta->buffer_size = kBytesPerCharacter * meta->size;
            break;
        case DB_TYPE_NUM_TIMESTAMP: {
            // Only a qualifier that ends in FRACTION(n) has fraction digits.
            const std::uint32_t end = length & 0x0F;
            const auto digits = static_cast<std::int16_t>(
                end > kQualifierEndSecond ? end - kQualifierEndSecond : 0);
            meta->precision = meta->scale = digits;
            break;
        }
        case DB_TYPE_NUM_TIMESTAMP_TZ:
        case DB_TYPE_NUM_INTERVAL_DS:
        case DB_TYPE_NUM_INTERVAL_YM:
            meta->precision = meta->scale = 0;
            break;
        default:
            break;
    }
    return std::move(obj);
}

CyColumnMetaData& as_column_metadata(nb::handle obj) {
    return cast_or_type_error<CyColumnMetaData>(obj, "CyColumnMetaData");
}

void bind_column_metadata_class(nb::module_& m) {
    auto cls = nb::class_<CyColumnMetaData>(m, "CyColumnMetaData")
                   .def(nb::init<>())
                   .def_ro("precision", &CyColumnMetaData::precision)
                   .def_ro("scale", &CyColumnMetaData::scale)
                   .def_ro("buffer_size", &CyColumnMetaData::buffer_size)
                   .def_ro("size", &CyColumnMetaData::size)
                   .def_ro("nulls_allowed", &CyColumnMetaData::nulls_allowed)
                   .def_ro("name", &CyColumnMetaData::name)
                   .def_ro("dbtype", &CyColumnMetaData::dbtype);
    register_state_pickling<CyColumnMetaData>(
        cls, {
                 pickle_member("buffer_size", &CyColumnMetaData::buffer_size),
                 pickle_member("dbtype", &CyColumnMetaData::dbtype),
                 pickle_member("name", &CyColumnMetaData::name),
                 pickle_member("nulls_allowed", &CyColumnMetaData::nulls_allowed),
                 pickle_member("precision", &CyColumnMetaData::precision),
                 pickle_member("scale", &CyColumnMetaData::scale),
                 pickle_member("size", &CyColumnMetaData::size),
             });
}

}  // namespace nivradb
