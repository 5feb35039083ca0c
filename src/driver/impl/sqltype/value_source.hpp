// The sources a value decoder reads from: a row image held in memory (RowReader) or the
// receive buffer of a reply (BufferSource). Both hand out big-endian integers and views of
// the next n bytes, each view valid until the next read, so one decoder template serves
// both; every read is checked against what the source holds.
#pragma once

#include <bit>
#include <cstring>

#include "impl/common.hpp"
#include "impl/wire/packet.hpp"

namespace nivradb {

// A bounds-checked cursor over a row image; reading past its end raises ERR_INVALID_REPLY.
class RowReader {
public:
    explicit RowReader(ByteView image) : image_(image) {}
    ByteView take(std::size_t n) {
        if (pos_ > image_.size() || n > image_.size() - pos_) image_too_short();
        const ByteView v(image_.data() + pos_, n);
        pos_ += n;
        return v;
    }
    // The next n bytes, then the pad byte that follows a value of odd length. An image of
    // odd length counts as followed by one zero pad byte, as a received byte string is, so
    // a last value's pad that the image does not carry is no error.
    ByteView take_padded(std::size_t n);
    template <typename T>
    T read() {
        return read_big_endian<T>(take(sizeof(T)));
    }

    template <typename T>
    static T read_big_endian(ByteView v) {
        T value;
        std::memcpy(&value, v.data(), sizeof(T));
        if constexpr (sizeof(T) > 1) {
            if constexpr (std::endian::native == std::endian::little) value = byteswap(value);
        }
        return value;
    }

private:
    [[noreturn]] static void image_too_short();

    ByteView image_;
    std::size_t pos_ = 0;
};

// The receive buffer as a value source: reads pull more of the reply as needed. Every read
// charges its bytes to the reply's budget before it is made, so that a value's length
// read from the wire is paid for before the value is waited for or made.
class BufferSource {
public:
    explicit BufferSource(RecvBuffer& buf) : buf_(buf) {}
    ByteView take(std::size_t n) {
        buf_.charge(n, 0);
        return buf_.read_view(n, false);
    }
    // The pad byte is awaited together with the value, so the view stays valid.
    ByteView take_padded(std::size_t n) {
        buf_.charge(n, n & 1);
        return buf_.read_view(n, true);
    }
    template <typename T>
    T read() {
        return RowReader::read_big_endian<T>(take(sizeof(T)));
    }

private:
    RecvBuffer& buf_;
};

}  // namespace nivradb
