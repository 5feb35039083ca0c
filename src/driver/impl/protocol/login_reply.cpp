#include "impl/protocol/login_reply.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <optional>
#include <string>
#include <string_view>

#include "impl/process_watch.hpp"
#include "impl/utils.hpp"
#include "impl/wire/packet.hpp"
#include "impl/wire/transport.hpp"

namespace nivradb {

namespace {

// Widths of the redirect body's fields that the client steps over.
constexpr std::size_t kRedirectServiceWidth = 12;
constexpr std::size_t kRedirectIdentityWidth = 12;
constexpr std::size_t kRedirectOptionWidth = 6;
constexpr std::size_t kRedirectOptionTextWidth = 8;
constexpr std::size_t kRedirectNetTypeWidth = 8;

std::string without_trailing_zeros(ByteView bytes) {
    std::size_t n = bytes.size();
    while (n && bytes[n - 1] == std::byte{0}) --n;
    return std::string(reinterpret_cast<const char*>(bytes.data()), n);
}

void skip_counted(RecvBuffer& buf) {
    buf.skip_bytes(buf.read_uint16());
}

nb::object decode(std::string_view bytes, const std::string& encoding) {
    return decode_foreign(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), encoding.c_str(),
                          "strict");
}

[[noreturn]] void refuse_redirect(nb::object detail) {
    raise_error("ERR_INVALID_REPLY", {{"detail", std::move(detail)}});
}

// Bytes of the server's answer as a message shows them.
nb::object shown(std::string_view text) {
    return shown_text(
        make_bytes(ByteView(reinterpret_cast<const std::byte*>(text.data()), text.size())));
}

// The longest host name that a resolver takes.
constexpr std::size_t kLongestHostName = 253;

bool is_host_name_byte(unsigned char c) {
    // Letters, digits and the separators of names and addresses; bytes of non-ASCII
    // (international) names pass to the resolver, which judges them.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == ':' || c >= 0x80;
}

// Whether `host` can name a server to connect to. An empty host, or one that reads as the
// unspecified address 0.0.0.0 ("0", "0.0", ...), would connect to this machine, whatever
// server listens there.
bool is_server_host(std::string_view host) {
    if (host.empty() || host.size() > kLongestHostName) return false;
    for (const char c : host)
        if (!is_host_name_byte(static_cast<unsigned char>(c))) return false;
    in_addr address{};
    const std::string text(host);
    return !(inet_aton(text.c_str(), &address) != 0 && address.s_addr == 0);
}

// A port as the redirect writes it: ASCII digits only, naming a TCP port.
constexpr std::size_t kLongestPortText = 5;

std::optional<long> tcp_port(std::string_view text) {
    if (text.empty() || text.size() > kLongestPortText) return std::nullopt;
    long port = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port < kLowestPort || port > kHighestPort) return std::nullopt;
    return port;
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
    const std::size_t bar =
        equals == std::string::npos ? std::string::npos : address.find('|', equals + 1);
    if (bar == std::string::npos)
        refuse_redirect(
            format_text("a redirect address {} that is not server=host|port", shown(address)));
    const std::string_view text(address);
    const std::string_view host = text.substr(equals + 1, bar - equals - 1);
    const std::string_view port_text = text.substr(bar + 1);
    if (host.empty()) refuse_redirect(nb::str("a redirect to an empty host"));
    if (!is_server_host(host))
        refuse_redirect(format_text("a redirect to the host {}, which is no host name or address",
                                    shown(host)));
    const std::optional<long> port = tcp_port(port_text);
    // Only ASCII digits: a number outside the TCP ports would fail in the socket layer
    // with an error of no DB-API class (OverflowError).
    if (!port)
        refuse_redirect(
            format_text("a redirect to port {}, which is no TCP port", shown(port_text)));
    RedirectAddress result;
    result.servername =
        make_bytes(ByteView(reinterpret_cast<const std::byte*>(text.data()), equals));
    result.host = decode(host, settings.encoding);
    result.port = nb::int_(*port);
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
