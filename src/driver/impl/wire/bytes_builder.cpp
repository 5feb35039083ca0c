#include "impl/wire/bytes_builder.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace nivradb {

namespace {

// The first storage a non-empty value gets: small values stay small, and a value of many
// pieces skips the first few doublings.
constexpr std::uint64_t kFirstCapacity = 64 * 1024;

}  // namespace

void BytesBuilder::grow_for(std::uint64_t needed) {
    std::uint64_t capacity = std::max({needed, capacity_ * 2, kFirstCapacity});
    capacity = std::min(capacity, std::max(needed, max_size_));
    if (!value_.is_valid()) {
        value_ = nb::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity)));
        if (!value_.is_valid()) throw nb::python_error();
    } else {
        // The object is ours alone, which is what resizing in place asks for; on failure
        // it is freed and the error set.
        PyObject* resized = value_.release().ptr();
        if (_PyBytes_Resize(&resized, static_cast<Py_ssize_t>(capacity)) != 0)
            throw nb::python_error();
        value_ = nb::steal(resized);
    }
    capacity_ = capacity;
}

void BytesBuilder::append(ByteView piece) {
    if (piece.empty()) return;
    const std::uint64_t needed = size_ + piece.size();
    if (needed > capacity_) grow_for(needed);
    std::memcpy(PyBytes_AS_STRING(value_.ptr()) + size_, piece.data(), piece.size());
    size_ = needed;
}

nb::bytes BytesBuilder::take() {
    if (!value_.is_valid()) return nb::bytes("", 0);
    PyObject* value = value_.release().ptr();
    capacity_ = 0;
    const std::uint64_t size = std::exchange(size_, 0);
    if (_PyBytes_Resize(&value, static_cast<Py_ssize_t>(size)) != 0) throw nb::python_error();
    return nb::steal<nb::bytes>(value);
}

}  // namespace nivradb
