#include "impl/connection/sqlhosts_ext.hpp"

#include <array>

#include "impl/connection/connection_string.hpp"
#include "impl/connection/name_folding.hpp"
#include "impl/connection/settings_file.hpp"
#include "impl/utils.hpp"

namespace nivradb {

namespace {

// How ERR_UNUSABLE_FILE names the file: the companion of SQLH_FILE, which no key names
// itself (errors.py words it so).
constexpr const char* kCompanionFileKey = "SQLH_FILE.ext";

[[noreturn]] void refuse(nb::handle error_text) {
    raise_error("ERR_PARSE_SQLHOSTS_EXT", {{"error", nb::borrow(error_text)}});
}

// An option name as an error shows it: up to its first blank. A line such as
// "TLSCertificateKeyFilePasswd hunter2:blue" (a blank for the "=") gives the reader a name
// that holds the password; only the word before the blank is a name.
nb::object shown_option_name(nb::handle name) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(name.ptr());
    for (Py_ssize_t i = 0; i < length; ++i)
        if (Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(name.ptr(), i)))
            return checked(PyUnicode_Substring(name.ptr(), 0, i));
    return nb::borrow(name);
}

bool holds_blank(nb::handle name) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(name.ptr());
    for (Py_ssize_t i = 0; i < length; ++i)
        if (Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(name.ptr(), i))) return true;
    return false;
}

// The reader's error, in words that name the file and the line but never quote a line or
// a value: a quoted line could be the one that holds the key's password. A null object for
// an error that is not the reader's.
nb::object reader_error_text(nb::python_error& e, nb::handle ext_path) {
    nb::object configparser = module_attr("configparser");
    if (e.matches(configparser.attr("MissingSectionHeaderError")))
        return format_text("{}: line {} comes before the first section heading", ext_path,
                           e.value().attr("lineno"));
    if (e.matches(configparser.attr("DuplicateSectionError")))
        return format_text("{}: line {}: the section [{}] is given a second time", ext_path,
                           e.value().attr("lineno"), e.value().attr("section"));
    if (e.matches(configparser.attr("DuplicateOptionError")))
        return format_text("{}: line {}: the option {} of section [{}] is given a second time",
                           ext_path, e.value().attr("lineno"),
                           shown_option_name(e.value().attr("option")), e.value().attr("section"));
    if (e.matches(configparser.attr("ParsingError"))) {
        // A refusal of one line carries its number alone.
        if (nb::object line = nb::getattr(e.value(), "lineno", nb::none()); !line.is_none())
            return format_text("{}: line {} is neither a section heading nor an option", ext_path,
                               line);
        nb::list numbers;
        for (nb::handle item : e.value().attr("errors")) {
            nb::object number = item[0];
            numbers.append(nb::steal(PyObject_Str(number.ptr())));
        }
        return format_text("{}: neither a section heading nor an option on line(s) {}", ext_path,
                           call_foreign_method(nb::str(", "), "join", {numbers}, ExitWait::none));
    }
    return {};
}

// The file's sections and options; a reader without sections when the file is missing.
// `lines` receives the file's lines, to name the line of a fault found later.
nb::object read_file(nb::handle ext_path, nb::handle client_locale, nb::list& lines) {
    // Without interpolation: a "%" in a path or a password is that character.
    nb::object parser = call_with_keyword(module_attr("configparser").attr("ConfigParser"),
                                          "interpolation", nb::none());
    // Option names are compared as a reader sees them: "\ufeffTLSVerifyCert",
    // "TLS\u200bVerifyCert" and full-width letters are TLSVerifyCert, in any letter case.
    call_foreign(module_attr("__builtins__").attr("setattr"),
                 {parser, nb::str("optionxform"),
                  nb::cpp_function([](nb::handle name) { return folded_name(name); })},
                 ExitWait::none);
    const std::optional<nb::bytes> data = read_settings_file(ext_path, kCompanionFileKey, true);
    if (!data) return parser;
    const SettingsText decoded = decode_settings_text(*data, client_locale);
    // The decoding error carries the raw bytes: it is not chained.
    if (!decoded.text.is_valid())
        refuse(format_text("{}: line {} is not text in the client locale ({})", ext_path,
                           decoded.bad_line, decoded.decode_error->value().attr("reason")));
    nb::object error_text;
    try {
        nb::dict source;
        source["source"] = ext_path;
        call_foreign(parser.attr("read_string"), nb::make_tuple(decoded.text), source,
                     ExitWait::none);
        lines = nb::borrow<nb::list>(
            call_foreign_method(decoded.text, "split", {nb::cast("\n")}, ExitWait::none));
        return parser;
    } catch (nb::python_error& e) {
        error_text = reader_error_text(e, ext_path);
        if (!error_text.is_valid()) throw;
    }
    refuse(error_text);
}

