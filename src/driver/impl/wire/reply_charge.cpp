/*
 * Raises the error for a charge larger than the budget left.
 */
#include "impl/wire/reply_charge.hpp"

#include <string>

#include "impl/utils.hpp"

namespace nivradb {

void ReplyBudget::exceeded() const {
    // Names the whole limit; the refused charge has left left_ unchanged.
    raise_error("ERR_INVALID_REPLY", {{"detail", make_str("the reply exceeds its budget of " +
                                                          std::to_string(limit_) + " bytes")}});
}

}  // namespace nivradb
