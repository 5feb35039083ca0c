// Test access to the login packet builders and the login answer reader.
#include <nanobind/stl/string.h>

#include <string>

#include "impl/protocol/login_packet.hpp"
#include "impl/protocol/login_reply.hpp"
#include "impl/wire/packet.hpp"
#include "testing/bindings.hpp"

namespace nivradb::testing {

namespace {

// Only these three fields are replaced; all others, sl_header_size among them, keep the
// LoginSettings defaults.
LoginSettings settings_for(const std::string& encoding, const std::string& net_type,
                           const std::string& float_format) {
    LoginSettings s;
    s.encoding = encoding;
    s.net_type = net_type;
    s.float_format = float_format;
    return s;
}

}  // namespace

void bind_login(nb::module_& m) {
    // Returns (packet bytes, the password value that build_connect_packet gives back). The five
    // leading arguments must be passed, though each may be None; the three text settings have
    // defaults.
    m.def(
        "login_packet",
        [](nb::handle servername, nb::handle username, nb::handle password, nb::handle capabilities,
           nb::handle envdict, const std::string& encoding, const std::string& net_type,
           const std::string& float_format) {
            SendBuffer buf;
            const LoginSettings s = settings_for(encoding, net_type, float_format);
            // Kept as a statement of its own: the call fills buf, and C++ does not fix the order
            // in which the arguments of make_tuple are evaluated, so get_data could otherwise run
            // on a buffer that is still empty.
            nb::bytes wire_password = build_connect_packet(
                buf, s, {servername, username, password, capabilities, envdict});
            return nb::make_tuple(buf.get_data(), wire_password);
        },
        nb::arg("servername").none(), nb::arg("username").none(), nb::arg("password").none(),
        nb::arg("capabilities").none(), nb::arg("envdict").none(), nb::arg("encoding") = "utf-8",
        nb::arg("net_type") = "soctcp", nb::arg("float_format") = "IEEEI");
    // Builds the header alone. body_length is taken as given, with no body behind it, so a test
    // can try lengths that no real packet would have.
    m.def("login_sl_header", [](std::int64_t body_length, std::int64_t sl_type,
                                std::int64_t attribute, std::int64_t options) {
        SendBuffer buf;
        build_sl_header(buf, body_length, sl_type, attribute, options,
                        LoginSettings{}.sl_header_size);
        return buf.get_data();
    });
    m.def(
        "login_env_section",
        [](nb::handle envdict, const std::string& encoding) {
            SendBuffer buf;
            build_env_section(buf, envdict, encoding);
            return buf.get_data();
        },
        nb::arg("envdict").none(), nb::arg("encoding") = "utf-8");
    // The encoding is the one input a test controls here.
    m.def(
        "login_program_section",
        [](const std::string& encoding) {
            SendBuffer buf;
            build_programinfo_section(buf, encoding);
            return buf.get_data();
        },
        nb::arg("encoding") = "utf-8");
    // The answer read through `buf` (whose transport supplies any bytes beyond `packet`):
    // (None or the redirect triple, float format, net type) after the read.
    m.def(
        "login_answer",
        [](RecvBuffer& buf, nb::bytes packet, const std::string& encoding) {
            // float_format and net_type start at their defaults, so a default in the result can
            // also mean that the answer left the field alone.
            LoginSettings s;
            s.encoding = encoding;
            // bytes_view borrows the memory of `packet`, which the argument keeps alive until the
            // read is over.
            auto redirect = read_login_answer(buf, bytes_view(packet), s);
            nb::object result = redirect ? redirect->as_tuple() : nb::none();
            // Returned as bytes because text taken from an answer need not be valid UTF-8, and the
            // conversion to str would raise on it.
            return nb::make_tuple(result, nb::bytes(s.float_format.data(), s.float_format.size()),
                                  nb::bytes(s.net_type.data(), s.net_type.size()));
        },
        nb::arg("buf"), nb::arg("packet"), nb::arg("encoding") = "utf-8");
}

}  // namespace nivradb::testing
