// The SQLI token base class and what every token family shares: argument conversions,
// text-form helpers, the class registry that readies the token and descriptor classes in
// their fixed order, and the lookup from a reply's message code to a fresh token.
//
// Writing a request: set a token's write buffer (set_write_buf), then call pack(), which
// writes the 16-bit message code and the body. Reading a reply: read the code, make the
// token with new_reply_token(code), set its read buffer, call unpack().
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nanobind/stl/string.h>

#include "impl/common.hpp"
#include "impl/wire/packet.hpp"
#include "impl/wire/sqli_trace.hpp"

namespace nivradb {

// Message codes of every token class.
enum class MsgType : std::uint16_t {
    command = 1,
    prepare = 2,
    curname = 3,
    id = 4,
    bind = 5,
    open = 6,
    execute = 7,
    describe = 8,
    nfetch = 9,
    close = 10,
    release = 11,
    eot = 12,
    err = 13,
    tuple = 14,
    done = 15,
    exselect = 16,
    put = 17,
    puterr = 18,
    commit = 19,
    rollback = 20,
    ndescribe = 22,
    sfetch = 23,
    scroll = 24,
    tupid = 25,
    begin = 35,
    dbopen = 36,
    fetchblob = 38,
    blob = 39,
    bbind = 41,
    wantdone = 49,
    cost = 55,
    exit = 56,
    info = 81,
    txstate = 84,
    insertdone = 94,
    lodata = 97,
    file = 98,
    xactstat = 99,
    ret_type = 100,
    getroutine = 101,
    exfproutine = 102,
    fproutine = 103,
    file_read = 106,
    cidescribe = 124,
    idescribe = 125,
    protocols = 126,
    curid = 143,
    newbatch = 149,
    newbatch_done = 150,
};

// "utf-8": the encoding every token starts with, one str shared by all of them (tokens are
// made for every exchange).
nb::object default_token_encoding();

class Sqli {
public:
    Sqli() = default;
    explicit Sqli(MsgType type) : msg_type(static_cast<std::uint16_t>(type)) {}
    virtual ~Sqli() = default;
    Sqli(const Sqli&) = delete;
    Sqli& operator=(const Sqli&) = delete;

    // Writes the message code and the body into the write buffer. The base writes the
    // code alone, which is the whole token for every token without a body.
    virtual void pack();
    // Reads the body from the read buffer (the caller has read the code). The base reads
    // nothing.
    virtual void unpack() {}
    // The trace's text form. `self` is the Python object of this token; the base form
    // "NAME(code)" takes the class name from it.
    virtual nb::str text(nb::handle self) const;

    // Buffers are kept as Python references, so a token keeps its buffers alive, and as
    // typed pointers for the codecs.
    void set_write_buf(nb::handle buf);
    void set_write_buf(SendBuffer& buf);
    // The same, given the buffer's Python object: a request's tokens look it up once.
    void set_write_buf(SendBuffer& buf, nb::handle owner);
    void set_read_buf(nb::handle buf);
    void set_read_buf(RecvBuffer& buf);
    SendBuffer& out() const;
    RecvBuffer& in() const;

