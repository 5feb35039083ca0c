// Test access to the buffers, the transport and the trace helpers. The fixed-width codecs
// are reached by name ("uint16", "serial8", ...) so that tests can drive them from tables.
#include <nanobind/stl/string.h>

#include <functional>
#include <map>
#include <string>
#include <utility>

#include "impl/module_state.hpp"
#include "impl/sqli/sqli_writer.hpp"
#include "impl/wire/field_limit.hpp"
#include "impl/wire/packet.hpp"
#include "impl/wire/sqli_trace.hpp"
#include "impl/wire/transport.hpp"
#include "testing/bindings.hpp"

namespace nivradb::testing {

namespace {

// Tests pass the byte order as the plain integer value of the enumerator, so renumbering ByteOrder
// changes what the default of 2 in the bindings below selects.
ByteOrder order(int code) {
    return static_cast<ByteOrder>(code);
}

using Writer = std::function<void(Buffer&, nb::handle, ByteOrder)>;
using Reader = std::function<nb::object(RecvBuffer&, ByteOrder)>;

// T is deduced from the signature of the method, so the Python value is converted to exactly the
// type that method takes. The cast runs before the call: 70000 for a method taking std::uint16_t
// fails in nb::cast, and the buffer is not touched.
template <typename T>
Writer writer(void (Buffer::*method)(T, ByteOrder)) {
    return [method](Buffer& b, nb::handle v, ByteOrder o) { (b.*method)(nb::cast<T>(v), o); };
}

// Chosen by overload resolution for methods that take no byte order. The wrapper still accepts one
// and drops it, so that both kinds fit the one Writer type and can share a table.
template <typename T>
Writer writer(void (Buffer::*method)(T)) {
    return [method](Buffer& b, nb::handle v, ByteOrder) { (b.*method)(nb::cast<T>(v)); };
}

// The counterpart of the first writer overload: the method's return type gives T, and nb::cast
// turns the value into a Python object. Whatever the method throws passes through the wrapper to
// the test.
template <typename T>
Reader reader(T (RecvBuffer::*method)(ByteOrder)) {
    return [method](RecvBuffer& b, ByteOrder o) { return nb::cast((b.*method)(o)); };
}

// For read methods without a byte order; the argument is accepted and ignored, as in the matching
// writer overload.
template <typename T>
Reader reader(T (RecvBuffer::*method)()) {
    return [method](RecvBuffer& b, ByteOrder) { return nb::cast((b.*method)()); };
}

// Built on the first call and constant afterwards, so the references that lookup hands out stay
// valid. A new fixed-width codec needs a row here and one in readers() under the same name, or a
// test table that writes and reads back by one name gets a KeyError on one side.
const std::map<std::string, Writer>& writers() {
    static const std::map<std::string, Writer> table = {
        {"uint8", writer(&Buffer::write_uint8)},     {"int8", writer(&Buffer::write_int8)},
        {"uint16", writer(&Buffer::write_uint16)},   {"int16", writer(&Buffer::write_int16)},
        {"uint32", writer(&Buffer::write_uint32)},   {"int32", writer(&Buffer::write_int32)},
        {"uint64", writer(&Buffer::write_uint64)},   {"int64", writer(&Buffer::write_int64)},
        {"float", writer(&Buffer::write_float)},     {"double", writer(&Buffer::write_double)},
        {"serial8", writer(&Buffer::write_serial8)},
    };
    return table;
}

const std::map<std::string, Reader>& readers() {
    static const std::map<std::string, Reader> table = {
        {"uint8", reader(&RecvBuffer::read_uint8)},
        {"int8", reader(&RecvBuffer::read_int8)},
        {"uint16", reader(&RecvBuffer::read_uint16)},
        {"int16", reader(&RecvBuffer::read_int16)},
        {"uint32", reader(&RecvBuffer::read_uint32)},
        {"int32", reader(&RecvBuffer::read_int32)},
        {"uint64", reader(&RecvBuffer::read_uint64)},
        {"int64", reader(&RecvBuffer::read_int64)},
        {"float", reader(&RecvBuffer::read_float)},
        {"double", reader(&RecvBuffer::read_double)},
        {"serial8", reader(&RecvBuffer::read_serial8)},
    };
    return table;
}

// Shared by both tables: mapped_type makes the result a Writer or a Reader. An unknown name
// becomes a Python KeyError carrying that name, where operator[] could not be used on a const map
// at all.
template <typename Table>
const typename Table::mapped_type& lookup(const Table& table, const std::string& op) {
    auto it = table.find(op);
    if (it == table.end()) throw nb::key_error(op.c_str());
    return it->second;
}

void bind_buffer_ops(nb::module_& m) {
    m.def(
        "write",
        [](Buffer& b, const std::string& op, nb::handle value, int o) {
            // The name is resolved before the writer can run, so a misspelt operation leaves the
            // buffer as it was. With op "uint16" and value 258, the wrapper casts 258 to the
            // method's parameter type and passes the order on.
            lookup(writers(), op)(b, value, order(o));
        },
        nb::arg("buf"), nb::arg("op"), nb::arg("value"), nb::arg("byte_order") = 2);
    m.def(
        "read",
        [](RecvBuffer& b, const std::string& op, int o) {
            return lookup(readers(), op)(b, order(o));
        },
        nb::arg("buf"), nb::arg("op"), nb::arg("byte_order") = 2);
    // prefix 0 is the plain writer, 16/32/64 the length-prefixed ones.
    m.def(
        "write_bytes",
        [](Buffer& b, nb::handle data, bool pad, int prefix) {
            // The prefix is the width of the length field in bits, not in bytes. Another number
            // raises ValueError before any writer is called.
            switch (prefix) {
                case 0:
                    b.write_bytes(data, pad);
                    break;
                case 16:
                    b.write_bytes_with_length16(data, pad);
                    break;
                case 32:
                    b.write_bytes_with_length32(data, pad);
                    break;
                case 64:
                    b.write_bytes_with_length64(data, pad);
                    break;
                default:
                    throw nb::value_error("prefix must be 0, 16, 32 or 64");
            }
        },
        nb::arg("buf"), nb::arg("data").none(), nb::arg("pad") = true, nb::arg("prefix") = 0);
    // none() lets a test hand None through to write_fixed_bytes; without it nanobind would refuse
    // the argument before the lambda ran. The same holds for the other arguments marked so.
    m.def(
        "write_fixed_bytes",
        [](Buffer& b, nb::handle data, std::uint64_t size) { b.write_fixed_bytes(data, size); },
        nb::arg("buf"), nb::arg("data").none(), nb::arg("size"));
    m.def(
        "read_bytes", [](RecvBuffer& b, std::uint64_t n, bool pad) { return b.read_bytes(n, pad); },
        nb::arg("buf"), nb::arg("n"), nb::arg("pad") = true);
    // The view is turned into a Python object within the call, before anything else can move or
    // refill the buffer it points into.
    m.def(
        "read_view",
        [](RecvBuffer& b, std::uint64_t n, bool pad) { return make_bytes(b.read_view(n, pad)); },
        nb::arg("buf"), nb::arg("n"), nb::arg("pad") = true);
    m.def(
        "read_bytes_with_length",
        [](RecvBuffer& b, int prefix, bool with_length, bool pad) {
            // There is no case 0 here, unlike in write_bytes: without a length prefix the caller
            // has to give the count, which is what read_bytes is for. The returns must all have
            // the same type, because the lambda's return type is deduced from them.
            switch (prefix) {
                case 16:
                    return b.read_bytes_with_length16(with_length, pad);
                case 32:
                    return b.read_bytes_with_length32(with_length, pad);
                case 64:
                    return b.read_bytes_with_length64(with_length, pad);
                default:
                    throw nb::value_error("prefix must be 16, 32 or 64");
            }
        },
        nb::arg("buf"), nb::arg("prefix"), nb::arg("with_length") = false, nb::arg("pad") = true);
    m.def("skip_bytes", [](RecvBuffer& b, std::uint64_t n) { b.skip_bytes(n); });
    m.def("check_and_recv", [](RecvBuffer& b, std::uint64_t n) { b.check_and_recv(n); });
    m.def("check_and_expand", [](Buffer& b, std::uint64_t n) { b.check_and_expand(n); });
    m.def("wait_for_packets_sync", [](RecvBuffer& b) { b.wait_for_packets_sync(); });
    m.def("send_packet", [](SendBuffer& b) { b.send_packet(); });
    m.def("reset", [](Buffer& b) { b.reset(); });
    m.def(
        "get_data",
        [](Buffer& b, std::uint64_t offset, std::int64_t count) {
            return b.get_data(offset, count);
        },
        nb::arg("buf"), nb::arg("offset") = 0, nb::arg("count") = -1);
    m.def("set_transport", [](nb::handle b, nb::object t) {
        // inst_ptr does no type check of its own, so isinstance has to come first. An object that
        // is not a SendBuffer goes to the cast below, which throws if it is not a RecvBuffer
        // either.
        if (nb::isinstance<SendBuffer>(b)) {
            nb::inst_ptr<SendBuffer>(b)->transport = std::move(t);
        } else {
            nb::cast<RecvBuffer&>(b).transport = std::move(t);
        }
    });
    m.def("callback", [](Buffer& b) { return b.callback; });

    // Earlier helpers, kept for the tests of other families.
    m.def("buffer_data", [](Buffer& b) { return b.get_data(); });
    // A caller-sized number checked against a request field of `bits` (16 or 32) as the
    // requests check theirs: for lengths no test can write out, such as a 4 GiB statement.
    m.def("checked_field", [](const char* field, std::int64_t value, int bits, bool length) {
        // The value arrives as a signed 64-bit number, so a negative one or one too wide for the
        // field reaches the check unaltered. 4 GiB is 4294967296, one more than 32 bits hold, and
        // can be tried without allocating it. Both results are widened to std::uint64_t to give
        // the lambda one return type.
        const FieldKind kind = length ? FieldKind::length : FieldKind::count;
        if (bits == 16) return std::uint64_t{checked_field<std::uint16_t>(field, value, kind)};
        if (bits == 32) return std::uint64_t{checked_field<std::uint32_t>(field, value, kind)};
        throw nb::value_error("a request field has 16 or 32 bits");
    });
    m.def("buffer_state",
          [](Buffer& b) { return nb::make_tuple(b.capacity(), b.length(), b.pos()); });
    // Here the parameter itself is std::uint16_t, so nanobind rejects 70000 as a bad argument with
    // a TypeError, whereas "write" takes any object and converts it inside the wrapper.
    m.def(
        "write_uint16", [](Buffer& b, std::uint16_t v, int o) { b.write_uint16(v, order(o)); },
        nb::arg("buf"), nb::arg("value"), nb::arg("byte_order") = 2);
    m.def(
        "write_bytes_with_length16",
        [](Buffer& b, nb::bytes d, bool pad) { b.write_bytes_with_length16(bytes_view(d), pad); },
        nb::arg("buf"), nb::arg("data"), nb::arg("pad") = true);
    m.def(
        "read_uint16", [](RecvBuffer& b, int o) { return b.read_uint16(order(o)); }, nb::arg("buf"),
        nb::arg("byte_order") = 2);
    // Plays the part of the network by appending raw bytes to a receive buffer. Padding is off, so
    // the content is exactly what the test gave, also when it is fed in several pieces.
    m.def("feed", [](RecvBuffer& b, nb::bytes d) { b.write_bytes(bytes_view(d), false); });
}

void bind_conversions(nb::module_& m) {
    m.def(
        "int_to_bytes",
        [](std::int64_t v, std::size_t size, int o) { return int_to_bytes(v, size, order(o)); },
        nb::arg("value"), nb::arg("size"), nb::arg("byte_order") = 2);
    // Kept apart from int_to_bytes because neither parameter type covers the other's range:
    // 9223372036854775808 fits only the unsigned one, and -1 only the signed one.
    m.def(
        "uint_to_bytes",
        [](std::uint64_t v, std::size_t size, int o) { return uint_to_bytes(v, size, order(o)); },
        nb::arg("value"), nb::arg("size"), nb::arg("byte_order") = 2);
    // The Python float is narrowed to single precision on its way in, so 0.1 is encoded as about
    // 0.100000001; double_to_bytes keeps the full value.
    m.def(
        "float_to_bytes", [](float v, int o) { return float_to_bytes(v, order(o)); },
        nb::arg("value"), nb::arg("byte_order") = 2);
    m.def(
        "double_to_bytes", [](double v, int o) { return double_to_bytes(v, order(o)); },
        nb::arg("value"), nb::arg("byte_order") = 2);
    m.def(
        "bytes_to_uint32", [](nb::handle data, int o) { return bytes_to_uint32(data, order(o)); },
        nb::arg("data").none(), nb::arg("byte_order") = 2);
}

void bind_transport_ops(nb::module_& m) {
    m.def(
        "set_from_socket",
        [](Transport& t, nb::object s) { return t.set_from_socket(std::move(s)); },
        nb::arg("transport"), nb::arg("sock").none());
    m.def("write_packet", [](Transport& t, Buffer& b) { return t.write_packet(b); });
    // Calls `fn` while a deadline `seconds` away bounds the transport's waits.
    m.def("with_deadline", [](Transport& t, double seconds, nb::handle fn) {
        // The scope must be a named variable: an unnamed temporary would end before fn is called.
        // It lasts until fn has returned, and also ends when fn raises, since the Python error
        // unwinds this frame as a C++ exception.
        const Transport::DeadlineScope bounded(t, seconds);
        return fn();
    });
    m.def("read_packet", [](Transport& t, RecvBuffer& b) { t.read_packet(b); });
    m.def("disconnect", [](Transport& t) { return t.disconnect(); });
    m.def("set_max_packet_size", [](Transport& t, std::int32_t n) { t.max_packet_size = n; });
    m.def("transport_state",
          [](Transport& t) { return nb::make_tuple(t.socket(), t.max_packet_size, t.broken()); });
    m.def("flush_callback", [](nb::handle t) { return Transport::flush_callback(t); });
    m.def("mask_in_dumps",
          [](Transport& t, nb::bytes secret) { t.mask_in_dumps(bytes_view(secret)); });
}

void bind_trace_ops(nb::module_& m) {
    m.def(
        "hex_dump", [](nb::handle data) { return convert_to_hex_dump(data); },
        nb::arg("data").none());
    m.def("trace_enabled", &trace_enabled);
    m.def("packet_debug_requested", &packet_debug_requested);
    m.def(
        "write_sqlis_to_buffer",
        [](nb::handle sqlis, SendBuffer& buf) { write_sqlis_to_buffer(sqlis, buf); },
        nb::arg("sqlis").none(), nb::arg("buf"));
    // The destructor flag is never cleared by the driver; tests set and restore it.
}

}  // namespace

// Called by bind_testing_functions with the module that the other files bind into as well.
// nanobind adds a second def of the same name as an overload instead of replacing the first, so a
// new helper should not reuse a name by accident.
void bind_packet(nb::module_& m) {
    bind_buffer_ops(m);
    bind_conversions(m);
    bind_transport_ops(m);
    bind_trace_ops(m);
}

}  // namespace nivradb::testing
