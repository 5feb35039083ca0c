// Byte images exchanged with the server's large-object routines.
//
// The create routine takes a creation specification (LOBDescriptor, which holds its column
// part LOBColumnDescriptor) and an empty locator (LOBLocator) for the server to fill in;
// the stat routine returns a status structure, of which the size is read (LOBStat).
//
// Integers are big-endian, except the ten-byte form of a 64-bit integer inside the
// specification (low 32 bits of the magnitude, high 32 bits, then a 16-bit sign, each
// little-endian) and the size inside the status structure (little-endian words).
//
// The three record classes are published in the module namespace (no-argument
// constructors, not picklable); their images are produced by the C++ operations below,
// which Python code cannot call. Every record starts with the defaults of its fields and
// nothing in the driver changes them; a field set to a value that its place in the image
// cannot carry is refused when the image is made, never wrapped.
#pragma once

#include <string>

#include "impl/common.hpp"

namespace nivradb {

class Buffer;

class LOBLocator {
public:
    virtual ~LOBLocator() = default;

    // The size as an unsigned 32-bit big-endian integer, then that many zero bytes and one
    // more when the size is odd. The default image is 76 bytes: 00 00 00 48 and 72 zeros.
    // A negative size raises OverflowError.
    virtual nb::bytes get_raw_lob_locator() const;

    std::int32_t size = 72;
};

class LOBColumnDescriptor {
public:
    virtual ~LOBColumnDescriptor() = default;

    // text_1 to text_3, each a signed 32-bit big-endian length and its bytes (no pad);
    // short_1, short_2 (16-bit) and int_1 to int_7 (32-bit), big-endian. 44 bytes with the
    // defaults.
    virtual nb::bytes get_raw_lob_col_descriptor() const;
    void write_to(Buffer& out) const;

    std::int32_t text_size = 128;  // kept, never written
    std::string text_1, text_2, text_3;
    std::int16_t short_1 = 0, short_2 = 0;
    std::int32_t int_1 = 0, int_2 = -1, int_3 = -1, int_4 = 0, int_5 = 0, int_6 = 0, int_7 = 0;
};

class LOBDescriptor {
public:
    virtual ~LOBDescriptor() = default;

    // The ten-byte form of `value`, followed by two zero bytes while long_format_flag is
    // nonzero (twelve bytes). The magnitude of the most negative value is 2^63.
    virtual nb::bytes read_long(std::int64_t value) const;
    // The whole create image: a signed 32-bit big-endian length of the body, then the body:
    // magic, word_1, word_2, long_1 and long_2 (ten-byte form and two zero bytes each),
    // int_3, name padded with zero bytes to name_size, and the column part. 216 bytes with
    // the defaults. long_format_flag is 1 afterwards.
    virtual nb::bytes get_raw_lob_descriptor();

    std::int32_t long_format_flag = 1;
    LOBColumnDescriptor col_descriptor;
    // Kept, never written.
    std::int32_t header_1 = 596, header_2 = 164, header_3 = 168, header_4 = 58;
    std::uint32_t magic = 0xEDFEDADA;
    std::int32_t word_1 = 0, word_2 = 0;
    std::int64_t long_1 = -1, long_2 = -1;
    std::int32_t int_3 = -1;
    std::string name;
    std::int32_t name_size = 128;  // width of the name area

private:
    void write_long(Buffer& out, std::int64_t value) const;
};

// The status structure of the stat routine: its own 32-bit length (bytes 0-3), four bytes
// not read (4-7), and the size of the large object as two little-endian 32-bit words, the
// low one at bytes 8-11 and the high one at bytes 12-15. Later bytes are not read.
struct LOBStat {
    static constexpr std::size_t kSizeOffset = 8;
    static constexpr std::size_t kMinimumLength = 16;

    std::uint64_t size = 0;

    // Reads the routine's result value. A structure shorter than kMinimumLength is a
    // malformed reply (ERR_INVALID_REPLY); a value that is not bytes raises TypeError.
    static LOBStat from_reply(nb::handle status);
};

}  // namespace nivradb
