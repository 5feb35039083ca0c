// Growable byte buffers with wire-order codecs: SendBuffer collects a request,
// RecvBuffer serves a reply and pulls more bytes from the transport on demand.
//
// Every multi-byte codec takes a byte order (default big-endian, the wire order) and
// swaps the value's bytes when that order differs from the host's, so the bytes in a
// buffer never depend on the host. Length prefixes of byte strings are always big-endian.
#pragma once

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "impl/common.hpp"
#include "impl/module/constants.hpp"
#include "impl/wire/reply_charge.hpp"

namespace nivradb {

class Transport;

// Host byte order as the buffer codecs compare it with the requested order; the module
// publishes the same value as SYS_BYTE_ORDER (state().sys_byte_order).
constexpr ByteOrder kHostByteOrder =
    std::endian::native == std::endian::big ? ByteOrder::big : ByteOrder::little;

constexpr std::uint64_t kDefaultBufferSize = 1024;
// The most storage one buffer may hold (1 TiB). A larger size is refused with MemoryError
// before the allocator is asked: no machine the driver runs on can serve it, and some
// allocators (those of memory checkers among them) abort on such a request instead of
// failing it.
constexpr std::uint64_t kMaxStorageSize = std::uint64_t{1} << 40;

// Byte conversions outside a buffer, with the same swapping rule.
nb::bytes int_to_bytes(std::int64_t value, std::size_t size, ByteOrder order = ByteOrder::big);
nb::bytes uint_to_bytes(std::uint64_t value, std::size_t size, ByteOrder order = ByteOrder::big);
nb::bytes float_to_bytes(float value, ByteOrder order = ByteOrder::big);
nb::bytes double_to_bytes(double value, ByteOrder order = ByteOrder::big);
// Reads the first four bytes; fewer than four raise ValueError.
std::uint32_t bytes_to_uint32(ByteView data, ByteOrder order = ByteOrder::big);
// Same for a Python object: None raises TypeError "expected bytes, NoneType found".
std::uint32_t bytes_to_uint32(nb::handle data, ByteOrder order = ByteOrder::big);

// The bytes of a Python bytes object for the byte-string writers: anything else, None
// included, raises TypeError "expected bytes, <type> found".
ByteView checked_bytes_view(nb::handle data);

class Buffer {
public:
    explicit Buffer(std::uint64_t initial_size = kDefaultBufferSize,
                    nb::object callback = nb::none());
    virtual ~Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // Reallocates storage to exactly new_size bytes (never below the bytes held).
    void resize(std::uint64_t new_size);
    void reset() noexcept { length_ = pos_ = 0; }
    // Forgets the bytes written from `length` on (a write end already before it stays).
    void truncate(std::uint64_t length) noexcept { length_ = std::min(length_, length); }
    // Hands the bytes held to the callback once MAX_BUFFER_SIZE is reached (send buffers).
    void check_and_flush();
    // Grows storage to hold at least `needed` bytes: doubling, or needed + 1024 when
    // doubling is not enough.
    void check_and_expand(std::uint64_t needed);
    // A copy of `count` bytes from `offset` (count -1: up to the write end).
    nb::bytes get_data(std::uint64_t offset = 0, std::int64_t count = -1) const;

    // Byte-string writers; each ends with the flush test. A value longer than its length
    // prefix can state raises OverflowError before anything is written.
    void write_bytes(ByteView data, bool pad = true);
    void write_fixed_bytes(ByteView data, std::uint64_t field_size);
    void write_bytes_with_length16(ByteView data, bool pad = true);
    void write_bytes_with_length32(ByteView data, bool pad = true);
    void write_bytes_with_length64(ByteView data, bool pad = true);
    // The same for Python objects, which must be bytes (None raises TypeError).
    void write_bytes(nb::handle data, bool pad = true) {
        write_bytes(checked_bytes_view(data), pad);
    }
    void write_fixed_bytes(nb::handle data, std::uint64_t field_size) {
        write_fixed_bytes(checked_bytes_view(data), field_size);
    }
    void write_bytes_with_length16(nb::handle data, bool pad = true) {
        write_bytes_with_length16(checked_bytes_view(data), pad);
    }
    void write_bytes_with_length32(nb::handle data, bool pad = true) {
        write_bytes_with_length32(checked_bytes_view(data), pad);
    }
    void write_bytes_with_length64(nb::handle data, bool pad = true) {
        write_bytes_with_length64(checked_bytes_view(data), pad);
    }