// The option's value as written, or a null object when the section lacks it.
nb::object option(nb::handle parser, nb::handle section, const char* name) {
    if (!nb::cast<bool>(
            call_foreign_method(parser, "has_option", {section, nb::str(name)}, ExitWait::none)))
        return {};
    return call_foreign_method(parser, "get", {section, nb::str(name)}, ExitWait::none);
}

nb::object option_or_none(nb::handle parser, nb::handle section, const char* name) {
    nb::object value = option(parser, section, name);
    return value.is_valid() ? value : nb::none();
}

bool is_given(const nb::object& value) {
    return value.is_valid() && nb::len(value) != 0;
}

// The options of a client section: the name the reader gives each (in lower case), and
// its usual spelling.
struct TlsOption {
    const char* read_as;
    const char* written;
};
constexpr std::array<TlsOption, 5> kTlsOptions = {{
    {"tlsverifycert", "TLSVerifyCert"},
    {"tlscacertificatefile", "TLSCACertificateFile"},
    {"tlscertificatefile", "TLSCertificateFile"},
    {"tlscertificatekeyfile", "TLSCertificateKeyFile"},
    {"tlscertificatekeyfilepasswd", "TLSCertificateKeyFilePasswd"},
}};

nb::object shown(nb::handle text) {
    return cut_for_message(text);
}

bool has_section(nb::handle parser, nb::handle name) {
    return nb::cast<bool>(call_foreign_method(parser, "has_section", {name}, ExitWait::none));
}

// Whether `section` itself gives the option (not only the file's DEFAULT section).
bool gives_option(nb::handle parser, nb::handle section, const char* name) {
    return nb::cast<bool>(call_foreign_method(parser, "has_option", {section, nb::str(name)},
                                              ExitWait::none)) &&
           !nb::cast<bool>(
               call_foreign_method(call_foreign_method(parser, "defaults", ExitWait::none),
                                   "__contains__", {nb::str(name)}, ExitWait::none));
}

// The section whose name is `name` only once letter case, blanks around it, invisible
// characters and compatibility forms are set aside, or a null object: a slip that would
// leave the section unread.
nb::object section_like(nb::handle parser, nb::handle name) {
    const nb::object folded =
        folded_name(call_foreign_method(nb::str(name), "strip", ExitWait::none));
    for (nb::handle section : call_foreign_method(parser, "sections", ExitWait::none)) {
        const nb::object section_folded =
            folded_name(call_foreign_method(section, "strip", ExitWait::none));
        if (section_folded.equal(folded) && !section.equal(name)) return nb::borrow(section);
    }
    return {};
}

// The names of the TLS options the driver reads, for an error about one it does not.
nb::object tls_option_names() {
    nb::list names;
    for (const TlsOption& tls_option : kTlsOptions) names.append(nb::str(tls_option.written));
    return call_foreign_method(nb::str(", "), "join", {names}, ExitWait::none);
}

bool is_read_tls_option(nb::handle name) {
    for (const TlsOption& tls_option : kTlsOptions)
        if (PyUnicode_CompareWithASCIIString(name.ptr(), tls_option.read_as) == 0) return true;
    return false;
}

// Whether `name` (as the reader gives it, in lower case) begins with "tls".
bool is_tls_named(nb::handle name) {
    return nb::cast<bool>(
        call_foreign_method(name, "startswith", {nb::str("tls")}, ExitWait::none));
}

// The number of white-space characters `line` begins with: its indent, as the reader
// measures it.
Py_ssize_t indent_of(nb::handle line) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(line.ptr());
    Py_ssize_t at = 0;
    while (at < length && Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(line.ptr(), at))) ++at;
    return at;
}

bool is_comment(nb::handle stripped) {
    if (PyUnicode_GET_LENGTH(stripped.ptr()) == 0) return false;
    const Py_UCS4 first = PyUnicode_READ_CHAR(stripped.ptr(), 0);
    return first == U'#' || first == U';';
}

}  // namespace

