// Row decoding: turns the image of one fetched row (the column values back to back, each in
// its type's fetch form) into a tuple of Python values.
//
// A RowDecoder is made once per result description: it resolves the decoder of every
// column then, from the codec records, so decoding a row is a walk over the image that
// reads each value in place and builds its Python object directly. Every read is checked
// against the image: a row shorter than its columns need raises ERR_INVALID_REPLY. Bytes
// left after the last column are not read (a server may pad its rows), so a result
// without columns gives () whatever its image holds.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "impl/common.hpp"
#include "impl/sqltype/type_codec.hpp"

namespace nivradb {

// The description of a result column descriptor (an OutputField).
template <typename Field>
ColumnDesc column_desc_of(const Field& f) {
    return {f.col_type, f.col_extended_builtin_id, f.length, false};
}

class RowDecoder {
public:
    using Reader = TypeCodec::RowDecode;

    // `names` (text, one per column, or fewer) name the columns in the errors raised for a
    // value that cannot be decoded; a column without one goes by its position.
    explicit RowDecoder(const std::vector<ColumnDesc>& columns, std::vector<nb::object> names = {});

    // One Python value per column; `encoding` decodes the character columns.
    nb::tuple decode(ByteView image, const std::string& encoding) const;
    // The same values into `out` (resized to the column count), for callers that store
    // each value elsewhere without building a tuple. After an error the contents of
    // `out` are of no use.
    void decode_into(ByteView image, const std::string& encoding,
                     std::vector<nb::object>& out) const;
    // The same values into out[0 .. column_count()).
    void decode_to(ByteView image, const std::string& encoding, nb::object* out) const;
    std::size_t column_count() const noexcept { return columns_.size(); }
    // Whether every value made is of a type that the cycle collector does not track (text,
    // numbers, the C module's Decimals, datetimes, None), known from the column types: a
    // row of such values can be in no cycle, and no value needs to be looked at to know.
    bool makes_untracked_values() const noexcept { return untracked_values_; }

private:
    struct Column {
        ColumnDesc desc;
        Reader read;
    };
    // Turns the error of column `i`'s decoder into the package's: text that does not decode
    // in `encoding` becomes the DataError ERR_UNDECODABLE_TEXT naming the column; a DATE,
    // DATETIME, INTERVAL or time-zone value that Python cannot hold (a day out of its range,
    // a month 13, an offset of a day or more: ValueError or OverflowError) becomes
    // ERR_INVALID_REPLY naming the column. Other errors pass.
    [[noreturn]] void raise_column_error(std::size_t i, nb::python_error& e,
                                         const std::string& encoding) const;
    // "column 'name'", or "column 3" for a column without a name.
    nb::object column_label(std::size_t i) const;

    std::vector<Column> columns_;
    std::vector<nb::object> names_;
    bool untracked_values_ = false;
};

// Decodes one row against its column descriptions.
nb::tuple convert_sqtuple_to_pytuple(ByteView image, const std::vector<ColumnDesc>& columns,
                                     const std::string& encoding);

}  // namespace nivradb