    // Fixed-width writers; none of them flushes.
    void write_uint8(std::uint8_t v) { put(v, ByteOrder::big); }
    void write_int8(std::int8_t v) { put(v, ByteOrder::big); }
    void write_uint16(std::uint16_t v, ByteOrder o = ByteOrder::big) { put(v, o); }
    void write_int16(std::int16_t v, ByteOrder o = ByteOrder::big) { put(v, o); }
    void write_uint32(std::uint32_t v, ByteOrder o = ByteOrder::big) { put(v, o); }
    void write_int32(std::int32_t v, ByteOrder o = ByteOrder::big) { put(v, o); }
    void write_uint64(std::uint64_t v, ByteOrder o = ByteOrder::big) { put(v, o); }
    void write_int64(std::int64_t v, ByteOrder o = ByteOrder::big) { put(v, o); }
    void write_float(float v, ByteOrder o = ByteOrder::big) {
        put(std::bit_cast<std::uint32_t>(v), o);
    }
    void write_double(double v, ByteOrder o = ByteOrder::big) {
        put(std::bit_cast<std::uint64_t>(v), o);
    }
    // An 8-byte serial travels as its low 32-bit half, then its high half.
    void write_serial8(std::int64_t v, ByteOrder o = ByteOrder::big);

    std::uint64_t capacity() const noexcept { return capacity_; }
    std::uint64_t length() const noexcept { return length_; }
    std::uint64_t pos() const noexcept { return pos_; }
    // The bytes held, from the start of storage to the write end.
    ByteView data() const noexcept { return {storage_.get(), static_cast<std::size_t>(length_)}; }
    std::byte* raw() noexcept { return storage_.get(); }

    // Room for `n` more bytes after the write end, for a producer that fills storage in
    // place (a socket receive); `commit` then counts the bytes it wrote. The span is
    // valid until the next write or resize.
    std::span<std::byte> reserve_tail(std::uint64_t n);
    void commit(std::uint64_t n) noexcept { length_ += n; }

    // A memoryview of `size` bytes of storage from `offset`, lent to Python code (a
    // socket's send or recv_into). While that view, or any view taken from it, is alive
    // the storage cannot reallocate: a growth raises BufferError instead of freeing memory
    // a view still points into. The buffer must be a Python object; the view keeps it.
    nb::object lend(std::uint64_t offset, std::uint64_t size, bool writable);
    // The same guard for storage handed to a system call while the interpreter lock is
    // released: the storage cannot reallocate between pin and unpin.
    void pin() noexcept { ++lent_views_; }
    void unpin() noexcept { --lent_views_; }

    // Called with the buffer itself when a byte-string write leaves MAX_BUFFER_SIZE or
    // more bytes held. A buffer with a callback must be a Python-owned instance.
    nb::object callback;

protected:
    template <typename T>
    void put(T value, ByteOrder order) {
        if (capacity_ - length_ < sizeof(T)) grow_for(sizeof(T));
        if constexpr (sizeof(T) > 1) {
            if (order != kHostByteOrder) value = byteswap(value);
        }
        std::memcpy(storage_.get() + length_, &value, sizeof(T));
        length_ += sizeof(T);
    }
    // A fixed-width write doubles the storage once; a tiny buffer grows to fit.
    void grow_for(std::uint64_t width);
    void write_prefixed(ByteView data, bool pad, int prefix_bits);

