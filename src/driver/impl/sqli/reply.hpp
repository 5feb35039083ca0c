// Statement outcome replies: a result row, the end of a statement or of an insert, a server
// error, a transaction event, and the cost and row-id reports.
#pragma once

#include <cstdint>

#include "impl/sqli/sqli.hpp"

namespace nivradb {

class SQ_TUPLE : public Sqli {
public:
    SQ_TUPLE() : Sqli(MsgType::tuple) {}
    void unpack() override;
    nb::str text(nb::handle self) const override;

    std::uint16_t warning = 0;
    std::uint32_t tuple_size = 0;
    nb::object tuple_data = nb::none();  // the row image, decoded by the row decoder
};

// The SQ_TUPLE token of a row whose body the reply reader read itself: the fields that
// unpack sets from the same bytes, and `buf` as its read buffer. `image` is copied.
nb::object tuple_token(RecvBuffer& buf, std::uint16_t warning, ByteView image);

class SQ_DONE : public Sqli {
public:
    SQ_DONE() : Sqli(MsgType::done) {}
    void pack() override;
    void unpack() override;
    nb::str text(nb::handle self) const override;

    std::uint16_t warning_code = 0;
    std::uint32_t rows = 0;
    std::uint32_t row_id = 0;
    std::uint32_t serial_id = 0;
};

class SQ_INSERTDONE : public Sqli {
public:
    SQ_INSERTDONE() : Sqli(MsgType::insertdone) {}
    void unpack() override;
    nb::str text(nb::handle self) const override;

    std::uint16_t rowcount = 0;
    std::uint64_t serial8 = 0;
    std::uint64_t bigserial = 0;
};

// A server error. Its body, the error body, is also the tail of SQ_PUTERR.
class SQ_ERR : public Sqli {
public:
    SQ_ERR() : Sqli(MsgType::err) {}
    explicit SQ_ERR(MsgType type) : Sqli(type) {}
    void unpack() override;
    nb::str text(nb::handle self) const override;

    // Reads the error body from the read buffer.
    void read_error_body();
    // The label lines of the error body, appended to a text form.
    void append_error_lines(TextForm& form) const;

    std::int16_t code = 0;
    std::int16_t isam_code = 0;
    std::uint32_t offset = 0;  // position in the statement text
    nb::object error_info = nb::none();
    nb::object sql_state = nb::none();
    nb::object mi_error_msg = nb::none();
};

class SQ_XACTSTAT : public Sqli {
public:
    SQ_XACTSTAT() : Sqli(MsgType::xactstat) {}
    void unpack() override;
    nb::str text(nb::handle self) const override;

    std::uint16_t event = 0;
    std::uint16_t new_level = 0;
    std::uint16_t old_level = 0;
};

class SQ_COST : public Sqli {
public:
    SQ_COST() : Sqli(MsgType::cost) {}
    void pack() override;
    void unpack() override;

    std::uint32_t cost_1 = 0;
    std::uint32_t cost_2 = 0;
};

class SQ_TUPID : public Sqli {
public:
    SQ_TUPID() : Sqli(MsgType::tupid) {}
    void unpack() override;
    nb::str text(nb::handle self) const override;

    std::uint32_t first_rowid = 0;
};

}  // namespace nivradb
