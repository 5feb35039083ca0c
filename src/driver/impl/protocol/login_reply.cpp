#include "impl/protocol/login_reply.hpp"

#include <string>

#include "impl/utils.hpp"
#include "impl/wire/packet.hpp"

namespace nivradb {

namespace {

// Widths of the redirect body's fields that the client steps over.
constexpr std::size_t kRedirectServiceWidth = 12;
constexpr std::size_t kRedirectIdentityWidth = 12;
constexpr std::size_t kRedirectOptionWidth = 6;
constexpr std::size_t kRedirectOptionTextWidth = 8;
constexpr std::size_t kRedirectNetTypeWidth = 8;
// The ports a redirect may name.
constexpr long kLowestPort = 0;
constexpr long kHighestPort = 65535;

std::string without_trailing_zeros(ByteView bytes) {
    std::size_t n = bytes.size();
    while (n && bytes[n - 1] == std::byte{0}) --n;
    return std::string(reinterpret_cast<const char*>(bytes.data()), n);
}

void skip_counted(RecvBuffer& buf) {
    buf.skip_bytes(buf.read_uint16());
}

nb::object decode(std::string_view bytes, const std::string& encoding) {
    nb::object text = nb::steal(PyUnicode_Decode(
        bytes.data(), static_cast<Py_ssize_t>(bytes.size()), encoding.c_str(), "strict"));
    if (!text.is_valid()) throw nb::python_error();
    return text;
}

[[noreturn]] void unpack_failure() {
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", Py_ssize_t{1}, "");
    throw nb::python_error();
}

}  // namespace

RedirectAddress read_redirect_address(RecvBuffer& buf, LoginSettings& settings) {
    buf.read_uint16();
    buf.read_uint16();
    buf.read_uint32();
    const std::uint16_t float_format_length = buf.read_uint16();
    settings.float_format = without_trailing_zeros(buf.read_view(float_format_length, false));

    buf.read_uint16();
    buf.skip_bytes(kRedirectServiceWidth);
    skip_counted(buf);
    skip_counted(buf);
    skip_counted(buf);
    buf.skip_bytes(kRedirectIdentityWidth);
    buf.skip_bytes(kRedirectOptionWidth);
    buf.skip_bytes(kRedirectOptionTextWidth);
    buf.read_uint32();
    settings.net_type = without_trailing_zeros(buf.read_view(kRedirectNetTypeWidth, false));

    buf.read_uint32();
    buf.read_uint16();
    buf.read_uint16();
    const std::uint16_t address_length = buf.read_uint16();
    const std::string address = without_trailing_zeros(buf.read_view(address_length, false));

    // server=host|port: the server name ends at the first '=', the host at the next '|'.
    const std::size_t equals = address.find('=');
    if (equals == std::string::npos) unpack_failure();
    const std::size_t bar = address.find('|', equals + 1);
    if (bar == std::string::npos) unpack_failure();
    const std::string_view text(address);
    RedirectAddress result;
    result.servername =
        make_bytes(ByteView(reinterpret_cast<const std::byte*>(text.data()), equals));
    result.host = decode(text.substr(equals + 1, bar - equals - 1), settings.encoding);
    nb::object port_text = decode(text.substr(bar + 1), settings.encoding);
    result.port = nb::steal(PyLong_FromUnicodeObject(port_text.ptr(), 10));
    if (!result.port.is_valid()) throw nb::python_error();
    // A number outside the TCP ports would fail in the socket layer with an error of no
    // DB-API class (OverflowError): the answer is refused here instead.
    const long port = PyLong_AsLong(result.port.ptr());
    if (port == -1 && PyErr_Occurred()) PyErr_Clear();  // far outside: refused below
    if (port < kLowestPort || port > kHighestPort) {
        nb::object detail = nb::steal(
            PyUnicode_FromFormat("a redirect to port %R, which is no TCP port", port_text.ptr()));
        if (!detail.is_valid()) throw nb::python_error();
        raise_error("ERR_INVALID_REPLY", {{"detail", detail}});
    }
    return result;
}

std::optional<RedirectAddress> read_login_answer(RecvBuffer& buf, ByteView packet,
                                                 LoginSettings& settings) {
    buf.reset();
    buf.write_bytes(packet, false);
    const std::uint16_t total_length = buf.read_uint16();
    const std::uint8_t sl_type = buf.read_uint8();
    buf.read_uint8();
    buf.read_uint16();
    if (sl_type == kSlTypeReject) raise_error("ERR_CONNECT_REJECT");
    if (sl_type == kSlTypeRedirect) {
        RedirectAddress address = read_redirect_address(buf, settings);
        buf.reset();
        return address;
    }
    if (sl_type != kSlTypeAccept) {
        nb::object detail = checked(PyUnicode_FromFormat(
            "a login answer of the unknown type %d (neither accept, reject nor redirect)",
            static_cast<int>(sl_type)));
        raise_error("ERR_INVALID_REPLY", {{"detail", detail}});
    }
    // The session goes on over this socket: an answer that arrived in pieces is read to
    // its end, or its rest would be taken for the first reply.
    if (total_length > kSlHeaderSize) buf.skip_bytes(total_length - kSlHeaderSize);
    buf.reset();
    return std::nullopt;
}

}  // namespace nivradb
