/*
 * Carries the plumbing that token classes share. A request token gets its send buffer through
 * set_write_buf and then packs; a reply starts with new_reply_token, which maps the message code
 * to a Python class and calls it, after which the token is given a receive buffer and unpacks.
 * Buffers are held twice, as a typed pointer for the codecs and as a Python reference that keeps
 * the pointer valid, so both are set together. The remaining helpers turn Python arguments into
 * wire-sized values, bound the counts read from replies, build trace text and run class binders in
 * a given order.
 */
#include "impl/sqli/sqli.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "impl/module_state.hpp"
#include "impl/utils.hpp"
#include "impl/wire/sqli_trace.hpp"

namespace nivradb {

// ---- Sqli ----

void Sqli::pack() {
    out().write_uint16(msg_type);
}

nb::str Sqli::text(nb::handle self) const {
    // The name comes from the Python type of the object, so a Python subclass shows its own name:
    // a class X with code 6 gives "X(6)".
    nb::object name = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))).attr("__name__");
    std::string s = nb::cast<std::string>(name);
    s += '(';
    s += std::to_string(msg_type);
    s += ')';
    return nb::str(s.c_str(), s.size());
}

nb::object default_token_encoding() {
    // Built on the first call and kept for the life of the process; callers receive new references
    // to the same str.
    static const InternedName kUtf8("utf-8");
    return nb::borrow(kUtf8.ptr());
}

void Sqli::set_write_buf(nb::handle buf) {
    // The cast comes first: if it throws, both the pointer and the reference still describe the
    // previous buffer.
    out_ = &nb::cast<SendBuffer&>(buf);
    write_buf = nb::borrow(buf);
}

void Sqli::set_write_buf(SendBuffer& buf) {
    out_ = &buf;
    // Finds the Python object that already wraps this buffer instead of making one, which is why
    // the buffer has to be owned by Python.
    write_buf = nb::find(&buf);
}

void Sqli::set_write_buf(SendBuffer& buf, nb::handle owner) {
    out_ = &buf;
    write_buf = nb::borrow(owner);
}

void Sqli::set_read_buf(nb::handle buf) {
    in_ = &nb::cast<RecvBuffer&>(buf);
    read_buf = nb::borrow(buf);
}

void Sqli::set_read_buf(RecvBuffer& buf) {
    in_ = &buf;
    read_buf = nb::find(&buf);
}

SendBuffer& Sqli::out() const {
    // Reached when pack() runs before a set_write_buf call; the caller gets a Python TypeError
    // instead of a null dereference.
    if (!out_) throw nb::type_error("the token has no send buffer to pack into");
    return *out_;
}

RecvBuffer& Sqli::in() const {
    if (!in_) throw nb::type_error("the token has no receive buffer to unpack from");
    return *in_;
}

// ---- Reply reading ----

nb::object new_reply_token(std::uint16_t code) {
    // This strong reference keeps the dict alive while the class found in it is only borrowed.
    nb::object mapping = state().sqli_message_type_mapping;
    PyObject* cls = nullptr;
    if (mapping.is_valid() && !mapping.is_none()) {
        nb::int_ key(code);
        cls = PyDict_GetItemWithError(mapping.ptr(), key.ptr());  // borrowed
        // A null result means either a missing key or a failed lookup. Only the pending Python
        // error tells them apart, and it must be passed on before the code is reported as unknown.
        if (!cls && PyErr_Occurred()) throw nb::python_error();
    }
    if (!cls) raise_error("ERR_UNKNOWN_MESSAGE_TYPE", {{"msg_type", nb::int_(code)}});
    try {
        return call_foreign(cls, ExitWait::none);
    } catch (nb::python_error& e) {
        // A token that only the client sends cannot be made without the fields it is
        // sent with: in a reply it is a malformed reply, not the caller's error.
        if (!e.matches(PyExc_TypeError)) throw;
    }
    // Only a TypeError from the constructor leads here; other Python errors were rethrown above.
    const std::string detail =
        "message type " + std::to_string(code) + " is sent by clients, never in a reply";
    raise_error("ERR_INVALID_REPLY", {{"detail", make_str(detail)}});
}

Sqli& as_token(nb::handle obj) {
    Sqli* token = nullptr;
    // None can convert successfully to a null pointer, so the pointer is tested as well as the
    // result of the cast.
    if (!nb::try_cast<Sqli*>(obj, token) || !token)
        raise_cannot_convert(obj, "nivradb.driver.Sqli");
    return *token;
}

// ---- Reply validation ----

void invalid_reply(const std::string& detail) {
    raise_error("ERR_INVALID_REPLY", {{"detail", nb::str(detail.c_str(), detail.size())}});
}

void check_reply_count(std::uint64_t count, std::uint64_t item_size, const char* what) {
    check_reply_count(count, item_size, what, max_buffer_size());
}

void check_reply_count(std::uint64_t count, std::uint64_t item_size, const char* what,
                       std::uint64_t limit) {
    // Dividing the limit avoids the overflow that count * item_size could have. With a limit of
    // 1000 and items of 8 bytes, 125 items pass and 126 fail. An item size of 0 skips the check,
    // and with it the division by zero.
    if (item_size != 0 && count > limit / item_size)
        invalid_reply(std::string(what) + " of " + std::to_string(count) +
                      " exceeds the largest reply");
}

// ---- Argument conversions ----