    std::uint16_t msg_type = 0;
    nb::object encoding = default_token_encoding();
    nb::object write_buf = nb::none();
    nb::object read_buf = nb::none();

private:
    SendBuffer* out_ = nullptr;
    RecvBuffer* in_ = nullptr;
};

// ---- Reply reading ----

// A fresh token for a reply's message code, made by calling its class without arguments.
// A code missing from sqli_message_type_mapping raises ERR_UNKNOWN_MESSAGE_TYPE; a request
// token whose constructor needs arguments raises TypeError.
nb::object new_reply_token(std::uint16_t code);

// The token behind a Python object, or TypeError "Cannot convert X to nivradb.driver.Sqli".
Sqli& as_token(nb::handle obj);

// The token behind a Python object as its own class T, which the caller knows it has (a
// handler chosen by the token's class); std::bad_cast otherwise.
template <typename T>
T& token_as(nb::handle token) {
    return dynamic_cast<T&>(as_token(token));
}

// ---- Reply validation ----

// Raises ERR_INVALID_REPLY with the detail text.
[[noreturn]] void invalid_reply(const std::string& detail);
// Checks that `count` items of `item_size` bytes each can be part of one reply.
void check_reply_count(std::uint64_t count, std::uint64_t item_size, const char* what);
// The same against a limit that the caller read once (max_buffer_size()) for many counts.
void check_reply_count(std::uint64_t count, std::uint64_t item_size, const char* what,
                       std::uint64_t limit);

// ---- Constructor argument conversions ----

// A Python integer that fits the unsigned field, else OverflowError
// "can't convert negative value to uintNN_t" / "value too large to convert to uintNN_t".
std::uint16_t arg_uint16(nb::handle value);
std::uint32_t arg_uint32(nb::handle value);
std::uint64_t arg_uint64(nb::handle value);
// A byte string (exactly bytes) or None, else TypeError
// "Argument 'NAME' has incorrect type (expected bytes, got TYPE)".
nb::object arg_bytes_or_none(nb::handle value, const char* name);
// A list (exactly list) or None, else TypeError
// "Argument 'NAME' has incorrect type (expected list, got TYPE)".
nb::object arg_list_or_none(nb::handle value, const char* name);

// TypeError "Cannot convert X to Y" for an element of the wrong class.
[[noreturn]] void raise_cannot_convert(nb::handle value, const char* target);

// The bytes of a byte-string field; None fails as the buffer writers do:
// TypeError "expected bytes, NoneType found".
ByteView field_bytes(const nb::object& value);

// ---- Text forms ----

// Builds "NAME(code)\n        label: value..." texts.
class TextForm {
public:
    TextForm(std::string_view heading, std::uint16_t code);
    TextForm& line(std::string_view label, std::uint64_t value);
    TextForm& line_signed(std::string_view label, std::int64_t value);
    TextForm& line_repr(std::string_view label, nb::handle value);
    // The label line, then the value text on the following line(s) as it is.
    TextForm& block(std::string_view label, std::string_view text);
    TextForm& raw(std::string_view text);
    nb::str str() const;
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

std::string repr_text(nb::handle value);

// ---- Class readying ----

// Token and descriptor classes are readied in a fixed order across families. Each family
// registers a binder per class; the binding functions then run them in that order.
class ClassRegistry {
public:
    using Binder = std::function<void(nb::module_&)>;
    void add(std::string_view name, Binder bind);
    // Runs the binders in the given order; names nobody registered are skipped.
    void bind_in_order(nb::module_& m, std::span<const std::string_view> order);

private:
    std::vector<std::pair<std::string_view, Binder>> binders_;
};

// Token families (one per source file under impl/sqli).
void register_statement_tokens(ClassRegistry& reg);  // statement and cursor requests
void register_session_tokens(ClassRegistry& reg);    // connection and transaction
void register_bind_tokens(ClassRegistry& reg);       // bind and blob
void register_batch_tokens(ClassRegistry& reg);      // batches, SQ_RET_TYPE
void register_describe_tokens(ClassRegistry& reg);   // describe replies
void register_reply_tokens(ClassRegistry& reg);      // rows, status and error replies
void register_routine_tokens(ClassRegistry& reg);    // server routines
void register_lob_tokens(ClassRegistry& reg);        // large objects and client files

// Descriptor families.
void register_field_descriptors(ClassRegistry& reg);  // OutputField, InputField, ReturnValue
void register_batch_descriptors(ClassRegistry& reg);  // ColDesc

// Binds a token class: its __init__ that ignores every argument it is given.
template <typename T, typename Base = Sqli>
nb::class_<T, Base> bind_plain_token(nb::module_& m, const char* name) {
    nb::class_<T, Base> cls(m, name);
    cls.def("__init__", [](T* self, nb::args, nb::kwargs) { new (self) T(); });
    return cls;
}

}  // namespace nivradb
