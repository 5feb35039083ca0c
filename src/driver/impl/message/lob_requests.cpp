#include "impl/message/lob_requests.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "impl/process_watch.hpp"
#include "impl/sqli/bind.hpp"
#include "impl/sqli/control_tokens.hpp"
#include "impl/sqli/lob.hpp"
#include "impl/sqli/lob_struct.hpp"
#include "impl/sqli/reply.hpp"
#include "impl/sqli/routine.hpp"
#include "impl/sqli/sqli_writer.hpp"
#include "impl/sqltype/integer.hpp"
#include "impl/sqltype/udt.hpp"
#include "impl/utils.hpp"
#include "impl/wire/packet.hpp"

namespace nivradb {

namespace {

// Type names under which the routines take their structured arguments.
constexpr const char* kLocatorTypeName = "blob";
constexpr const char* kSpecTypeName = "qzx_lo_spec";
constexpr const char* kStatTypeName = "qzx_lo_stat";

// The status structure handed to the stat routine for it to fill in: its own 32-bit length
// (2) and two zero bytes.
constexpr char kEmptyStatus[] = {0, 0, 0, 2, 0, 0};

constexpr std::uint64_t kMax16 = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();

template <typename T, typename... Args>
nb::object new_object(Args&&... args) {
    return nb::cast(new T(std::forward<Args>(args)...), nb::rv_policy::take_ownership);
}

nb::object integer_value(std::int64_t value) {
    return new_object<SQLINT>(nb::int_(value));
}

nb::object udt_value(nb::object bytes, const char* type_name) {
    nb::object codec = new_object<SQLSENDRECV>(std::move(bytes));
    nb::cast<SQLSENDRECV&>(codec).udt_name = type_name;
    return codec;
}

// SQ_EXFPROUTINE naming the routine by the message's dbname and handle, SQ_BIND with the
// arguments, SQ_EOT: one list, packed and traced as a whole.
void write_routine_call(const Message& message, SendBuffer& buf, nb::list arguments) {
    const auto count = static_cast<std::uint16_t>(nb::len(arguments));  // the routines take 1 to 3
    nb::object routine = new_object<SQ_EXFPROUTINE>();
    auto& call = nb::cast<SQ_EXFPROUTINE&>(routine);
    call.dbname = message.dbname;
    call.handle = static_cast<std::uint32_t>(message.handle);  // the same 32 bits
    call.params_count = count;
    call.fparams = 0;
    nb::object bind = new_object<SQ_BIND>(count);
    nb::cast<SQ_BIND&>(bind).values = std::move(arguments);
    nb::list tokens;
    tokens.append(routine);
    tokens.append(bind);
    tokens.append(new_object<SQ_EOT>());
    write_sqlis_to_buffer(tokens, buf);
}

[[noreturn]] void field_out_of_range(const char* field, std::uint64_t value, std::uint64_t limit) {
    raise_error(
        "ERR_LOB_FIELD_OUT_OF_RANGE",
        {{"field", nb::str(field)}, {"value", nb::int_(value)}, {"limit", nb::int_(limit)}});
}

// Where the pieces of a streamed write come from: the file's next bytes, or slices of the
// bytes held. Each piece must be exactly as long as announced. A file is used whenever one
// is set: the writer decided it is the source, and its truth value is its own code, which
// may answer anything at any time.
class PieceSource {
public:
    PieceSource(nb::object file, nb::object data, std::uint64_t total)
        : file_(std::move(file)),
          data_(std::move(data)),
          total_(total),
          from_file_(!file_.is_none()) {}

    // Checks, before anything is sent, that the held bytes cover the total.
    void check_held_bytes() const {
        if (from_file_) return;
        const auto held = held_size();
        if (held < total_) {
            raise_error("ERR_LOB_SOURCE_MISMATCH",
                        {{"actual", nb::int_(held)}, {"expected", nb::int_(total_)}});
        }
    }

