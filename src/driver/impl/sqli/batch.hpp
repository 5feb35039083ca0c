// Tokens that carry a batch of rows and the server's answer to it, and the return-type
// descriptors that fix the wire type of each column or parameter.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "impl/sqli/reply.hpp"
#include "impl/sqli/sqli.hpp"
#include "impl/sqli/value_codec.hpp"

namespace nivradb {

// Rows of parameter values as row images, built while packing.
class SQ_PUT : public Sqli {
public:
    explicit SQ_PUT(nb::object fields = nb::none())
        : Sqli(MsgType::put), input_fields(std::move(fields)) {}
    void pack() override;
    nb::str text(nb::handle self) const override;
    // The PUT form of one value, encoded as its parameter description asks.
    virtual nb::bytes get_put_bytes(nb::handle input_field, nb::handle value);

    // Rows given by column: value `r` of row `r` for each parameter, from one tuple per
    // parameter (None for a parameter whose every value is None). A batch read from bind
    // variables hands its rows over this way, without a tuple per row.
    struct Columns {
        std::vector<nb::object> values;  // per parameter: a tuple of `count` values, or None
        std::uint32_t count = 0;
    };
    // Takes the rows from `columns` instead of `rows`.
    void set_columns(Columns columns) { columns_ = std::move(columns); }

    std::uint32_t tuplesize = 0;
    std::uint16_t count = 0;
    nb::object row_data = nb::bytes("", 0);  // the first row's image as sent
    nb::list rows;                           // each row a sequence of Python values
    nb::object input_fields;                 // list of InputField, or None
    bool fixed_size = true;                  // every image has the first one's length
    bool support_newbatch = false;           // without fixed_size, each row has a header
    std::uint32_t first_row = 0;             // the batch row of the first row, which errors name

private:
    using Encoders = std::vector<std::optional<PutEncoder>>;
    // The encoder of parameter `i`, made at its first value.
    PutEncoder& encoder_at(Encoders& encoders, std::size_t i);
    // Appends one row's image to `images`.
    void append_row_image(nb::handle row, std::uint32_t r, Encoders& encoders, std::string& images);
    void append_column_row(std::uint32_t r, Encoders& encoders, std::string& images);
    // The number of rows that pack sends (the first alone when each row has a token of its
    // own); ERR_TOO_MANY_BATCH_ROWS past the 16-bit count.
    std::size_t rows_to_pack();
    // The images of the n rows, one after another in `images`; `ends` marks where each ends.
    void build_row_images(std::size_t n, std::string& images, std::vector<std::size_t>& ends);

    std::optional<Columns> columns_;
};

// The header of a new-style batch.
class SQ_NEWBATCH : public Sqli {
public:
    SQ_NEWBATCH() : Sqli(MsgType::newbatch) {}
    void pack() override;
    nb::str text(nb::handle self) const override;

    std::uint32_t row_count = 0;
    std::uint16_t data_type = 1;
    std::uint16_t batch_type = 1;
};

// The server's row counts of a new-style batch, summed.
class SQ_NEWBATCH_DONE : public Sqli {
public:
    SQ_NEWBATCH_DONE() : Sqli(MsgType::newbatch_done) {}
    void unpack() override;
    nb::str text(nb::handle self) const override;

    std::uint32_t batch_count = 0;
    std::uint64_t rowcount = 0;
    // The largest of the counts, not part of the token's state: a count above 2**31 - 1 is
    // a negative one (-1 is 0xFFFFFFFF), which no execution of a row reports.
    std::uint32_t largest_count = 0;
};

// An error in a PUT batch: the rows inserted before it, then the server error.
class SQ_PUTERR : public SQ_ERR {
public:
    SQ_PUTERR() : SQ_ERR(MsgType::puterr) {}
    void unpack() override;
    nb::str text(nb::handle self) const override;

    std::int32_t rows_inserted = 0;  // the wire's u32, bit for bit
};

// One return-type descriptor, packed inside SQ_RET_TYPE.
class ColDesc {
public:
    ColDesc(std::uint16_t column_type, std::uint16_t extended_type_id, nb::object owner,
            nb::object type_name, std::uint32_t byte_length)
        : coltype(column_type),
          type(column_type),
          extended_id(extended_type_id),
          owner_name(std::move(owner)),
          extend_type_name(std::move(type_name)),
          length(byte_length) {}
    virtual ~ColDesc() = default;
    ColDesc(const ColDesc&) = delete;
    ColDesc& operator=(const ColDesc&) = delete;

    // Rewrites `type` to the type in which UDT values travel, then writes the descriptor.
    virtual void pack();
    std::string text() const;

    // The wire type of a column or parameter of `coltype` refined by `extended_id`;
    // `current` for the types that are not rewritten.
    static std::uint16_t wire_type(std::uint16_t coltype, std::uint16_t extended_id,
                                   std::uint16_t current);

    nb::object write_buf = nb::none();
    SendBuffer* out = nullptr;
    std::uint16_t coltype;
    std::uint16_t type;
    std::uint16_t extended_id;
    nb::object owner_name;        // bytes or None
    nb::object extend_type_name;  // bytes or None
    std::uint32_t length;
};

// The return-type descriptors of a fetch (direction 1) or of a PUT batch (direction 0).
class SQ_RET_TYPE : public Sqli {
public:
    explicit SQ_RET_TYPE(nb::object descriptors = nb::none())
        : Sqli(MsgType::ret_type), cols_desc(std::move(descriptors)) {}
    void pack() override;
    nb::str text(nb::handle self) const override;

    std::uint16_t direction = 1;
    std::uint16_t count = 0;
    nb::object cols_desc;  // list of ColDesc, or None
};

}  // namespace nivradb
