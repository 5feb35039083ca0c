#include "impl/connection/sqlhosts_ext.hpp"

#include "impl/connection/connection_string.hpp"
#include "impl/utils.hpp"

namespace nivradb {

namespace {

[[noreturn]] void refuse(nb::handle error_text) {
    raise_error("ERR_PARSE_SQLHOSTS_EXT", {{"error", nb::borrow(error_text)}});
}

nb::str format(const char* text, nb::handle a, nb::handle b) {
    return nb::str(nb::str(text).attr("format")(a, b));
}

// Reads the file into `parser`, as ConfigParser.read does (a file that cannot be opened
// is skipped). The reader's errors that quote a line of the file, and a decoding error,
// which carries the raw bytes, are replaced by ERR_PARSE_SQLHOSTS_EXT naming only line
// numbers: a quoted line could be the one that holds the key's password.
void read_file(nb::handle parser, nb::handle ext_path, nb::handle client_locale) {
    nb::object configparser = module_attr("configparser");
    nb::object error_text;
    try {
        parser.attr("read")(ext_path, nb::arg("encoding") = client_locale);
        return;
    } catch (nb::python_error& e) {
        if (e.matches(configparser.attr("MissingSectionHeaderError"))) {
            error_text = format("{}: line {} comes before the first section heading", ext_path,
                                e.value().attr("lineno"));
        } else if (e.matches(configparser.attr("ParsingError"))) {
            nb::list numbers;
            for (nb::handle item : e.value().attr("errors")) {
                nb::object number = item[0];
                numbers.append(nb::steal(PyObject_Str(number.ptr())));
            }
            error_text = format("{}: neither a section heading nor an option on line(s) {}",
                                ext_path, nb::str(", ").attr("join")(numbers));
        } else if (e.matches(PyExc_UnicodeDecodeError)) {
            error_text = format("{}: cannot be decoded ({})", ext_path,
                                nb::str("{}: {}").attr("format")(e.value().attr("encoding"),
                                                                 e.value().attr("reason")));
        } else {
            throw;
        }
    }
    refuse(error_text);
}

// The option's value as written, or a null object when the section lacks it.
nb::object option(nb::handle parser, nb::handle section, const char* name) {
    if (!nb::cast<bool>(parser.attr("has_option")(section, name))) return {};
    return parser.attr("get")(section, name);
}

nb::object option_or_none(nb::handle parser, nb::handle section, const char* name) {
    nb::object value = option(parser, section, name);
    return value.is_valid() ? value : nb::none();
}

}  // namespace

void SqlhostsTlsSettings::merge_into(nb::dict env) const {
    env["VERIFY_MODE"] = nb::int_(verify_mode);
    env["CA_FILE"] = ca_file;
    env["CERT_FILE"] = cert_file;
    env["KEY_FILE"] = key_file;
    env["KEY_FILE_PASSWORD"] = key_password;
}

SqlhostsTlsSettings read_sqlhosts_tls_settings(nb::handle ext_path, nb::handle server_name,
                                               nb::handle client_locale) {
    SqlhostsTlsSettings settings;
    // Without interpolation: a "%" in a path or a password is that character.
    nb::object parser =
        module_attr("configparser").attr("ConfigParser")(nb::arg("interpolation") = nb::none());
    read_file(parser, ext_path, client_locale);

    if (!nb::cast<bool>(parser.attr("has_section")(server_name))) return settings;
    nb::object client = option(parser, server_name, "client");
    if (!client.is_valid() || !nb::cast<bool>(parser.attr("has_section")(client))) return settings;

    nb::object verify = option(parser, client, "TLSVerifyCert");
    if (verify.is_valid() && nb::len(verify) != 0) {
        // Only "verify" is known; anything else must not quietly mean "no check".
        if (!text_equals_ignoring_case(verify, "verify"))
            refuse(
                format("{}: unknown TLSVerifyCert value in section [{}] (only 'verify' "
                       "is known)",
                       ext_path, client));
        settings.verify_mode = 1;
        nb::object ca_file = option(parser, client, "TLSCACertificateFile");
        if (!ca_file.is_valid()) refuse(nb::str("TLSCACertificateFile not found"));
        settings.ca_file = ca_file;
    } else if (nb::object ca_file = option(parser, client, "TLSCACertificateFile");
               ca_file.is_valid() && nb::len(ca_file) != 0) {
        // A CA file given means verification wanted: the server's chain is checked
        // against it, as when TLSVerifyCert says "verify".
        settings.verify_mode = 1;
        settings.ca_file = ca_file;
    }
    settings.cert_file = option_or_none(parser, client, "TLSCertificateFile");
    settings.key_file = option_or_none(parser, client, "TLSCertificateKeyFile");
    settings.key_password = option_or_none(parser, client, "TLSCertificateKeyFilePasswd");
    return settings;
}

}  // namespace nivradb
