// The login packet: the first bytes a client sends on a new socket. A six-byte SL header
// (total length, type, attribute, options) and the login body: identity strings, the
// capability word, user name and password, connection options, server name and three
// sections (environment, process, program), closed by an end marker.
//
// Its wire form differs from the SQLI token stream: counted strings (a u16 length that
// counts a terminating zero byte), zero-filled fixed fields, big-endian integers and no
// padding anywhere.
#pragma once

#include <string>

#include "impl/common.hpp"

namespace nivradb {

class Buffer;

// The values a session puts into every login packet. A redirect answer replaces
// `float_format` and `net_type`; the connection sets `net_type` for TLS and `encoding`
// before every connect; the rest never changes.
struct LoginSettings {
    std::string float_format = "IEEEI";
    std::string service_name = "sqlexec";
    std::string client_version = "9.280";
    std::string client_id = "RDS#R000000";
    std::string protocol_name = "sqli";
    std::string option_text = "on";
    std::string net_type = "soctcp";
    std::int32_t version_word = 61;
    std::int32_t net_type_option = 1;
    std::int32_t user_section_word = 1;
    std::int32_t server_section_word = 11;
    std::int32_t asf_flags = 3;  // ASF_AMBIG_SEOL
    std::int32_t sl_header_size = 6;
    std::string encoding = "utf-8";  // codec of the login texts and the redirect answer
};

// Network types of the login packet and the socket.
inline constexpr std::string_view kNetTypeTcp = "soctcp";
inline constexpr std::string_view kNetTypeTls = "socssl";

// SL packet types.
inline constexpr std::uint8_t kSlTypeConnect = 1;

// The login arguments of one attempt. Texts are encoded with LoginSettings::encoding;
// bytes objects go out unchanged; a None password is sent as a bare zero length.
struct LoginRequest {
    nb::handle servername;  // text, bytes or None (the empty name)
    nb::handle username;    // text or bytes
    nb::handle password;    // text, bytes or None
    nb::handle capabilities;
    nb::handle envdict;  // text keys to text values
};

// Empties `buf` and leaves the complete login packet in it. Returns the password as it
// goes on the wire (empty when there is none), so that the caller can mask it in packet
// dumps. A failure raises before the packet is complete; the partial bytes are never sent.
// A user name, password, server name or environment entry too long for its counted field
// raises the InterfaceError ERR_SETTING_TOO_LONG naming it (never showing the value); a
// packet longer than its header's u16 length can state raises ERR_LOGIN_TOO_LONG.
nb::bytes build_connect_packet(Buffer& buf, const LoginSettings& settings,
                               const LoginRequest& request);

// A password's bytes: text encoded with `encoding`, bytes as they are. A codec failure
// names the position but never the password: the UnicodeEncodeError raised holds empty
// text in place of it.
nb::bytes password_bytes(nb::handle password, const std::string& encoding);

// The parts, each appended to `buf`.
nb::bytes build_login_body(Buffer& buf, const LoginSettings& settings, const LoginRequest& request);
// Each value is checked against its field width (OverflowError) before it is written.
void build_sl_header(Buffer& buf, std::int64_t body_length, std::int64_t sl_type,
                     std::int64_t attribute, std::int64_t options, std::int32_t header_size);
void build_env_section(Buffer& buf, nb::handle envdict, const std::string& encoding);
void build_procinfo_section(Buffer& buf, const std::string& encoding);
void build_programinfo_section(Buffer& buf, const std::string& encoding);

}  // namespace nivradb
