/*
 * Converts numbers and byte strings to and from wire order and moves them through growable
 * buffers. A writer appends at length_, and the byte-string writers then test whether the callback
 * should drain the buffer. SendBuffer hands everything held to its transport, while RecvBuffer
 * reads from pos_ and asks its transport for more when the unread bytes run short. The bytes from
 * pos_ to length_ are the unread ones; growing or compacting the storage may move them, so a view
 * lasts only until the next read.
 */
#include "impl/packet.hpp"

#include <algorithm>
#include <limits>

#include "impl/transport.hpp"
#include "impl/utils.hpp"

namespace nivradb {

namespace {

template <typename T>
nb::bytes to_bytes(T value, ByteOrder order) {
    if constexpr (sizeof(T) > 1) {
        if (order != kHostByteOrder) value = byteswap(value);
    }
    return nb::bytes(reinterpret_cast<const char*>(&value), sizeof(T));
}

// Looked up in the module on each call rather than cached here; it serves both as the flush
// threshold and as the cap on received lengths.
std::uint64_t max_buffer_size() {
    return nb::cast<std::uint64_t>(module_attr("MAX_BUFFER_SIZE"));
}

}  // namespace

// The narrowing casts keep the low bits without a range check: 300 with size 1 gives the single
// byte 44.
nb::bytes int_to_bytes(std::int64_t value, std::size_t size, ByteOrder order) {
    switch (size) {
        case 1:
            return to_bytes(static_cast<std::int8_t>(value), order);
        case 2:
            return to_bytes(static_cast<std::int16_t>(value), order);
        case 4:
            return to_bytes(static_cast<std::int32_t>(value), order);
        case 8:
            return to_bytes(value, order);
        default:
            throw nb::value_error("integer size must be 1, 2, 4 or 8");
    }
}

nb::bytes uint_to_bytes(std::uint64_t value, std::size_t size, ByteOrder order) {
    switch (size) {
        case 1:
            return to_bytes(static_cast<std::uint8_t>(value), order);
        case 2:
            return to_bytes(static_cast<std::uint16_t>(value), order);
        case 4:
            return to_bytes(static_cast<std::uint32_t>(value), order);
        case 8:
            return to_bytes(value, order);
        default:
            throw nb::value_error("integer size must be 1, 2, 4 or 8");
    }
}

// The swap works on integers, so the float's bit pattern goes through a uint32: 1.0 is 0x3f800000
// and gives 3f 80 00 00 in big order.
nb::bytes float_to_bytes(float value, ByteOrder order) {
    return to_bytes(std::bit_cast<std::uint32_t>(value), order);
}

nb::bytes double_to_bytes(double value, ByteOrder order) {
    return to_bytes(std::bit_cast<std::uint64_t>(value), order);
}

std::uint32_t bytes_to_uint32(ByteView data, ByteOrder order) {
    if (data.size() < 4) throw nb::value_error("need 4 bytes for a 32-bit integer");
    std::uint32_t value;
    // Copied rather than cast, because the view may start at an unaligned address; bytes after the
    // fourth are ignored.
    std::memcpy(&value, data.data(), 4);
    if (order != kHostByteOrder) value = byteswap(value);
    return value;
}

// ---------------------------------------------------------------------------------------
// Buffer

Buffer::Buffer(std::uint64_t initial_size, nb::object cb) : callback(std::move(cb)) {
    // This sets the capacity only: length_ stays 0, so the buffer starts empty.
    storage_.resize(initial_size);
}

void Buffer::resize(std::uint64_t new_size) {
    try {
        // Never shrinks below length_, so the bytes held survive a smaller request.
        storage_.resize(std::max<std::uint64_t>(new_size, length_));
    } catch (const std::bad_alloc&) {
        throw nb::python_error((PyErr_NoMemory(), nb::python_error()));
    }
}

void Buffer::check_and_expand(std::uint64_t needed) {
    const std::uint64_t cap = storage_.size();
    if (cap >= needed) return;
    // Doubling keeps repeated small writes cheap; a larger need gets 1024 bytes to spare. From a
    // capacity of 1024, a need of 1500 gives 2048 and a need of 3000 gives 4024.
    resize(needed > 2 * cap ? needed + 1024 : 2 * cap);
}

void Buffer::check_and_flush() {
    if (!callback.is_valid() || !PyObject_IsTrue(callback.ptr())) return;
    if (length_ < max_buffer_size()) return;
    nb::handle self = nb::find(this);
    // The callback sees the bytes still in place. The reset follows only when it returns, so an
    // exception leaves them held.
    callback(self);
    reset();
}

nb::bytes Buffer::get_data(std::uint64_t offset, std::int64_t count) const {
    // An offset past the end yields empty bytes, and a negative count means up to the write end.
    // With 10 bytes held, offset 4 gives 6 bytes for count -1 and 3 bytes for count 3.
    offset = std::min(offset, length_);
    std::uint64_t n = length_ - offset;
    if (count >= 0) n = std::min<std::uint64_t>(n, static_cast<std::uint64_t>(count));
    return make_bytes(ByteView(storage_.data() + offset, n));
}

void Buffer::write_bytes(ByteView data, bool pad) {
    const std::uint64_t n = data.size();
    const std::uint64_t p = (pad && (n & 1)) ? 1 : 0;
    // The pad byte is reserved together with the data, so the unchecked store below stays in
    // bounds. Expansion may move the storage, so data must not point into this buffer.
    check_and_expand(length_ + n + p);
    if (n) std::memcpy(storage_.data() + length_, data.data(), n);
    length_ += n;
    if (p) storage_[length_++] = std::byte{0};
    check_and_flush();
}

void Buffer::write_fixed_bytes(ByteView data, std::uint64_t field_size) {
    check_and_expand(length_ + field_size);
    std::byte* dst = storage_.data() + length_;
    std::memset(dst, 0, field_size);
    // Longer data is cut to the field without an error, and shorter data keeps the zeros set
    // above: 3 bytes in a field of 8 are followed by 5 zeros.
    const std::uint64_t n = std::min<std::uint64_t>(data.size(), field_size);
    if (n) std::memcpy(dst, data.data(), n);
    length_ += field_size;
    check_and_flush();
}

void Buffer::write_prefixed(ByteView data, bool pad, int prefix_bits) {
    const std::uint64_t n = data.size();
    // A value longer than its prefix can state would be cut on the wire: refuse it.
    const std::uint64_t limit = prefix_bits == 64 ? std::numeric_limits<std::uint64_t>::max()
                                                  : (std::uint64_t{1} << prefix_bits) - 1;
    // Tested before anything is written, so a refused string leaves the buffer unchanged. The
    // 64-bit limit is a separate case because shifting by 64 is undefined.
    if (n > limit) {
        PyErr_Format(PyExc_OverflowError,
                     "byte string of %llu bytes is too long for a %d-bit length",
                     static_cast<unsigned long long>(n), prefix_bits);
        throw nb::python_error();
    }
    // The prefix states n without the pad byte. These integer writers do not flush, so a flush
    // callback gets the prefix and its body together.
    switch (prefix_bits) {
        case 16:
            write_uint16(static_cast<std::uint16_t>(n));
            break;
        case 32:
            write_uint32(static_cast<std::uint32_t>(n));
            break;
        default:
            write_uint64(n);
            break;
    }
    write_bytes(data, pad);
}

void Buffer::write_bytes_with_length16(ByteView data, bool pad) {
    write_prefixed(data, pad, 16);
}
void Buffer::write_bytes_with_length32(ByteView data, bool pad) {
    write_prefixed(data, pad, 32);
}
void Buffer::write_bytes_with_length64(ByteView data, bool pad) {
    write_prefixed(data, pad, 64);
}

void Buffer::write_serial8(std::int64_t v, ByteOrder o) {
    const auto u = static_cast<std::uint64_t>(v);
    // Swapping the halves puts the low one first in big order: 0x0000000100000002 goes out as 00
    // 00 00 02 00 00 00 01. The unsigned type keeps sign bits out of the right shift.
    write_uint64((u << 32) | (u >> 32), o);
}

// ---------------------------------------------------------------------------------------
// SendBuffer

void SendBuffer::send_packet() {
    // Comes before the transport test, so sending an empty buffer raises nothing even when the
    // transport is None.
    if (length_ == 0) return;
    if (transport.is_none()) raise_error("ERR_CONNECTION_CLOSED");
    nb::inst_ptr<Transport>(transport)->write_packet(*this);
    reset();
}

// ---------------------------------------------------------------------------------------
// RecvBuffer

Transport& RecvBuffer::require_transport() {
    if (transport.is_none()) raise_error("ERR_CONNECTION_CLOSED");
    return *nb::inst_ptr<Transport>(transport);
}

void RecvBuffer::wait_for_packets_sync() {
    reset();
    require_transport().read_packet(*this);
}

void RecvBuffer::check_and_recv(std::uint64_t n) {
    if (n <= length_ - pos_) return;
    const std::uint64_t unread = length_ - pos_;
    // Unread bytes move to the front to make room, which invalidates earlier views. With length_
    // 10, pos_ 7 and n 8, the 3 unread bytes move to offset 0 and receives go on until length_
    // reaches 8.
    if (unread && pos_) std::memmove(storage_.data(), storage_.data() + pos_, unread);
    length_ = unread;
    pos_ = 0;
    Transport& t = require_transport();
    while (length_ < n) t.read_packet(*this);
}

ByteView RecvBuffer::read_view(std::uint64_t n, bool pad) {
    // The pad byte is awaited together with the data, so the view stays valid.
    const std::uint64_t p = (pad && (n & 1)) ? 1 : 0;
    check_and_recv(n + p);
    ByteView view(storage_.data() + pos_, n);
    // The pad byte is consumed but left out of the view: an odd n of 5 advances pos_ by 6.
    pos_ += n + p;
    return view;
}

nb::bytes RecvBuffer::read_bytes(std::uint64_t n, bool pad) {
    return make_bytes(read_view(n, pad));
}

nb::bytes RecvBuffer::read_prefixed(int prefix_bits, bool with_length, bool pad) {
    std::uint64_t n;
    switch (prefix_bits) {
        case 16:
            n = read_uint16();
            break;
        case 32:
            n = read_uint32();
            break;
        default:
            n = read_uint64();
            break;
    }
    // Checked before allocating or waiting for the body, so an absurd length from the peer ends in
    // an error instead of a huge buffer.
    if (n > max_buffer_size()) raise_error("ERR_CONNECTION_CLOSED");
    if (!with_length) return read_bytes(n, pad);
    const std::size_t prefix_len = static_cast<std::size_t>(prefix_bits / 8);
    std::vector<std::byte> out(prefix_len + n);
    std::uint64_t be = n;
    // Rebuilds the prefix in big order from its last byte backwards: n = 258 with 16 bits gives 01
    // 02.
    for (std::size_t i = 0; i < prefix_len; ++i) {
        out[prefix_len - 1 - i] = static_cast<std::byte>(be & 0xff);
        be >>= 8;
    }
    ByteView body = read_view(n, pad);
    if (n) std::memcpy(out.data() + prefix_len, body.data(), n);
    return make_bytes(out);
}

nb::bytes RecvBuffer::read_bytes_with_length16(bool w, bool p) {
    return read_prefixed(16, w, p);
}
nb::bytes RecvBuffer::read_bytes_with_length32(bool w, bool p) {
    return read_prefixed(32, w, p);
}
nb::bytes RecvBuffer::read_bytes_with_length64(bool w, bool p) {
    return read_prefixed(64, w, p);
}

// The skipped bytes must all arrive in the buffer first, and a pad byte is not added: the caller
// counts it in n.
void RecvBuffer::skip_bytes(std::uint64_t n) {
    check_and_recv(n);
    pos_ += n;
}

std::int64_t RecvBuffer::read_serial8(ByteOrder o) {
    const std::uint64_t u = read_uint64(o);
    // Swapping the halves is its own inverse, so this undoes write_serial8 when both use the same
    // order.
    return static_cast<std::int64_t>((u << 32) | (u >> 32));
}

}  // namespace nivradb

#include "impl/bindings.hpp"

namespace nivradb {

// Buffer is bound first because nanobind needs a base class registered before its subclasses.
// Python gets only the constructors here; the read and write methods stay on the C++ side.
void bind_buffer_classes(nb::module_& m) {
    nb::class_<Buffer>(m, "Buffer")
        .def(nb::init<std::uint64_t, nb::object>(), nb::arg("initial_size") = 1024,
             nb::arg("callback") = nb::none());
    nb::class_<RecvBuffer, Buffer>(m, "RecvBuffer")
        .def(nb::init<std::uint64_t, nb::object>(), nb::arg("initial_size") = 1024,
             nb::arg("callback") = nb::none());
    nb::class_<SendBuffer, Buffer>(m, "SendBuffer")
        .def(nb::init<std::uint64_t, nb::object>(), nb::arg("initial_size") = 1024,
             nb::arg("callback") = nb::none());
}

}  // namespace nivradb
