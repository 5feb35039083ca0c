#include "impl/sqltype/byte.hpp"

#include <array>

#include "impl/utils.hpp"

namespace nivradb {

namespace {

// The 64-byte BYTE/TEXT descriptor: 16 zero bytes, the size as a big-endian 64-bit
// integer, 40 zero bytes.
constexpr std::size_t kDescriptorSize = 64;
constexpr std::size_t kDescriptorSizeOffset = 16;

}  // namespace

void SQLBYTE::convert_py_to_packet() {
    std::array<std::byte, kDescriptorSize> descriptor{};
    const auto value = static_cast<std::uint64_t>(size);
    for (std::size_t i = 0; i < 8; ++i)
        descriptor[kDescriptorSizeOffset + i] = static_cast<std::byte>(value >> (56 - 8 * i));
    packet = make_bytes(descriptor);
}

void SQLBYTE::pack_not_none() {
    convert_py_to_packet();
    SendBuffer& buf = out();
    buf.write_uint16(data_type);
    buf.write_bytes_with_length32(packet_view(packet));
}

}  // namespace nivradb