    std::unique_ptr<std::byte[]> storage_;
    std::uint64_t capacity_ = 0;
    std::uint64_t length_ = 0;
    std::uint64_t pos_ = 0;

private:
    friend struct LentStorage;
    friend class FlushLimitHold;
    friend class FlushDeferral;
    std::uint64_t lent_views_ = 0;                   // views of the storage alive in Python
    bool flush_limit_holds_ = false;                 // a FlushLimitHold is open
    bool flushes_deferred_ = false;                  // a FlushDeferral is open
    std::optional<std::uint64_t> held_flush_limit_;  // the limit it read
};

// Holds the flush limit of a buffer while one request writes many values into it: the
// first flush test reads MAX_BUFFER_SIZE as always, the later ones compare with that value
// instead of looking the attribute up again for every byte string. The buffer still
// flushes as soon as it holds the limit. Holds nest; the outermost one ends the hold.
class FlushLimitHold {
public:
    explicit FlushLimitHold(Buffer& buf);
    ~FlushLimitHold();
    FlushLimitHold(const FlushLimitHold&) = delete;
    FlushLimitHold& operator=(const FlushLimitHold&) = delete;

private:
    Buffer& buf_;
    bool outer_;  // a hold was open already
};

// Keeps every byte of a request in the buffer while its values are typed: no flush test
// hands bytes to the callback until the deferral ends, so a value that fails to type
// leaves nothing of the request sent and the session in step. Deferrals nest.
class FlushDeferral {
public:
    explicit FlushDeferral(Buffer& buf) : buf_(buf), outer_(buf.flushes_deferred_) {
        buf_.flushes_deferred_ = true;
    }
    ~FlushDeferral() { buf_.flushes_deferred_ = outer_; }
    FlushDeferral(const FlushDeferral&) = delete;
    FlushDeferral& operator=(const FlushDeferral&) = delete;

private:
    Buffer& buf_;
    bool outer_;
};

class SendBuffer : public Buffer {
public:
    using Buffer::Buffer;
    // Hands the bytes held to the transport and starts again; an empty buffer sends nothing.
    // When the transport fails the bytes stay in the buffer.
    void send_packet();
    nb::object transport = nb::none();
};

class RecvBuffer : public Buffer {
public:
    using Buffer::Buffer;

    // Starts a reply: drops what is held and reads exactly one receive.
    void wait_for_packets_sync();
    // Makes at least n unread bytes available, pulling receives from the transport. A
    // count above MAX_BUFFER_SIZE cannot come from a sound reply: ERR_INVALID_REPLY.
    void check_and_recv(std::uint64_t n) {
        if (n > length_ - pos_) pull(n);
    }

    // A view of the next n bytes; one pad byte after them is consumed too when n is odd
    // and pad is set. Valid until the next read: no copy is made. Charges nothing: the
    // caller charges what it makes of the bytes.
    ByteView read_view(std::uint64_t n, bool pad = true);
    // The byte-string readers charge the string (its bytes, and kHeldBytesSize unless it
    // is empty) to the budget of the reply being read, if any, before they read it.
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
    // Bytes read since the reply began (wait_for_packets_sync): the difference of two
    // readings is what the reads between them took from the stream.
    std::uint64_t consumed() const noexcept { return consumed_before_ + pos_; }

    // Charges `wire` bytes about to be read, and `held` bytes more for holding what is
    // made of them, to the budget of the reply being read; nothing while no reply budget
    // is set (a token read on its own).
    void charge(std::uint64_t wire, std::uint64_t held) {
        if (budget_) budget_->take_item(wire, held);
    }

    nb::object transport = nb::none();
    // The feature bytes negotiated by the connection that owns this buffer, so that reply
    // tokens test their own connection's features; None (not negotiated) reads every
    // feature as off.
    nb::object negotiated_features = nb::none();

private:
    template <typename T>
    T get(ByteOrder order) {
        check_and_recv(sizeof(T));
        T value;
        std::memcpy(&value, storage_.get() + pos_, sizeof(T));
        pos_ += sizeof(T);
        if constexpr (sizeof(T) > 1) {
            if (order != kHostByteOrder) value = byteswap(value);
        }
        return value;
    }
    void pull(std::uint64_t n);
    nb::bytes read_prefixed(int prefix_bits, bool with_length, bool pad);

    std::uint64_t consumed_before_ = 0;  // bytes read and dropped from storage this reply
    ReplyBudget* budget_ = nullptr;      // the budget of the reply being read, if any
    friend class ReplyBudgetScope;
};

// Sets the budget that the reads from `buf` charge while one reply is read, and restores
// the one before when it ends.
class ReplyBudgetScope {
public:
    ReplyBudgetScope(RecvBuffer& buf, ReplyBudget& budget)
        : buf_(buf), outer_(std::exchange(buf.budget_, &budget)) {}
    ~ReplyBudgetScope() { buf_.budget_ = outer_; }
    ReplyBudgetScope(const ReplyBudgetScope&) = delete;
    ReplyBudgetScope& operator=(const ReplyBudgetScope&) = delete;

private:
    RecvBuffer& buf_;
    ReplyBudget* outer_;
};

// The transport set in a buffer; none (or another type) raises ERR_CONNECTION_CLOSED.
Transport& buffer_transport(const nb::object& transport);

// MAX_BUFFER_SIZE as the module holds it now (kMaxBufferSize while it is absent).
std::uint64_t max_buffer_size();

}  // namespace nivradb
