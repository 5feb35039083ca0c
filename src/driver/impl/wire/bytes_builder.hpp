// BytesBuilder: one Python bytes value joined from pieces that arrive in turn.
#pragma once

#include "impl/common.hpp"

namespace nivradb {

// Joins pieces into a single bytes object that is built in place: its storage grows by
// doubling (never past `max_size`), so n bytes joined cost O(n) copying whatever the
// pieces' sizes, and the value is handed out without a final copy. Memory follows the
// bytes appended, never a size announced for them. The caller checks a piece against
// max_size before appending it.
class BytesBuilder {
public:
    explicit BytesBuilder(std::uint64_t max_size) : max_size_(max_size) {}
    BytesBuilder(const BytesBuilder&) = delete;
    BytesBuilder& operator=(const BytesBuilder&) = delete;

    std::uint64_t size() const noexcept { return size_; }
    // Adds `piece` after the bytes held; size() + piece.size() must not exceed max_size.
    void append(ByteView piece);
    // The bytes joined so far, trimmed to their size; the builder is empty afterwards.
    nb::bytes take();

private:
    void grow_for(std::uint64_t needed);

    std::uint64_t max_size_;
    std::uint64_t size_ = 0;
    std::uint64_t capacity_ = 0;
    nb::object value_;  // the bytes object being built (capacity_ long), or none yet
};

}  // namespace nivradb
