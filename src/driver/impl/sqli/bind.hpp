// Tokens that carry bound parameter values and the data of BYTE and TEXT values.
#pragma once

#include "impl/sqli/sqli.hpp"

namespace nivradb {

// The values of one bind: a count, then each value in its codec's bind form.
class SQ_BIND : public Sqli {
public:
    explicit SQ_BIND(std::uint16_t value_count = 0) : Sqli(MsgType::bind), count(value_count) {}
    void pack() override;
    nb::str text(nb::handle self) const override;

    std::uint16_t count;
    nb::list values;  // value codecs (SQLType), in parameter order
};

// The number of blob values whose data follows in SQ_BLOB tokens.
class SQ_BBIND : public Sqli {
public:
    explicit SQ_BBIND(std::uint16_t blob_count = 0) : Sqli(MsgType::bbind), count(blob_count) {}
    void pack() override;
    nb::str text(nb::handle self) const override;

    std::uint16_t count;
};

// One piece of blob data, in either direction.
class SQ_BLOB : public Sqli {
public:
    // Pieces that the client sends are at most this long.
    static constexpr std::size_t kPieceSize = 1024;

    SQ_BLOB() : Sqli(MsgType::blob) {}
    void pack() override;
    void unpack() override;

    std::uint16_t size = 0;  // length of the piece; set by the sending request, and in the
                             // trace's token of a piece joined into a value (which has no data)
    nb::object data = nb::bytes("", 0);
};

// Asks for the data of one BYTE or TEXT value, named by its descriptor.
class SQ_FETCHBLOB : public Sqli {
public:
    static constexpr std::size_t kDescriptorSize = 64;

    SQ_FETCHBLOB() : Sqli(MsgType::fetchblob) {}
    void pack() override;

    nb::object blob_descriptor = nb::bytes("", 0);
};

}  // namespace nivradb
