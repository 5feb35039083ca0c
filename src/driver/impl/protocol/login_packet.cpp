#include "impl/protocol/login_packet.hpp"

#include <limits>

#include "impl/process_watch.hpp"
#include "impl/utils.hpp"
#include "impl/wire/packet.hpp"

namespace nivradb {

namespace {

// Markers of the login body and its sections.
enum class LoginMarker : std::uint16_t {
    body_start = 100,
    version = 101,
    service = 108,
    server_section = 104,
    environment = 106,
    process = 107,
    program = 116,
    end = 127,
};

constexpr std::size_t kServiceNameWidth = 12;
constexpr std::size_t kOptionTextWidth = 8;
constexpr std::size_t kNetTypeWidth = 8;
constexpr int kServerSectionZeroWords = 5;
// The program section counts its bytes after the count word: two u32, the u16 length of
// the path and its terminating zero byte.
constexpr std::uint64_t kProgramSectionFixedBytes = 11;
// The longest value of a counted string: its u16 length counts the terminating zero byte.
constexpr std::size_t kLongestCountedValue = std::numeric_limits<std::uint16_t>::max() - 1;
// The longest login packet: the SL header's u16 total length counts the whole packet.
constexpr std::size_t kLongestLoginPacket = std::numeric_limits<std::uint16_t>::max();
// How much of an environment key too long for its field an error shows.
constexpr Py_ssize_t kShownKeyLength = 40;

// A value checked against an unsigned field of `bits` width, with the interpreter's texts.
template <typename T>
T checked_unsigned(std::int64_t value, const char* type_name) {
    if (value < 0) {
        PyErr_Format(PyExc_OverflowError, "can't convert negative value to %s", type_name);
        throw nb::python_error();
    }
    if (static_cast<std::uint64_t>(value) > std::numeric_limits<T>::max()) {
        PyErr_Format(PyExc_OverflowError, "value too large to convert to %s", type_name);
        throw nb::python_error();
    }
    return static_cast<T>(value);
}

std::uint16_t checked_u16(std::uint64_t value) {
    if (value > std::numeric_limits<std::uint16_t>::max()) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to uint16_t");
        throw nb::python_error();
    }
    return static_cast<std::uint16_t>(value);
}

void write_marker(Buffer& buf, LoginMarker marker) {
    buf.write_uint16(static_cast<std::uint16_t>(marker));
}

// A u16 length that counts the terminating zero byte, the bytes, the zero byte.
void write_counted(Buffer& buf, ByteView value) {
    const std::uint16_t counted = checked_u16(value.size() + 1);
    buf.write_uint16(counted);
    buf.write_fixed_bytes(value, counted);
}

void write_counted(Buffer& buf, std::string_view value) {
    write_counted(buf, ByteView(reinterpret_cast<const std::byte*>(value.data()), value.size()));
}

// A counted string that carries a setting of the caller (the user name, the password, the
// server name, an environment entry): one too long for its field is the InterfaceError
// ERR_SETTING_TOO_LONG naming `key` and never showing the value, which may be the password.
void write_setting(Buffer& buf, ByteView value, nb::handle key) {
    if (value.size() > kLongestCountedValue) {
        raise_error("ERR_SETTING_TOO_LONG", {{"key", nb::borrow(key)},
                                             {"size", nb::int_(value.size())},
                                             {"limit", nb::int_(kLongestCountedValue)}});
    }
    write_counted(buf, value);
}

// How an error names an environment key: the key, or its head when the key itself is what
// is too long.
nb::object shown_key(nb::handle key, std::size_t encoded_size) {
    if (encoded_size <= kLongestCountedValue || !PyUnicode_Check(key.ptr())) return nb::borrow(key);
    nb::object head = checked(PyUnicode_Substring(key.ptr(), 0, kShownKeyLength));
    return checked(PyUnicode_FromFormat("%S... (an environment key)", head.ptr()));
}

void write_fixed(Buffer& buf, std::string_view value, std::size_t width) {
    buf.write_fixed_bytes(ByteView(reinterpret_cast<const std::byte*>(value.data()), value.size()),
                          width);
}

// Text encoded with the session's codec; a bytes object as it is; anything else refused.
nb::bytes login_bytes(nb::handle value, const std::string& encoding) {
    if (PyBytes_CheckExact(value.ptr())) return nb::borrow<nb::bytes>(value);
    if (PyUnicode_Check(value.ptr())) {
        nb::object encoded = encode_foreign(value, encoding.c_str(), "strict");
        if (PyBytes_CheckExact(encoded.ptr())) return nb::borrow<nb::bytes>(encoded);
        value = encoded;
    }
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "bytes",
                 Py_TYPE(value.ptr())->tp_name);
    throw nb::python_error();
}

