// The description of one result column as the application sees it: its database type,
// precision, scale, sizes, nullability and name. Made once per column when a result is
// described; the cursor, the column's fetch variable and the package's ColumnMetaData
// object share it and nothing changes it afterwards.
#pragma once

#include <cstdint>

#include "impl/common.hpp"

namespace nivradb {

class OutputField;

class CyColumnMetaData {
public:
    std::int16_t precision = 0;
    std::int16_t scale = 0;
    std::uint32_t buffer_size = 0;  // 6 x size for the character types, else 0
    std::uint32_t size = 0;         // length of a character column, else 0
    bool nulls_allowed = false;
    nb::object name = nb::none();    // text
    nb::object dbtype = nb::none();  // DbType
};

// A new metadata object (its Python object) for the column `name` (stored as given)
// described by `field`. Raises ERR_DATATYPE_NOT_SUPPORTED for a column type that has no
// database type.
//
//   - CHAR and NCHAR: size is the whole declared length, no precision or scale;
//   - VARCHAR and NVARCHAR: precision and scale are the two bytes of the encoded length
//     (minimum and maximum length), size the maximum;
//   - DECIMAL: precision and scale from the encoded length (a floating decimal has scale 0);
//     FLOAT and SMALLFLOAT: precision 50;
//   - DATETIME: precision and scale are both the digits of a closing FRACTION(n), else 0;
//   - DATETIME WITH TIME ZONE and the intervals: precision and scale 0.
nb::object make_column_metadata(nb::handle name, const OutputField& field);

// The metadata object behind a handle; TypeError for anything else.
CyColumnMetaData& as_column_metadata(nb::handle obj);

}  // namespace nivradb
