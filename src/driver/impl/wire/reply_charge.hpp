// ReplyBudget: what one reply may make the client hold, charged as the reply is read, and
// what holding each kind of thing a reply brings costs.
//
// Every charge is made before the bytes it is for are read and before anything is made of
// them, so no reply, however its tokens are built, makes the client hold much more than
// its budget. A charge is what holding the thing costs in memory, not its size on the
// wire: a value of two bytes becomes an object of thirty.
#pragma once

#include <cstdint>

#include "impl/common.hpp"

namespace nivradb {

// What holding each kind of thing costs beyond its bytes on the wire, as measured on 64-bit
// CPython 3.10 to 3.13 and rounded up.
//
// A token object, and its entries in the reply's lists (a token object measured 95 to 170
// bytes). A row decoded without a token counts it too: it becomes a tuple.
inline constexpr std::uint64_t kHeldTokenSize = 128;
// A bytes object beyond its data (the empty one is shared and costs nothing).
inline constexpr std::uint64_t kHeldBytesSize = 48;
// A descriptor of a column or a parameter, or a result of a routine, and its entry in its
// token's list; its byte strings and its value are charged on their own.
inline constexpr std::uint64_t kHeldItemSize = 128;
// A decoded value: the slot it is decoded into, its entry in its row's tuple, and the object
// it becomes when that object is small (an int, a float, a date). Larger objects bring
// their bytes on the wire, which are charged too.
inline constexpr std::uint64_t kHeldValueSize = 64;
// The SQ_TUPLE code, warning flag and size word in front of every row image, and its pad
// byte at most.
inline constexpr std::uint64_t kRowFramingSize = 9;

// What a row of `width` values costs beyond its image: its framing, its tuple, and each of
// its values. Charged once per row, so that the values are not counted one by one.
constexpr std::uint64_t held_row_cost(std::uint64_t width) noexcept {
    return kRowFramingSize + kHeldTokenSize + width * kHeldValueSize;
}

// Counts what a reply makes the client hold against its budget: ERR_INVALID_REPLY past it.
// Bytes charged as part of an item (take_item) are remembered, so that the reader that
// charges a token's wire bytes once the token is read charges only the bytes no item did.
class ReplyBudget {
public:
    explicit ReplyBudget(std::uint64_t limit) : limit_(limit), left_(limit) {}

    void take(std::uint64_t bytes) {
        if (bytes > left_) exceeded();
        left_ -= bytes;
    }
    // Charges `wire` bytes about to be read and the `held` bytes more that holding what is
    // made of them costs.
    void take_item(std::uint64_t wire, std::uint64_t held) {
        if (wire > left_ || held > left_ - wire) exceeded();
        left_ -= wire + held;
        covered_ += wire;
    }
    std::uint64_t left() const noexcept { return left_; }
    // The wire bytes charged by take_item so far.
    std::uint64_t covered() const noexcept { return covered_; }

private:
    [[noreturn]] void exceeded() const;

    std::uint64_t limit_;
    std::uint64_t left_;
    std::uint64_t covered_ = 0;
};

}  // namespace nivradb
