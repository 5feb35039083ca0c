// ReplyBudget and ReplyLimits: how much of the stream one reply may take.
#pragma once

#include <cstdint>
#include <optional>

#include "impl/common.hpp"

namespace nivradb {

// What every reply token costs beyond its bytes on the wire: about what the token object,
// or the decoded row, and its entries in the reply's lists take in memory. With it the
// client's memory follows the budget, however small the tokens.
inline constexpr std::uint64_t kHeldTokenSize = 128;
// Every reply may take this many times MAX_BUFFER_SIZE (32 MiB with the built-in setting),
// and more where the request asked for more (see Message::reply_allowance).
inline constexpr std::uint64_t kReplyBudgetFactor = 4;
// The largest BYTE or TEXT value the servers of the family store (2 GiB - 1 bytes): the
// pieces of one value beyond it are a malformed reply.
inline constexpr std::uint64_t kMaxByteValueSize = (std::uint64_t{1} << 31) - 1;

// The bounds of one reply, fixed before it is read.
struct ReplyLimits {
    std::uint64_t budget = 0;  // bytes the tokens may take, each with kHeldTokenSize more
    // The data bytes a large-object read asked for: its SQ_LODATA data may not exceed
    // them and is not counted against the budget. Without it, such data counts.
    std::optional<std::uint64_t> lob_asked;
    // The most bytes of a BYTE or TEXT value the reply may bring in SQ_BLOB pieces, whose
    // data is not counted against the budget (their framing is).
    std::uint64_t byte_value_ceiling = kMaxByteValueSize;
};

// The budget of a reply with `max_buffer` as MAX_BUFFER_SIZE and `allowance` bytes more
// for what the request asked for; saturates instead of wrapping.
std::uint64_t reply_budget(std::uint64_t max_buffer, std::uint64_t allowance);

// Counts what a reply's tokens take against its budget: ERR_INVALID_REPLY past it.
class ReplyBudget {
public:
    explicit ReplyBudget(std::uint64_t limit) : limit_(limit), left_(limit) {}

    void take(std::uint64_t bytes) {
        if (bytes > left_) exceeded();
        left_ -= bytes;
    }
    std::uint64_t left() const noexcept { return left_; }

private:
    [[noreturn]] void exceeded() const;

    std::uint64_t limit_;
    std::uint64_t left_;
};

}  // namespace nivradb