    // The piece of `size` bytes at `position`.
    nb::bytes piece(std::uint64_t position, std::uint64_t size) const {
        if (!from_file_) {
            // Copied only from within the bytes object actually held.
            const auto held = held_size();
            if (position > held || size > held - position) {
                raise_error("ERR_LOB_SOURCE_MISMATCH",
                            {{"actual", nb::int_(held)}, {"expected", nb::int_(total_)}});
            }
            const char* start = PyBytes_AS_STRING(data_.ptr()) + position;
            return nb::bytes(start, static_cast<std::size_t>(size));
        }
        // An unbuffered file may hand out less than asked before its end: it is read until
        // the piece is complete or it has nothing more.
        nb::object got = read_bytes(size);
        auto got_size = static_cast<std::uint64_t>(PyBytes_GET_SIZE(got.ptr()));
        while (got_size < size) {
            nb::object more = read_bytes(size - got_size);
            if (PyBytes_GET_SIZE(more.ptr()) == 0) break;
            got = nb::steal(PyNumber_Add(got.ptr(), more.ptr()));
            if (!got.is_valid()) throw nb::python_error();
            got_size = static_cast<std::uint64_t>(PyBytes_GET_SIZE(got.ptr()));
        }
        if (got_size != size) {
            // The file ended early (or gave more than asked): the announced total can no
            // longer be met, so nothing of this piece is sent.
            raise_error("ERR_LOB_SOURCE_MISMATCH", {{"actual", nb::int_(position + got_size)},
                                                    {"expected", nb::int_(total_)}});
        }
        return nb::borrow<nb::bytes>(got);
    }

private:
    // The length of the held bytes; TypeError when they are no bytes object.
    std::uint64_t held_size() const {
        if (!PyBytes_Check(data_.ptr())) {
            PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "bytes",
                         Py_TYPE(data_.ptr())->tp_name);
            throw nb::python_error();
        }
        return static_cast<std::uint64_t>(PyBytes_GET_SIZE(data_.ptr()));
    }
    nb::object read_bytes(std::uint64_t size) const {
        static const InternedName kRead("read");
        // A file object's read lets go of the interpreter lock while the system reads.
        nb::object got = call_foreign_method(file_, kRead.ptr(), {nb::int_(size)}, ExitWait::none);
        if (!PyBytes_Check(got.ptr())) {
            PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "bytes",
                         Py_TYPE(got.ptr())->tp_name);
            throw nb::python_error();
        }
        return got;
    }

    nb::object file_;
    nb::object data_;
    std::uint64_t total_;
    bool from_file_;
};

void send_piece(SendBuffer& buf, const nb::bytes& piece) {
    buf.write_uint16(static_cast<std::uint16_t>(piece.size()));  // at most the checked chunk_size
    buf.write_bytes(bytes_view(piece), true);
    buf.send_packet();
}

}  // namespace

void GetRoutineMessage::build_packet_data(SendBuffer& buf) {
    nb::object lookup = new_object<SQ_GETROUTINE>();
    nb::cast<SQ_GETROUTINE&>(lookup).signature = routine_name;
    nb::list tokens;
    tokens.append(lookup);
    tokens.append(new_object<SQ_EOT>());
    write_sqlis_to_buffer(tokens, buf);
}

void ExfpRoutineOpenMessage::build_packet_data(SendBuffer& buf) {
    nb::list arguments;
    arguments.append(udt_value(blob_locator, kLocatorTypeName));
    arguments.append(integer_value(lob_open_type));
    write_routine_call(*this, buf, std::move(arguments));
}

void ExfpRoutineCloseMessage::build_packet_data(SendBuffer& buf) {
    nb::list arguments;
    arguments.append(integer_value(lo_fd));
    write_routine_call(*this, buf, std::move(arguments));
}

void ExfpRoutineStatMessage::build_packet_data(SendBuffer& buf) {
    nb::list arguments;
    arguments.append(integer_value(lo_fd));
    arguments.append(udt_value(nb::bytes(kEmptyStatus, sizeof kEmptyStatus), kStatTypeName));
    write_routine_call(*this, buf, std::move(arguments));
}

void ExfpRoutineCreateMessage::build_packet_data(SendBuffer& buf) {
    // A fresh specification and an empty locator for every request.
    LOBDescriptor spec;
    const LOBLocator locator;
    nb::list arguments;
    arguments.append(udt_value(spec.get_raw_lob_descriptor(), kSpecTypeName));
    arguments.append(integer_value(kDefaultLobOpenType));
    arguments.append(udt_value(locator.get_raw_lob_locator(), kLocatorTypeName));
    write_routine_call(*this, buf, std::move(arguments));
}

void ExfpRoutineTruncateMessage::build_packet_data(SendBuffer& buf) {
    nb::list arguments;
    arguments.append(integer_value(lo_fd));
    arguments.append(new_object<SQLINT8>(nb::int_(new_size)));
    write_routine_call(*this, buf, std::move(arguments));
}

