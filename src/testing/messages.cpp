// Test access to the requests, the exchange loop and the connection's internal state, and
// a cursor stand-in that records what reply handlers hand to a cursor.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

#include <memory>
#include <optional>
#include <vector>

#include "impl/connection/connection.hpp"
#include "impl/message/message.hpp"
#include "impl/module_state.hpp"
#include "impl/protocol/protocol.hpp"
#include "impl/protocol/reply_budget.hpp"
#include "impl/protocol/turns.hpp"
#include "impl/wire/packet.hpp"
#include "impl/wire/transport.hpp"
#include "testing/bindings.hpp"

namespace nivradb::testing {

namespace {

// Records every call a reply handler makes on a cursor, as (name, args...) tuples, and the
// state of the connection's request lock at that moment.
class RecordingCursor : public ReplyCursor {
public:
    void clear_statement() override { record(nb::make_tuple("clear_statement")); }
    void set_output_description(std::uint16_t stmt_type, std::uint16_t stmt_id,
                                nb::handle token) override {
        record(nb::make_tuple("set_output_description", stmt_type, stmt_id, token));
    }
    void set_input_description(nb::handle fields, nb::handle out_param_indexes) override {
        record(nb::make_tuple("set_input_description", fields, out_param_indexes));
    }
    void set_rowcount(std::int64_t rowcount) override {
        record(nb::make_tuple("set_rowcount", rowcount));
    }
    void take_row(Message& message, nb::handle token) override {
        record(nb::make_tuple("take_row", message.row_index, token));
        lock_owned_during_row = lock_owned(message);
    }
    void answer_client_file(Message&, nb::handle token) override {
        record(nb::make_tuple("answer_client_file", token));
    }