// The lines the reader takes as continuations of the option above them (indented deeper
// than that option's line; blank and comment lines between them do not end the option), each
// with its section. The same walk as the reader's own.
std::vector<SqlhostsTlsFile::Continuation> SqlhostsTlsFile::find_continuations() const {
    std::vector<Continuation> found;
    const nb::object heading = parser_.attr("SECTCRE");
    nb::object section;  // null before the first heading
    bool in_option = false;
    Py_ssize_t option_indent = 0;
    std::size_t number = 0;
    for (nb::handle line : lines_) {
        ++number;
        const nb::object stripped = call_foreign_method(line, "strip", ExitWait::none);
        if (PyUnicode_GET_LENGTH(stripped.ptr()) == 0 || is_comment(stripped)) continue;
        const Py_ssize_t indent = indent_of(line);
        if (section.is_valid() && in_option && indent > option_indent) {
            found.push_back({section, number});
            continue;
        }
        option_indent = indent;
        const nb::object match = call_foreign_method(heading, "match", {stripped}, ExitWait::none);
        if (match.is_none()) {
            in_option = true;
            continue;
        }
        section = call_foreign_method(match, "group", {nb::cast("header")}, ExitWait::none);
        in_option = false;
    }
    return found;
}

// Refuses the lines of `section` that would make its options other than they read: a line
// indented under an option (the reader joins it to that option's value, so an indented
// "TLSVerifyCert = verify" would be no option at all), and an option whose name holds a
// blank (a line without "=" or ":" after its name, "TLSCertificateKeyFilePasswd secret").
// Neither error shows the line's text.
void SqlhostsTlsFile::refuse_loose_lines(nb::handle section) const {
    for (const Continuation& line : continuations_) {
        if (!line.section.equal(section)) continue;
        refuse(
            format_text("{}: line {} is indented under the option above it in section [{}], "
                        "and would be read as part of that option's value: write each "
                        "option on a line of its own, not indented",
                        ext_path_, line.number, shown(section)));
    }
    const bool is_default = section.equal(parser_.attr("default_section"));
    const nb::object names =
        is_default ? nb::object(call_foreign_method(parser_, "defaults", ExitWait::none))
                   : call_foreign_method(parser_, "options", {section}, ExitWait::none);
    for (nb::handle name : names) {
        if (!holds_blank(name)) continue;
        refuse(format_text(
            "{}: line {} of section [{}] is no option: the name before its '=' or "
            "':' holds a blank (an option is written name = value)",
            ext_path_, option_line(section, nb::cast<std::string>(name).c_str()), shown(section)));
    }
}

// The line (from 1) of the heading of `section`, as the reader matched it.
std::size_t SqlhostsTlsFile::heading_line(nb::handle section) const {
    const nb::object heading = parser_.attr("SECTCRE");
    std::size_t number = 0;
    for (nb::handle line : lines_) {
        ++number;
        nb::object match = call_foreign_method(
            heading, "match", {call_foreign_method(line, "strip", ExitWait::none)}, ExitWait::none);
        if (!match.is_none() &&
            call_foreign_method(match, "group", {nb::cast("header")}, ExitWait::none)
                .equal(section))
            return number;
    }
    return 0;
}

// The line (from 1) of the option `name` (in lower case) of `section`.
std::size_t SqlhostsTlsFile::option_line(nb::handle section, const char* name) const {
    const nb::object option = parser_.attr("OPTCRE");
    const nb::str wanted(name);
    const std::size_t heading = heading_line(section);
    std::size_t number = 0;
    for (nb::handle line : lines_) {
        if (++number <= heading) continue;
        nb::object match = call_foreign_method(
            option, "match", {call_foreign_method(line, "strip", ExitWait::none)}, ExitWait::none);
        if (match.is_none()) continue;
        nb::object key = call_foreign_method(
            parser_, "optionxform",
            {call_foreign_method(
                call_foreign_method(match, "group", {nb::cast("option")}, ExitWait::none), "rstrip",
                ExitWait::none)},
            ExitWait::none);
        if (key.equal(wanted)) return number;
    }
    return 0;
}

