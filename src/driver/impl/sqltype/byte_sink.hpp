// Where a value's encoder writes the value's bytes. Each type has one function that turns a
// Python value into its bytes; the bind frame, the PUT row image and a codec object's packet
// all take those bytes through a sink, so no type has two writers of the same bytes.
//
// StringSink appends to a growing string (a PUT row image, the rows of a batch); SendSink
// writes into a send buffer (a bind frame whose length is known before its bytes);
// FrameSink holds the bytes of one value until its frame is written around them: on the
// stack for the usual short value, and as a borrowed view where the value's bytes already
// exist (a byte string), so that framing costs no copy.
#pragma once

#include <array>
#include <cstring>
#include <string>

#include "impl/common.hpp"
#include "impl/wire/packet.hpp"

namespace nivradb {

// The writes every sink offers, made from its `extend`: `extend(n)` gives room for n more
// bytes at the end, which the caller fills, and `truncate(size)` gives back what it did not
// use. The encoders are templates over the sink, so a write costs no indirect call.
template <typename Sink>
class SinkWrites {
public:
    void append(ByteView bytes) {
        if (!bytes.empty()) std::memcpy(sink().extend(bytes.size()), bytes.data(), bytes.size());
    }
    void append(const char* data, std::size_t n) {
        sink().append(ByteView{reinterpret_cast<const std::byte*>(data), n});
    }
    void push(std::uint8_t b) { *sink().extend(1) = std::byte{b}; }
    void fill(std::size_t n, std::uint8_t b) {
        if (n) std::memset(sink().extend(n), b, n);
    }
    // Bytes that outlive the sink's use (a Python object's storage): a sink may keep the
    // view instead of copying them.
    void append_lasting(ByteView bytes) { sink().append(bytes); }

private:
    Sink& sink() { return static_cast<Sink&>(*this); }
};

class StringSink final : public SinkWrites<StringSink> {
public:
    explicit StringSink(std::string& out) : out_(out) {}

    std::byte* extend(std::size_t n) {
        const std::size_t start = out_.size();
        out_.resize(start + n);
        return reinterpret_cast<std::byte*>(out_.data() + start);
    }
    void truncate(std::size_t size) { out_.resize(size); }
    std::size_t size() const { return out_.size(); }
    // Appended in one step, without zero-filling room first.
    void append(ByteView bytes) {
        out_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    using SinkWrites::append;

private:
    std::string& out_;
};

class SendSink final : public SinkWrites<SendSink> {
public:
    explicit SendSink(SendBuffer& buf) : buf_(buf) {}

    std::byte* extend(std::size_t n) {
        std::byte* room = buf_.reserve_tail(n).data();
        buf_.commit(n);
        return room;
    }
    void truncate(std::size_t size) { buf_.truncate(size); }
    std::size_t size() const { return static_cast<std::size_t>(buf_.length()); }

private:
    SendBuffer& buf_;
};

class FrameSink final : public SinkWrites<FrameSink> {
public:
    FrameSink() = default;
    FrameSink(const FrameSink&) = delete;
    FrameSink& operator=(const FrameSink&) = delete;

    std::byte* extend(std::size_t n) {
        settle();
        const std::size_t start = size_;
        size_ += n;
        if (!on_heap_ && size_ <= inline_.size()) return inline_.data() + start;
        if (!on_heap_) {
            heap_.assign(reinterpret_cast<const char*>(inline_.data()), start);
            on_heap_ = true;
        }
        heap_.resize(size_);
        return reinterpret_cast<std::byte*>(heap_.data() + start);
    }
    void truncate(std::size_t size) {
        settle();
        size_ = size;
        if (on_heap_) heap_.resize(size);
    }
    std::size_t size() const { return borrowed_ ? lasting_.size() : size_; }
    void append_lasting(ByteView bytes) {
        if (size() == 0) {
            lasting_ = bytes;
            borrowed_ = true;
            return;
        }
        append(bytes);
    }

    // The bytes written; valid while the sink and any lasting bytes it took live.
    ByteView view() const {
        if (borrowed_) return lasting_;
        if (on_heap_) return {reinterpret_cast<const std::byte*>(heap_.data()), size_};
        return {inline_.data(), size_};
    }

private:
    static constexpr std::size_t kInlineBytes = 1024;  // a batch's usual value fits

    // Turns a borrowed view into bytes of the sink's own before more are written.
    void settle() {
        if (!borrowed_) return;
        borrowed_ = false;
        const ByteView bytes = lasting_;
        size_ = 0;
        append(bytes);
    }

    std::array<std::byte, kInlineBytes> inline_;
    std::string heap_;      // holds the bytes once they outgrow the inline room
    bool on_heap_ = false;  // and from then on
    std::size_t size_ = 0;
    ByteView lasting_;
    bool borrowed_ = false;
};

}  // namespace nivradb