// Environment keys and values, host name, working directory and executable path are
// converted through their own encode().
nb::bytes encode_text(nb::handle value, const std::string& encoding) {
    nb::object encoded = call_foreign_method(value, "encode", {make_str(encoding)}, ExitWait::none);
    if (!PyBytes_CheckExact(encoded.ptr())) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "bytes",
                     Py_TYPE(encoded.ptr())->tp_name);
        throw nb::python_error();
    }
    return nb::borrow<nb::bytes>(encoded);
}

}  // namespace

nb::bytes password_bytes(nb::handle password, const std::string& encoding) {
    try {
        return login_bytes(password, encoding);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_UnicodeEncodeError)) throw;
        // The same error with empty text in place of the password: its message then names
        // the position alone, where a stand-in text would name a character of its own.
        nb::handle err = e.value();
        nb::object masked = call_foreign(PyExc_UnicodeEncodeError,
                                         {err.attr("encoding"), nb::str(""), err.attr("start"),
                                          err.attr("end"), err.attr("reason")},
                                         ExitWait::none);
        PyErr_SetObject(PyExc_UnicodeEncodeError, masked.ptr());
        throw nb::python_error();
    }
}

void build_sl_header(Buffer& buf, std::int64_t body_length, std::int64_t sl_type,
                     std::int64_t attribute, std::int64_t options, std::int32_t header_size) {
    const auto total = checked_unsigned<std::uint16_t>(body_length + header_size, "uint16_t");
    const auto type = checked_unsigned<std::uint8_t>(sl_type, "uint8_t");
    const auto attr = checked_unsigned<std::uint8_t>(attribute, "uint8_t");
    const auto opts = checked_unsigned<std::uint16_t>(options, "uint16_t");
    buf.write_uint16(total);
    buf.write_uint8(type);
    buf.write_uint8(attr);
    buf.write_uint16(opts);
}

void build_env_section(Buffer& buf, nb::handle envdict, const std::string& encoding) {
    // A mapping other than a dict (os.environ) is Python code to measure and to walk: its
    // entries are read into a list through the calls that keep such code from the exit.
    const Py_ssize_t count = nb::cast<Py_ssize_t>(
        PyDict_Check(envdict.ptr()) ? nb::int_(PyDict_GET_SIZE(envdict.ptr()))
                                    : call_foreign(builtin("len"), {envdict}, ExitWait::none));
    nb::object items =
        PyDict_Check(envdict.ptr())
            ? checked(PyDict_Items(envdict.ptr()))
            : call_foreign(builtin("list"), {call_foreign_method(envdict, "items", ExitWait::none)},
                           ExitWait::none);
    write_marker(buf, LoginMarker::environment);
    // Each entry takes six bytes at least: more than the count field holds never fits the
    // packet's length either.
    if (static_cast<std::uint64_t>(count) > std::numeric_limits<std::uint16_t>::max())
        raise_error("ERR_LOGIN_TOO_LONG", {{"limit", nb::int_(kLongestLoginPacket)}});
    buf.write_uint16(static_cast<std::uint16_t>(count));
    for (nb::handle item : items) {
        nb::object pair = nb::steal(PySequence_Tuple(item.ptr()));
        if (!pair.is_valid()) throw nb::python_error();
        if (PyTuple_GET_SIZE(pair.ptr()) != 2) {
            PyErr_Format(PyExc_ValueError, "expected a (key, value) pair, got %zd items",
                         PyTuple_GET_SIZE(pair.ptr()));
            throw nb::python_error();
        }
        nb::handle key_text = PyTuple_GET_ITEM(pair.ptr(), 0);
        nb::bytes key = encode_text(key_text, encoding);
        nb::bytes value = encode_text(PyTuple_GET_ITEM(pair.ptr(), 1), encoding);
        const nb::object name = shown_key(key_text, key.size());
        write_setting(buf, bytes_view(key), name);
        write_setting(buf, bytes_view(value), name);
    }
}