// Refuses the slips that would leave the TLS options of `server` without effect: its
// section written in other letters, TLS options in its own section (read only from the
// client section), or a `client` option naming a section the file does not have.
void SqlhostsTlsFile::refuse_lost_options(nb::handle server, const nb::object& client) const {
    const nb::handle parser = parser_;
    const nb::handle ext_path = ext_path_;
    if (!has_section(parser, server)) {
        if (nb::object other = section_like(parser, server); other.is_valid())
            refuse(format_text(
                "{}: line {}: the section [{}] is not the server name {} (section names are "
                "read as written: letter case, invisible characters and blanks inside the "
                "brackets count)",
                ext_path, heading_line(other), shown(other), shown(server)));
        return;
    }
    const bool own_client = client.is_valid() && client.equal(server);
    for (const TlsOption& tls_option : kTlsOptions) {
        if (own_client || !gives_option(parser, server, tls_option.read_as)) continue;
        refuse(format_text(
            "{}: line {}: the TLS option {} stands in the server section [{}]; "
            "it is read only in the section that the option client names",
            ext_path, option_line(server, tls_option.read_as), tls_option.written, shown(server)));
    }
    if (!client.is_valid()) {
        // Options without `client` (a misspelt "clients = c", say) name no client section:
        // the member would go without the TLS settings they were meant to give.
        for (nb::handle name : call_foreign_method(parser, "options", {server}, ExitWait::none)) {
            if (!gives_option(parser, server, nb::cast<std::string>(name).c_str())) continue;
            refuse(format_text(
                "{}: line {}: the server section [{}] gives options but no option client, "
                "which names the section that holds its TLS options",
                ext_path, option_line(server, nb::cast<std::string>(name).c_str()), shown(server)));
        }
    }
    if (!is_given(client) || has_section(parser, client)) return;
    // The value is not shown: it is what the line holds after the option's name.
    nb::object hint = nb::str("");
    if (nb::object other = section_like(parser, client); other.is_valid())
        hint = format_text(" (section names are read as written: [{}] is another)", shown(other));
    refuse(
        format_text("{}: line {}: the option client of section [{}] names a section the file "
                    "does not have{}",
                    ext_path, option_line(server, "client"), shown(server), hint));
}

// Refuses an option of the client section whose name begins with "TLS" and that the
// driver does not read (a misspelt "TLSVerifyCrt = verify"): the check it was meant to ask
// for would be lost without a word. The file's default section gives its options to every
// section, the client section among them, and is named where it gives the option. Other
// options are no TLS setting and stay ignored.
void SqlhostsTlsFile::refuse_unread_tls_options(const nb::object& client) const {
    for (nb::handle name : call_foreign_method(parser_, "options", {client}, ExitWait::none)) {
        const std::string read_as = nb::cast<std::string>(name);
        if (!is_tls_named(name) || is_read_tls_option(name)) continue;
        const nb::object section = gives_option(parser_, client, read_as.c_str())
                                       ? client
                                       : nb::object(parser_.attr("default_section"));
        refuse(format_text(
            "{}: line {}: the option {} of section [{}] is no TLS option the driver reads "
            "({})",
            ext_path_, option_line(section, read_as.c_str()), shown(shown_option_name(name)),
            shown(section), tls_option_names()));
    }
}

SqlhostsTlsFile::SqlhostsTlsFile(nb::handle ext_path, nb::handle client_locale)
    : ext_path_(nb::borrow(ext_path)),
      parser_(read_file(ext_path, client_locale, lines_)),
      continuations_(find_continuations()) {}

SqlhostsTlsSettings SqlhostsTlsFile::settings_of(nb::handle server_name) const {
    SqlhostsTlsSettings settings;
    const nb::handle parser = parser_;
    const nb::handle ext_path = ext_path_;

    // The lines that count, checked before any option of them is read: the server's
    // section, the default section that gives its options to every section, the client
    // section.
    const bool has_server = has_section(parser, server_name);
    if (has_server) {
        refuse_loose_lines(server_name);
        refuse_loose_lines(parser.attr("default_section"));
    }
    const nb::object client = has_server ? option(parser, server_name, "client") : nb::object();
    refuse_lost_options(server_name, client);
    if (!is_given(client)) return settings;
    refuse_loose_lines(client);
    refuse_unread_tls_options(client);

    nb::object verify = option(parser, client, "TLSVerifyCert");
    nb::object ca_file = option(parser, client, "TLSCACertificateFile");
    if (is_given(verify)) {
        // Only "verify" and "noverify" are known; anything else must not quietly mean "no
        // check".
        if (text_equals_ignoring_case(verify, "verify")) {
            settings.verify_mode = 1;
            if (ca_file.is_valid()) settings.ca_file = ca_file;
        } else if (!text_equals_ignoring_case(verify, "noverify")) {
            refuse(
                format_text("{}: unknown TLSVerifyCert value in section [{}] (only 'verify' and "
                            "'noverify' are known)",
                            ext_path, client));
        }
    } else if (is_given(ca_file)) {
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