    nb::list calls;
    nb::object lock_owned_during_row = nb::none();

private:
    void record(nb::object call) { calls.append(std::move(call)); }
    static nb::object lock_owned(Message& message) {
        CyConnection& conn = as_connection(message.conn_impl());
        return nb::bool_(conn.request_lock->held_by_this_thread());
    }
};

// A row sink that decodes each row image into its bytes, followed by None for the row's
// other values: rows read through a sink, seen as the reader handed them over.
class ImageSink : public ReplyRowSink {
public:
    explicit ImageSink(std::size_t width) : width_(width) {}
    std::size_t row_width() const override { return width_; }
    std::size_t expected_rows() const override { return 1; }
    DecodedRows& decoded_rows() override { return rows_; }
    void decode_row(ByteView image, nb::object* out) override {
        out[0] = make_bytes(image);
        for (std::size_t i = 1; i < width_; ++i) out[i] = nb::none();
    }
    void store_rows(Message&, nb::object*, std::size_t) override {}

private:
    std::size_t width_;
    DecodedRows rows_;
};

// A callable that a test set on a session's request lock, called before a thread that does
// not hold the lock takes it (through the driver's turn observer).
struct LockGate {
    std::weak_ptr<RequestLock> lock;  // a lock gone frees its gate at the next turn
    nb::object gate;
};

// Kept for the life of the process (never destroyed): its callables must not be dropped
// after the interpreter has ended.
std::vector<LockGate>& lock_gates() {
    static std::vector<LockGate>* gates = std::make_unique<std::vector<LockGate>>().release();
    return *gates;
}

// The turn observer: runs the gate of `lock`, if it has one. Called with the interpreter
// lock held.
void run_lock_gate(RequestLock& lock) {
    std::vector<LockGate>& gates = lock_gates();
    std::erase_if(gates, [](const LockGate& g) { return g.lock.expired(); });
    for (const LockGate& g : gates) {
        if (g.lock.lock().get() != &lock) continue;
        const nb::object gate = g.gate;  // held: the gate may replace itself
        gate();
        return;
    }
}

// Sets (or, with None, removes) the gate of `lock`.
void set_lock_gate(const std::shared_ptr<RequestLock>& lock, nb::handle gate) {
    std::vector<LockGate>& gates = lock_gates();
    std::erase_if(gates,
                  [&](const LockGate& g) { return g.lock.expired() || g.lock.lock() == lock; });
    if (!gate.is_none()) gates.push_back({lock, nb::borrow(gate)});
    set_turn_observer(gates.empty() ? nullptr : &run_lock_gate);
}

nb::dict connection_state(CyConnection& c) {
    nb::dict d;
    d["in_transaction"] = c.in_transaction;
    d["server_connected"] = c.server_connected;
    d["support_newbatch"] = c.support_newbatch;
    d["negotiated_features"] = c.negotiated_features;
    d["tuple_size"] = c.tuple_size;
    d["dbname"] = c.dbname;
    d["capabilities"] = c.capabilities;
    d["sqlmode"] = c.sqlmode;
    d["use_put"] = c.use_put;
    d["use_newbatch"] = c.use_newbatch;
    d["keepalive"] = c.keepalive;
    d["connect_timeout"] = c.connect_timeout;
    d["read_timeout"] = c.read_timeout;
    d["request_lock"] = nb::cast(c.request_lock);
    d["protocol"] = c.protocol_obj;
    if (c.has_protocol()) {
        Protocol& p = c.protocol();
        d["protocol_lock"] = nb::cast(p.request_lock);
        d["recv_features"] = p.recv_buf().negotiated_features;
        d["socket"] = p.transport().socket();
    }
    return d;
}

void set_connection_state(CyConnection& c, nb::kwargs values) {
    for (auto [key, value] : values) {
        const std::string name = nb::cast<std::string>(key);
        if (name == "dbname") {
            c.dbname = nb::borrow(value);
        } else if (name == "server_connected") {
            c.server_connected = nb::cast<bool>(value);
        } else if (name == "in_transaction") {
            c.in_transaction = nb::cast<std::int32_t>(value);
        } else if (name == "negotiated_features") {
            c.set_negotiated_features(nb::borrow(value));
        } else if (name == "before_lock_turn") {
            // Called before a thread that does not hold the request lock takes it.
            set_lock_gate(c.request_lock, value);
        } else {
            throw nb::key_error(name.c_str());
        }
    }
}

}  // namespace

void bind_messages(nb::module_& m) {
    // The request lock as threading.RLock is used: acquire, release, a context manager, and
    // _is_owned (held by the calling thread).
    nb::class_<RequestLock>(m, "RequestLock")
        .def(
            "acquire",
            [](RequestLock& lock, bool blocking, double timeout) {
                if (!blocking) return lock.try_acquire();
                if (timeout < 0) {
                    lock.acquire();
                    return true;
                }
                return lock.acquire_within(timeout);
            },
            nb::arg("blocking") = true, nb::arg("timeout") = -1.0)
        .def("release", &RequestLock::release)
        .def("__enter__", [](RequestLock& lock) { lock.acquire(); })
        .def("__exit__", [](RequestLock& lock, nb::args) { lock.release(); })
        .def("_is_owned", &RequestLock::held_by_this_thread);
    nb::class_<RecordingCursor>(m, "RecordingCursor")
        .def(nb::init<>())
        .def_ro("calls", &RecordingCursor::calls)
        .def_ro("lock_owned_during_row", &RecordingCursor::lock_owned_during_row);
    // Makes a recording cursor the cursor of a request (its cursor_impl takes only cursors).
    m.def("attach_cursor", [](Message& message, RecordingCursor& cursor) {
        message.set_cursor_impl(nb::find(&cursor), &cursor);
    });

    // A logged-in session over `sock`, as a login leaves it.
    m.def("attach_socket", [](CyConnection& c, nb::object sock) {
        c.protocol().transport().set_from_socket(std::move(sock));
        c.server_connected = true;
    });
    m.def("connection_state", &connection_state);
    // Calls `fn` while this thread holds the connection's request lock as an exchange does.
    m.def("while_holding_request_lock", [](CyConnection& c, nb::handle fn) {
        LockHold hold(*c.request_lock);
        return fn();
    });
    m.def("set_connection_state", &set_connection_state);
    m.def("protocol_transport", [](CyConnection& c) { return c.protocol().transport_obj; });
    m.def(
        "create_message", [](CyConnection& c, nb::handle cls) { return c.create_message(cls); },
        nb::arg("conn"), nb::arg("cls").none());
    m.def("exchange", [](CyConnection& c, nb::handle message) {
        return c.protocol().process_message(message);
    });
    m.def("check_and_raise",
          [](nb::handle message) { as_message(message).check_and_raise_exception(); });
    // Reads one reply from `buf` within the given bounds: its tokens, and the BYTE or TEXT
    // value joined from its pieces when a ceiling for one is given (None otherwise).
    m.def(
        "read_bounded_reply",
        [](RecvBuffer& buf, std::uint64_t budget, std::optional<std::uint64_t> lob_asked,
           std::optional<std::uint64_t> byte_value_ceiling) {
            ReplyLimits limits;
            limits.budget = budget;
            limits.lob_asked = lob_asked;
            ReadReply reply;
            if (byte_value_ceiling) {
                limits.byte_value_ceiling = *byte_value_ceiling;
                reply.blob.emplace(*byte_value_ceiling);
            }
            buf.wait_for_packets_sync();
            get_sqlis_from_buffer(buf, nullptr, reply, limits);
            nb::object value = reply.blob ? nb::object(reply.blob->take()) : nb::none();
            return nb::make_tuple(reply.tokens, value);
        },
        nb::arg("buf"), nb::arg("budget"), nb::arg("lob_asked").none() = nb::none(),
        nb::arg("byte_value_ceiling").none() = nb::none());
    // Reads a reply whose rows go to a sink of `width` values per row, within `budget`:
    // the row images in the order the sink got them, and the reply's tokens.
    m.def(
        "read_rows_reply",
        [](RecvBuffer& buf, std::uint64_t budget, std::size_t width) {
            if (width == 0) throw nb::value_error("width must be at least 1");
            ReplyLimits limits;
            limits.budget = budget;
            ImageSink sink(width);
            ReadReply reply;
            buf.wait_for_packets_sync();
            get_sqlis_from_buffer(buf, &sink, reply, limits);
            nb::list images;
            for (std::size_t i = 0; i < reply.rows->count; ++i)
                images.append(reply.rows->row(i)[0]);
            return nb::make_tuple(images, reply.tokens);
        },
        nb::arg("buf"), nb::arg("budget"), nb::arg("width"));
    m.def("build_request", [](nb::handle message) {
        nb::object buf = nb::type<SendBuffer>()();
        as_message(message).build_packet_data(nb::cast<SendBuffer&>(buf));
        return nb::cast<SendBuffer&>(buf).get_data();
    });
}

}  // namespace nivradb::testing
