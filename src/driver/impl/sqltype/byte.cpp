#include "impl/sqltype/byte.hpp"

#include <array>

#include "impl/utils.hpp"

namespace nivradb {

namespace {

// The 64-byte BYTE/TEXT descriptor: 16 zero bytes, the size as a big-endian 64-bit
// integer, 40 zero bytes.
constexpr std::size_t kDescriptorSize = 64;
constexpr std::size_t kDescriptorSizeOffset = 16;

// The 64-byte descriptor announcing `size` bytes.
nb::object descriptor_of(std::int64_t size) {
    std::array<std::byte, kDescriptorSize> descriptor{};
    const auto value = static_cast<std::uint64_t>(size);
    for (std::size_t i = 0; i < 8; ++i)
        descriptor[kDescriptorSizeOffset + i] = static_cast<std::byte>(value >> (56 - 8 * i));
    return make_bytes(descriptor);
}

}  // namespace

void SQLBYTE::convert_py_to_packet() {
    packet = descriptor_of(size);
}

void SQLBYTE::fill_frame(BindFrame& frame) const {
    SQLType::fill_frame(frame);
    frame.size = size;
}

void SQLBYTE::adopt_frame(const BindFrame& frame) {
    size = frame.size;
}

// Type code, then the descriptor with a 32-bit length; the value follows as blob pieces.
void bind_blob_descriptor(nb::handle, BindFrame& frame, SendBuffer& out) {
    nb::object packet = descriptor_of(frame.size);
    if (frame.image) *frame.image = packet;
    out.write_uint16(frame.code);
    out.write_bytes_with_length32(packet_view(packet));
}

}  // namespace nivradb
