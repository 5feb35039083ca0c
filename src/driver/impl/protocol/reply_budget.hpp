// ReplyLimits: how much of the stream one reply may take, and what it may make the client
// hold (counted by the ReplyBudget of impl/wire/reply_charge.hpp).
#pragma once

#include <cstdint>
#include <optional>

#include "impl/common.hpp"
#include "impl/wire/reply_charge.hpp"

namespace nivradb {

// Every reply may take this many times MAX_BUFFER_SIZE (32 MiB with the built-in setting),
// and more where the request asked for more (see Message::reply_allowance).
inline constexpr std::uint64_t kReplyBudgetFactor = 4;
// The largest BYTE or TEXT value the servers of the family store (2 GiB - 1 bytes): the
// pieces of one value beyond it are a malformed reply.
inline constexpr std::uint64_t kMaxByteValueSize = (std::uint64_t{1} << 31) - 1;

// The bounds of one reply, fixed before it is read.
struct ReplyLimits {
    std::uint64_t budget = 0;  // what the reply may make the client hold (see ReplyBudget)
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

}  // namespace nivradb
