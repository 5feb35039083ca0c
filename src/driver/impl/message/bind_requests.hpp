// Requests that send parameter values: one row, a NEW-BATCH batch, or a PUT batch.
#pragma once

#include "impl/message/message.hpp"

namespace nivradb {

class BindOneMessage final : public Message {};
class BindBatchWithBindMessage final : public Message {};

class BindBatchWithPutMessage final : public Message {
public:
    std::uint32_t count = 0;  // parameter rows the batch sends
};

}  // namespace nivradb
