// Shared includes and aliases of the native core.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace nb = nanobind;

namespace nivradb {

using ByteView = std::span<const std::byte>;

// Byte-order codes taken by every multi-byte codec: 2, big-endian, is the wire order.
enum class ByteOrder : std::uint8_t { little = 1, big = 2 };

// Reverses the bytes of an integer (std::byteswap arrives only with C++23).
template <typename T>
constexpr T byteswap(T value) noexcept {
    if constexpr (sizeof(T) == 1) {
        return value;
    } else if constexpr (sizeof(T) == 2) {
        return static_cast<T>(__builtin_bswap16(static_cast<std::uint16_t>(value)));
    } else if constexpr (sizeof(T) == 4) {
        return static_cast<T>(__builtin_bswap32(static_cast<std::uint32_t>(value)));
    } else {
        static_assert(sizeof(T) == 8);
        return static_cast<T>(__builtin_bswap64(static_cast<std::uint64_t>(value)));
    }
}

// Takes ownership of a new reference returned by a C API call; nullptr (the call failed
// and set the error) raises it.
inline nb::object checked(PyObject* obj) {
    if (!obj) throw nb::python_error();
    return nb::steal(obj);
}

// A view of the bytes of a Python bytes object; valid while the object lives.
inline ByteView bytes_view(const nb::bytes& b) {
    return {reinterpret_cast<const std::byte*>(b.c_str()), b.size()};
}

// A Python str of UTF-8 text.
inline nb::str make_str(std::string_view text) {
    return nb::str(text.data(), text.size());
}

inline nb::bytes make_bytes(ByteView v) {
    return nb::bytes(reinterpret_cast<const char*>(v.data()), v.size());
}

}  // namespace nivradb