void LargeObjectTransferMessage::send(SendBuffer& buf) {
    // Every value is checked against its header field before the first byte leaves.
    if (optype < 0 || static_cast<std::uint64_t>(optype) > kMax16)
        field_out_of_range("optype", static_cast<std::uint32_t>(optype), kMax16);
    const auto descriptor = static_cast<std::uint32_t>(lo_fd);
    if (descriptor > kMax16) field_out_of_range("lo_fd", descriptor, kMax16);
    if (total_size > kMax32) field_out_of_range("total_size", total_size, kMax32);
    if (chunk_size > kMax16) field_out_of_range("chunk_size", chunk_size, kMax16);

    const bool streamed = optype == kLoDataOpWriteStream;
    PieceSource source(send_file, send_data, total_size);
    nb::object first_piece = nb::none();
    if (streamed && total_size > 0) {
        if (chunk_size == 0) field_out_of_range("chunk_size", 0, kMax16);
        source.check_held_bytes();
        // Read before the header goes out: a file with nothing left fails with nothing sent.
        first_piece = source.piece(0, std::min<std::uint64_t>(chunk_size, total_size));
    }

    nb::object header = new_object<SQ_LODATA>();
    auto& lodata = nb::cast<SQ_LODATA&>(header);
    // Each checked against its field above.
    lodata.optype = static_cast<std::uint16_t>(optype);
    lodata.lo_fd = static_cast<std::uint16_t>(descriptor);
    lodata.total_size = static_cast<std::uint32_t>(total_size);
    lodata.chunk_size = static_cast<std::uint16_t>(chunk_size);
    lodata.offset = static_cast<std::uint32_t>(offset);  // the same 32 bits
    if (optype == kLoDataOpWrite) lodata.send_data = send_data;
    nb::list header_list;
    header_list.append(header);
    write_sqlis_to_buffer(header_list, buf);
    buf.send_packet();

    if (streamed) {
        for (std::uint64_t position = 0; position < total_size; position += chunk_size) {
            const std::uint64_t size = std::min<std::uint64_t>(chunk_size, total_size - position);
            if (position == 0) {
                send_piece(buf, nb::borrow<nb::bytes>(first_piece));
            } else {
                send_piece(buf, source.piece(position, size));
            }
        }
    }

    nb::list end;
    end.append(new_object<SQ_EOT>());
    write_sqlis_to_buffer(end, buf);
    buf.send_packet();
}

// ---- The answer to a read ----

namespace {

// Reply operation types that carry read data.
bool is_read_answer(std::uint16_t optype) {
    return optype <= static_cast<std::uint16_t>(kLoDataOpRead);
}

void note_answer(std::string& names, const char* name) {
    if (!names.empty()) names += ", ";
    names += name;
}

}  // namespace

void LargeObjectTransferMessage::process_get_lobdata(nb::handle token) {
    Message::process_get_lobdata(token);
    const auto& lodata = nb::cast<const SQ_LODATA&>(token);
    if (!is_read_answer(lodata.optype)) {
        if (!write_answer_) write_answer_ = lodata.optype;
        return;
    }
    // Its pieces run up to the reply's closing token: a reply holds one such answer.
    has_read_answer_ = true;
    announced_ = lodata.total_size;
    carried_ = PyBytes_Check(lodata.data.ptr())
                   ? static_cast<std::uint64_t>(PyBytes_GET_SIZE(lodata.data.ptr()))
                   : 0;
}

void LargeObjectTransferMessage::process_sq_done(nb::handle token) {
    Message::process_sq_done(token);
    note_answer(other_answers_, "SQ_DONE");
}

void LargeObjectTransferMessage::process_sq_xactstat(nb::handle token) {
    Message::process_sq_xactstat(token);
    note_answer(other_answers_, "SQ_XACTSTAT");
}

std::uint64_t LargeObjectTransferMessage::held_of_range() const {
    if (!object_size) return std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t start = static_cast<std::uint32_t>(offset);  // the 32 bits sent
    return *object_size > start ? *object_size - start : 0;
}

nb::object LargeObjectTransferMessage::read_data() const {
    const std::uint64_t start = static_cast<std::uint32_t>(offset);  // the 32 bits sent
    const std::string read = "a large-object read of " + std::to_string(total_size) +
                             " bytes at offset " + std::to_string(start) + " was answered";
    if (write_answer_) {
        invalid_reply(read + " with a write's answer (SQ_LODATA of operation type " +
                      std::to_string(*write_answer_) + ")");
    }
    if (!has_read_answer_) {
        invalid_reply(read + " without its data: " +
                      (other_answers_.empty() ? std::string("only the end of the reply")
                                              : other_answers_ + " and the end of the reply"));
    }
    // The answer announces the bytes it carries, or repeats the amount asked for (which a
    // read near the object's end carries only in part). The reader took no more than the
    // object held of the range; fewer bytes are what a trim since the size was asked left.
    if (announced_ != carried_ && announced_ != total_size) {
        invalid_reply(read + " with " + std::to_string(announced_) + " bytes announced and " +
                      std::to_string(carried_) + " carried");
    }
    return data;
}

}  // namespace nivradb
