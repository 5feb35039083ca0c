// Growable byte buffers with wire-order codecs: SendBuffer collects a request,
// RecvBuffer serves a reply and pulls more bytes from the transport on demand.
#pragma once

#include <bit>
#include <cstring>
#include <vector>

#include "impl/common.hpp"

namespace nivradb {

class Transport;

// Host byte order as the buffer codecs compare it with the requested order.
constexpr ByteOrder kHostByteOrder =
    std::endian::native == std::endian::big ? ByteOrder::big : ByteOrder::little;

// Converts an integer to `size` bytes (1, 2, 4 or 8) in the given order.
nb::bytes int_to_bytes(std::int64_t value, std::size_t size, ByteOrder order = ByteOrder::big);
nb::bytes uint_to_bytes(std::uint64_t value, std::size_t size, ByteOrder order = ByteOrder::big);
nb::bytes float_to_bytes(float value, ByteOrder order = ByteOrder::big);
nb::bytes double_to_bytes(double value, ByteOrder order = ByteOrder::big);
std::uint32_t bytes_to_uint32(ByteView data, ByteOrder order = ByteOrder::big);

class Buffer {
public:
    explicit Buffer(std::uint64_t initial_size = 1024, nb::object callback = nb::none());
    virtual ~Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    void resize(std::uint64_t new_size);
    void reset() noexcept { length_ = pos_ = 0; }
    void check_and_flush();
    void check_and_expand(std::uint64_t needed);
    nb::bytes get_data(std::uint64_t offset = 0, std::int64_t count = -1) const;

    // Byte-string writers; each ends with the flush test.
    void write_bytes(ByteView data, bool pad = true);
    void write_fixed_bytes(ByteView data, std::uint64_t field_size);
    void write_bytes_with_length16(ByteView data, bool pad = true);
    void write_bytes_with_length32(ByteView data, bool pad = true);
    void write_bytes_with_length64(ByteView data, bool pad = true);

    // Fixed-width writers; none of them flushes.
    void write_uint8(std::uint8_t v) { put(v, ByteOrder::big); }
    void write_int8(std::int8_t v) { put(v, ByteOrder::big); }
    void write_uint16(std::uint16_t v, ByteOrder o = ByteOrder::big) { put(v, o); }
    void write_int16(std::int16_t v, ByteOrder o = ByteOrder::big) { put(v, o); }
    void write_uint32(std::uint32_t v, ByteOrder o = ByteOrder::big) { put(v, o); }
    void write_int32(std::int32_t v, ByteOrder o = ByteOrder::big) { put(v, o); }
    void write_uint64(std::uint64_t v, ByteOrder o = ByteOrder::big) { put(v, o); }
    void write_int64(std::int64_t v, ByteOrder o = ByteOrder::big) { put(v, o); }
    void write_float(float v, ByteOrder o = ByteOrder::big) { put(std::bit_cast<std::uint32_t>(v), o); }
    void write_double(double v, ByteOrder o = ByteOrder::big) { put(std::bit_cast<std::uint64_t>(v), o); }
    // An 8-byte serial travels as its low 32-bit half, then its high half.
    void write_serial8(std::int64_t v, ByteOrder o = ByteOrder::big);

    std::uint64_t capacity() const noexcept { return storage_.size(); }
    std::uint64_t length() const noexcept { return length_; }
    std::uint64_t pos() const noexcept { return pos_; }
    // The bytes held, from the start of storage to the write end.
    ByteView data() const noexcept { return {storage_.data(), length_}; }
    std::byte* raw() noexcept { return storage_.data(); }

    nb::object callback;

protected:
    template <typename T>
    void put(T value, ByteOrder order) {
        if (length_ + sizeof(T) > storage_.size()) resize(2 * storage_.size() + sizeof(T));
        if constexpr (sizeof(T) > 1) {
            if (order != kHostByteOrder) value = byteswap(value);
        }
        std::memcpy(storage_.data() + length_, &value, sizeof(T));
        length_ += sizeof(T);
    }
    void write_prefixed(ByteView data, bool pad, int prefix_bits);

    std::vector<std::byte> storage_;
    std::uint64_t length_ = 0;
    std::uint64_t pos_ = 0;
};

class SendBuffer : public Buffer {
public:
    using Buffer::Buffer;
    // Hands the bytes held to the transport and starts again; an empty buffer sends nothing.
    void send_packet();
    nb::object transport = nb::none();
};

class RecvBuffer : public Buffer {
public:
    using Buffer::Buffer;

    // Starts a reply: drops what is held and reads exactly one receive.
    void wait_for_packets_sync();
    // Makes at least n unread bytes available, pulling receives from the transport.
    void check_and_recv(std::uint64_t n);

    // A view of the next n bytes (plus one pad byte when n is odd and pad is set).
    // Valid until the next read: no copy is made.
    ByteView read_view(std::uint64_t n, bool pad = true);
    nb::bytes read_bytes(std::uint64_t n, bool pad = true);
    nb::bytes read_bytes_with_length16(bool with_length = false, bool pad = true);
    nb::bytes read_bytes_with_length32(bool with_length = false, bool pad = true);
    nb::bytes read_bytes_with_length64(bool with_length = false, bool pad = true);
    void skip_bytes(std::uint64_t n);

    std::uint8_t read_uint8() { return get<std::uint8_t>(ByteOrder::big); }
    std::int8_t read_int8() { return get<std::int8_t>(ByteOrder::big); }
    std::uint16_t read_uint16(ByteOrder o = ByteOrder::big) { return get<std::uint16_t>(o); }
    std::int16_t read_int16(ByteOrder o = ByteOrder::big) { return get<std::int16_t>(o); }
    std::uint32_t read_uint32(ByteOrder o = ByteOrder::big) { return get<std::uint32_t>(o); }
    std::int32_t read_int32(ByteOrder o = ByteOrder::big) { return get<std::int32_t>(o); }
    std::uint64_t read_uint64(ByteOrder o = ByteOrder::big) { return get<std::uint64_t>(o); }
    std::int64_t read_int64(ByteOrder o = ByteOrder::big) { return get<std::int64_t>(o); }
    float read_float(ByteOrder o = ByteOrder::big) {
        return std::bit_cast<float>(get<std::uint32_t>(o));
    }
    double read_double(ByteOrder o = ByteOrder::big) {
        return std::bit_cast<double>(get<std::uint64_t>(o));
    }
    std::int64_t read_serial8(ByteOrder o = ByteOrder::big);

    // Unread bytes held now, without pulling more.
    std::uint64_t available() const noexcept { return length_ - pos_; }

    nb::object transport = nb::none();
    // The feature bytes negotiated by the connection that owns this buffer, so that reply
    // tokens test their own connection's features; None falls back to the module-level
    // final_protocol_header.
    nb::object negotiated_features = nb::none();

private:
    template <typename T>
    T get(ByteOrder order) {
        check_and_recv(sizeof(T));
        T value;
        std::memcpy(&value, storage_.data() + pos_, sizeof(T));
        pos_ += sizeof(T);
        if constexpr (sizeof(T) > 1) {
            if (order != kHostByteOrder) value = byteswap(value);
        }
        return value;
    }
    nb::bytes read_prefixed(int prefix_bits, bool with_length, bool pad);
    Transport& require_transport();
};

}  // namespace nivradb
