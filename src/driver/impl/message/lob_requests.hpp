// Requests of the server's large objects: routine look-up by signature, routine calls by
// handle, and the transfer of large-object contents.
#pragma once

#include "impl/message/message.hpp"

namespace nivradb {

class GetRoutineMessage final : public Message {};
class ExfpRoutineOpenMessage final : public Message {};
class ExfpRoutineCloseMessage final : public Message {};
class ExfpRoutineStatMessage final : public Message {};
class ExfpRoutineCreateMessage final : public Message {};
class ExfpRoutineTruncateMessage final : public Message {};
class ExfpRoutineSbinfoMessage final : public Message {};

class LargeObjectTransferMessage final : public Message {
public:
    nb::object send_file = nb::none();  // file whose contents a write streams
};

}  // namespace nivradb
