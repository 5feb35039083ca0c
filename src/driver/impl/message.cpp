// Placeholder classes of the request messages: the types exist so that the namespace is
// complete; building and processing of requests arrive with their subsystem.
#include "impl/bindings.hpp"
#include "impl/pickling.hpp"

namespace nivradb {

class Message {
public:
    virtual ~Message() = default;
};

// The request classes in readying order.
// clang-format off
#define NIVRADB_REQUESTS(X) \
    X(ProtocolMessage) \
    X(OpenDBMessage) \
    X(PingMessage) \
    X(PrepareMessage) \
    X(RefCursorMessage) \
    X(ExecuteMessage) \
    X(ReleaseMessage) \
    X(OpenCursorMessage) \
    X(CloseCursorMessage) \
    X(CloseConnectionMessage) \
    X(FetchMessage) \
    X(InputDescMessage) \
    X(BindOneMessage) \
    X(BindBatchWithBindMessage) \
    X(BindBatchWithPutMessage) \
    X(CommitMessage) \
    X(RollbackMessage) \
    X(BeginMessage) \
    X(GetRoutineMessage) \
    X(ExfpRoutineOpenMessage) \
    X(ExfpRoutineCloseMessage) \
    X(ExfpRoutineStatMessage) \
    X(ExfpRoutineCreateMessage) \
    X(ExfpRoutineTruncateMessage) \
    X(ExfpRoutineSbinfoMessage) \
    X(LargeObjectTransferMessage) \
    X(EotMessage) \
    X(FileReadMessage) \
    X(FetchBlobMessage) \
    X(InfoMessage) \
    X(TxStateMessage)
// clang-format on

#define NIVRADB_DECLARE(name) \
    class name : public Message {};
NIVRADB_REQUESTS(NIVRADB_DECLARE)
#undef NIVRADB_DECLARE

void bind_message_classes(nb::module_& m) {
    // Every request pickles its state; the fields arrive with the subsystem.
    register_state_pickling<Message>(nb::class_<Message>(m, "Message"), {});
#define NIVRADB_BIND(name) register_state_pickling<name>(nb::class_<name, Message>(m, #name), {});
    NIVRADB_REQUESTS(NIVRADB_BIND)
#undef NIVRADB_BIND
}

}  // namespace nivradb