namespace {

[[noreturn]] void raise_overflow(const char* message) {
    PyErr_SetString(PyExc_OverflowError, message);
    throw nb::python_error();
}

nb::object as_index(nb::handle value) {
    // Integers, including bool, pass as they are. Other types must offer __index__, so a float
    // raises TypeError instead of being truncated.
    if (PyLong_Check(value.ptr())) return nb::borrow(value);
    PyObject* index = PyNumber_Index(value.ptr());
    if (!index) throw nb::python_error();
    return nb::steal(index);
}

template <typename T>
T arg_unsigned(nb::handle value, const char* negative, const char* too_large) {
    nb::object number = as_index(value);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    // -1 is both a legal result and the error marker, so it counts as a failure only when a Python
    // error is set.
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    // The sign of `overflow` tells on which side a value left the long long range, so huge numbers
    // still get the right message. For uint16_t, 65535 passes, 65536 is too large and -1 is
    // negative. The cast to unsigned on the next line relies on negatives having been refused
    // here.
    if (overflow < 0 || (overflow == 0 && v < 0)) raise_overflow(negative);
    if (overflow > 0 || static_cast<unsigned long long>(v) > std::numeric_limits<T>::max())
        raise_overflow(too_large);
    return static_cast<T>(v);
}

[[noreturn]] void raise_wrong_argument(nb::handle value, const char* name, const char* expected) {
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 expected, Py_TYPE(value.ptr())->tp_name);
    throw nb::python_error();
}

}  // namespace

std::uint16_t arg_uint16(nb::handle value) {
    return arg_unsigned<std::uint16_t>(value, "can't convert negative value to uint16_t",
                                       "value too large to convert to uint16_t");
}

std::uint32_t arg_uint32(nb::handle value) {
    return arg_unsigned<std::uint32_t>(value, "can't convert negative value to uint32_t",
                                       "value too large to convert to uint32_t");
}

std::uint64_t arg_uint64(nb::handle value) {
    // Does not use arg_unsigned, whose long long step would refuse valid values from 2^63 up to
    // 2^64 - 1.
    nb::object number = as_index(value);
    if (PyObject_RichCompareBool(number.ptr(), nb::int_(0).ptr(), Py_LT) == 1)
        raise_overflow("can't convert negative value to uint64_t");
    const unsigned long long v = PyLong_AsUnsignedLongLong(number.ptr());
    // The largest uint64_t value equals the error marker, so it is accepted unless a Python error
    // is pending.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
    return v;
}

nb::object arg_bytes_or_none(nb::handle value, const char* name) {
    // Subclasses of bytes and other buffer types such as bytearray are refused; None passes and is
    // left for the code that uses the field.
    if (!value.is_none() && !PyBytes_CheckExact(value.ptr()))
        raise_wrong_argument(value, name, "bytes");
    return nb::borrow(value);
}

nb::object arg_list_or_none(nb::handle value, const char* name) {
    if (!value.is_none() && !PyList_CheckExact(value.ptr()))
        raise_wrong_argument(value, name, "list");
    return nb::borrow(value);
}

void raise_cannot_convert(nb::handle value, const char* target) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(value.ptr())->tp_name,
                 target);
    throw nb::python_error();
}

ByteView field_bytes(const nb::object& value) {
    if (!value.is_valid() || value.is_none())
        throw nb::type_error("expected bytes, NoneType found");
    if (!PyBytes_Check(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found",
                     Py_TYPE(value.ptr())->tp_name);
        throw nb::python_error();
    }
    // The view points into the bytes object without copying, so it must not outlive the reference
    // held in `value`.
    return {reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(value.ptr())),
            static_cast<std::size_t>(PyBytes_GET_SIZE(value.ptr()))};
}

// ---- Text forms ----

std::string repr_text(nb::handle value) {
    return nb::cast<std::string>(nb::repr(value));
}

TextForm::TextForm(std::string_view heading, std::uint16_t code) : text_(heading) {
    text_ += '(';
    text_ += std::to_string(code);
    text_ += ')';
}

TextForm& TextForm::raw(std::string_view text) {
    text_ += text;
    return *this;
}

TextForm& TextForm::line(std::string_view label, std::uint64_t value) {
    // Returns the form itself so that calls chain; line("id", 7) adds a newline, eight spaces and
    // "id: 7".
    return raw("\n        ").raw(label).raw(": ").raw(std::to_string(value));
}

TextForm& TextForm::line_signed(std::string_view label, std::int64_t value) {
    // Needed beside line() because a negative number passed as uint64_t would print as a huge
    // positive one: -1 would become 18446744073709551615.
    return raw("\n        ").raw(label).raw(": ").raw(std::to_string(value));
}

TextForm& TextForm::line_repr(std::string_view label, nb::handle value) {
    return raw("\n        ").raw(label).raw(": ").raw(repr_text(value));
}

TextForm& TextForm::block(std::string_view label, std::string_view text) {
    return raw("\n        ").raw(label).raw(":\n").raw(text);
}

nb::str TextForm::str() const {
    return make_str(text_);
}

// ---- Class registry ----

void ClassRegistry::add(std::string_view name, Binder bind) {
    // The name is stored as a view, so its characters must outlive the registry; string literals
    // do.
    binders_.emplace_back(name, std::move(bind));
}

void ClassRegistry::bind_in_order(nb::module_& m, std::span<const std::string_view> order) {
    for (std::string_view name : order) {
        // When two binders share a name, the first one registered runs. A binder whose name is
        // absent from `order` does not run at all. The order has to put a base class before the
        // classes derived from it, since nanobind needs the base bound first.
        auto it = std::find_if(binders_.begin(), binders_.end(),
                               [name](const auto& entry) { return entry.first == name; });
        if (it != binders_.end()) it->second(m);
    }
}

}  // namespace nivradb
