// The protocol features the client offers at negotiation: 72 named flags, eight to a byte,
// published as module attributes, and the nine-byte offer built from them once at import.
#pragma once

#include <cstddef>
#include <cstdint>

#include "impl/common.hpp"

namespace nivradb {

inline constexpr std::size_t kProtocolHeaderSize = 9;

// The nine bytes that the flags below produce, first byte first.
inline constexpr std::uint8_t kProtocolHeader[kProtocolHeaderSize] = {0xFF, 0xFC, 0x7F, 0xFC, 0x3C,
                                                                      0x8C, 0xAA, 0x97, 0x15};

// The agreed features that the driver tests: bits of the ninth agreed byte.
inline constexpr std::size_t kNegotiatedFlagsByte = 8;
enum class Feature : std::uint8_t {
    newbatch = 0x01,  // NEW-BATCH requests
    outpar = 0x04,    // parameter directions
};

// The one reader of agreed features: whether `features`, the bytes that one connection
// agreed on with its server (a bytearray), set `feature`. None, for a connection that has
// not negotiated (yet), and bytes too short to hold the flags byte read every feature as
// off: a connection never decides with the answer another connection's server gave.
bool feature_agreed(nb::handle features, Feature feature);

// Packs a tuple of tuples of flags into one byte per member tuple: element i of a member
// is bit i of its byte. Only the low 8 bits of each accumulated byte are kept.
nb::bytes get_protocol_header(nb::handle tuples);

}  // namespace nivradb
