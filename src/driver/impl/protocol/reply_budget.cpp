/*
 * Scales the buffer size, then adds the allowance, clamping each step.
 */
#include "impl/protocol/reply_budget.hpp"

#include <limits>

namespace nivradb {

std::uint64_t reply_budget(std::uint64_t max_buffer, std::uint64_t allowance) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Tested by division because the product itself would wrap above 2^62 - 1.
    const std::uint64_t base =
        max_buffer > kMax / kReplyBudgetFactor ? kMax : max_buffer * kReplyBudgetFactor;
    // Once base is kMax, any allowance leaves it there.
    return allowance > kMax - base ? kMax : base + allowance;
}

}  // namespace nivradb
