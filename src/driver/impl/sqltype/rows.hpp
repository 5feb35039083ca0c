// Row decoding: turns the image of one fetched row (the column values back to back, each in
// its type's fetch form) into a tuple of Python values.
//
// A RowDecoder is made once per result description: it resolves the reader of every column
// then, so decoding a row is a walk over the image that reads each value in place and
// builds its Python object directly. Every read is checked against the image; a row
// shorter than its columns need raises ERR_INVALID_REPLY.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "impl/common.hpp"

namespace nivradb {

// What row decoding reads of a column description.
struct ColumnDesc {
    std::uint16_t col_type = 0;
    std::uint32_t extended_id = 0;
    std::uint32_t length = 0;  // encoded length: size, precision and scale, or qualifier
    // A DECIMAL column fetched as a binary float: gives at once what the number-to-float
    // fetch converter makes of the value (an int when it has no fraction digits, else a
    // float), without building a Decimal. The caller then applies no converter to it. It is
    // set by the driver's own fetch only and never changes a value the caller sees.
    bool decimal_as_binary_float = false;
};

// The description of a result column descriptor (an OutputField).
template <typename Field>
ColumnDesc column_desc_of(const Field& f) {
    return {f.col_type, f.col_extended_builtin_id, f.length, false};
}

// A bounds-checked cursor over a row image.
class RowReader {
public:
    explicit RowReader(ByteView image) : image_(image) {}
    ByteView take(std::size_t n);
    // Skips the pad byte after a value of odd length. An image of odd length counts as
    // followed by one zero pad byte, as a received byte string is, so a last value's pad
    // that the image does not carry is no error.
    void skip_pad();
    template <typename T>
    T read();
    std::size_t offset() const noexcept { return pos_; }

private:
    ByteView image_;
    std::size_t pos_ = 0;
};

class RowDecoder {
public:
    using Reader = nb::object (*)(RowReader& in, const ColumnDesc& col,
                                  const std::string& encoding);

    // `names` (text, one per column, or fewer) name the columns in the error raised for a
    // date or time value that Python cannot represent; a column without one goes by its
    // position.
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

private:
    struct Column {
        ColumnDesc desc;
        Reader read;
        bool text;  // decodes with the row's encoding rather than utf-8
    };
    // A DATE, DATETIME or time-zone value that Python's datetime cannot hold (a day out of
    // its range, a month 13, an offset of a day or more) raises ValueError or OverflowError
    // at column `i`: it becomes ERR_INVALID_REPLY naming the column. Other errors pass.
    [[noreturn]] void raise_column_error(std::size_t i, nb::python_error& e) const;

    std::vector<Column> columns_;
    std::vector<nb::object> names_;
};

// Decodes one row against its column descriptions.
nb::tuple convert_sqtuple_to_pytuple(ByteView image, const std::vector<ColumnDesc>& columns,
                                     const std::string& encoding);

}  // namespace nivradb