void build_procinfo_section(Buffer& buf, const std::string& encoding) {
    nb::object os = module_attr("os");
    write_marker(buf, LoginMarker::process);
    buf.write_uint32(0);
    buf.write_uint32(to_uint32(call_foreign_method(os, "getpid", ExitWait::none)));
    buf.write_uint32(0);
    // The socket module and os.getcwd let go of the interpreter lock to ask the system.
    nb::bytes host = encode_text(
        call_foreign(module_attr("socket").attr("gethostname"), ExitWait::none), encoding);
    write_counted(buf, bytes_view(host));
    buf.write_uint16(0);
    nb::bytes cwd = encode_text(call_foreign(os.attr("getcwd"), ExitWait::none), encoding);
    write_counted(buf, bytes_view(cwd));
}

void build_programinfo_section(Buffer& buf, const std::string& encoding) {
    write_marker(buf, LoginMarker::program);
    nb::bytes path = encode_text(module_attr("sys").attr("executable"), encoding);
    buf.write_uint16(checked_u16(path.size() + kProgramSectionFixedBytes));
    buf.write_uint32(0);
    buf.write_uint32(0);
    write_counted(buf, bytes_view(path));
}

nb::bytes build_login_body(Buffer& buf, const LoginSettings& s, const LoginRequest& r) {
    write_marker(buf, LoginMarker::body_start);
    write_marker(buf, LoginMarker::version);
    buf.write_uint32(static_cast<std::uint32_t>(s.version_word));
    write_counted(buf, s.float_format);
    write_marker(buf, LoginMarker::service);
    write_fixed(buf, s.service_name, kServiceNameWidth);
    write_counted(buf, s.client_version);
    write_counted(buf, s.client_id);
    write_counted(buf, s.protocol_name);
    buf.write_uint32(to_uint32(r.capabilities));
    buf.write_uint32(0);
    buf.write_uint32(0);
    buf.write_uint16(static_cast<std::uint16_t>(s.user_section_word));

    if (r.username.is_none()) {
        PyErr_SetString(PyExc_TypeError, "expected bytes, NoneType found");
        throw nb::python_error();
    }
    write_setting(buf, bytes_view(login_bytes(r.username, s.encoding)), nb::str("user"));

    nb::bytes password;
    if (r.password.is_none()) {
        buf.write_uint16(0);
    } else {
        password = password_bytes(r.password, s.encoding);
        write_setting(buf, bytes_view(password), nb::str("password"));
    }

    write_fixed(buf, s.option_text, kOptionTextWidth);
    buf.write_uint32(static_cast<std::uint32_t>(s.version_word));
    write_fixed(buf, s.net_type, kNetTypeWidth);
    buf.write_uint32(static_cast<std::uint32_t>(s.net_type_option));
    write_marker(buf, LoginMarker::server_section);
    buf.write_uint16(static_cast<std::uint16_t>(s.server_section_word));
    buf.write_uint32(static_cast<std::uint32_t>(s.asf_flags));
    if (r.servername.is_none()) {
        write_counted(buf, std::string_view{});
    } else {
        write_setting(buf, bytes_view(login_bytes(r.servername, s.encoding)),
                      nb::str("NIVRASYSSERVER"));
    }
    for (int i = 0; i < kServerSectionZeroWords; ++i) buf.write_uint16(0);

    build_env_section(buf, r.envdict, s.encoding);
    build_procinfo_section(buf, s.encoding);
    build_programinfo_section(buf, s.encoding);
    write_marker(buf, LoginMarker::end);
    return password.is_valid() ? password : nb::bytes("", 0);
}

nb::bytes build_connect_packet(Buffer& buf, const LoginSettings& settings,
                               const LoginRequest& request) {
    buf.reset();
    nb::bytes password = build_login_body(buf, settings, request);
    nb::bytes body = buf.get_data();
    buf.reset();
    if (body.size() + static_cast<std::size_t>(settings.sl_header_size) > kLongestLoginPacket)
        raise_error("ERR_LOGIN_TOO_LONG", {{"limit", nb::int_(kLongestLoginPacket)}});
    build_sl_header(buf, static_cast<std::int64_t>(body.size()), kSlTypeConnect,
                    settings.version_word, 0, settings.sl_header_size);
    buf.write_bytes(bytes_view(body), false);
    return password;
}

}  // namespace nivradb
