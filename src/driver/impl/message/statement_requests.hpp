// Requests that prepare, describe, execute, open, fetch, close and release statements and
// cursors. Each is made by its cursor's factory and reads the cursor's state.
#pragma once

#include "impl/message/message.hpp"

namespace nivradb {

class PrepareMessage final : public Message {};
class InputDescMessage final : public Message {};
class ExecuteMessage final : public Message {};
class OpenCursorMessage final : public Message {};
class CloseCursorMessage final : public Message {};
class ReleaseMessage final : public Message {};
class RefCursorMessage final : public Message {};
class FetchMessage final : public Message {};

}  // namespace nivradb
