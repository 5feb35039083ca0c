#include "impl/connection/sqlhosts_ext.hpp"

#include <algorithm>
#include <array>

#include "impl/connection/connection_string.hpp"
#include "impl/connection/name_skeleton.hpp"
#include "impl/connection/settings_file.hpp"
#include "impl/connection/text_methods.hpp"
#include "impl/utils.hpp"

namespace nivradb {

namespace {

// How ERR_UNUSABLE_FILE names the file: the companion of SQLH_FILE, which no key names
// itself (errors.py words it so).
constexpr const char* kCompanionFileKey = "SQLH_FILE.ext";
constexpr std::string_view kDefaultSection = "DEFAULT";
constexpr std::string_view kClient = "client";

// The options of a client section: the key each is looked up by, and its usual spelling.
struct TlsOption {
    std::string_view key;
    const char* written;
};
constexpr std::array<TlsOption, 5> kTlsOptions = {{
    {"tlsverifycert", "TLSVerifyCert"},
    {"tlscacertificatefile", "TLSCACertificateFile"},
    {"tlscertificatefile", "TLSCertificateFile"},
    {"tlscertificatekeyfile", "TLSCertificateKeyFile"},
    {"tlscertificatekeyfilepasswd", "TLSCertificateKeyFilePasswd"},
}};
constexpr std::string_view kVerifyKey = kTlsOptions[0].key;
constexpr std::string_view kCaFileKey = kTlsOptions[1].key;
constexpr std::string_view kCertFileKey = kTlsOptions[2].key;
constexpr std::string_view kKeyFileKey = kTlsOptions[3].key;
constexpr std::string_view kPasswordKey = kTlsOptions[4].key;

// The option names the driver reads, as the skeleton rule compares them.
constexpr std::array<std::string_view, 6> kOptionNames = {
    "client",
    "TLSVerifyCert",
    "TLSCACertificateFile",
    "TLSCertificateFile",
    "TLSCertificateKeyFile",
    "TLSCertificateKeyFilePasswd",
};
constexpr std::array<std::string_view, 1> kSectionNames = {kDefaultSection};

[[noreturn]] void refuse(nb::handle error_text) {
    raise_error("ERR_PARSE_SQLHOSTS_EXT", {{"error", nb::borrow(error_text)}});
}

nb::object shown(nb::handle text) {
    return cut_for_message(text);
}

// The index of the first character of `text` that is white space (`space` true) or is not,
// or its length when there is none.
Py_ssize_t first_where_space_is(nb::handle text, bool space) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    Py_ssize_t at = 0;
    while (at < length && (Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(text.ptr(), at)) != 0) != space)
        ++at;
    return at;
}

// An option name as an error shows it: up to its first blank. A line such as
// "TLSCertificateKeyFilePasswd hunter2:blue" (a blank for the "=") gives a name that holds
// the password; only the word before the blank is a name.
nb::object shown_option_name(nb::handle name) {
    return shown(checked(PyUnicode_Substring(name.ptr(), 0, first_where_space_is(name, true))));
}

// An option name as an error about its letters shows it: the skeleton of its first word
// (name_skeleton.hpp), the form in which "TLS\u200bVerifyCrt" and "TLSVerifyCrt" are alike.
nb::object shown_name_form(nb::handle name) {
    const std::string skeleton = name_skeleton(shown_option_name(name));
    return shown(nb::str(skeleton.data(), skeleton.size()));
}

// Whether an option is named as a TLS option is: its skeleton begins with "tls".
bool is_tls_named(const CompanionOption& option) {
    return name_skeleton(option.name).starts_with("tls");
}

bool holds_blank(nb::handle name) {
    return first_where_space_is(name, true) < PyUnicode_GET_LENGTH(name.ptr());
}

// A character that ends a line for another reader, or has no place in a text file: the
// C0 and C1 control characters but TAB (VT, FF, FS, GS, RS and NEL among them), DEL and
// the Unicode line and paragraph separators. LF has ended the line already.
bool is_forbidden_in_line(Py_UCS4 c) {
    constexpr Py_UCS4 kDelete = 0x7F;
    constexpr Py_UCS4 kLastC1 = 0x9F;
    constexpr Py_UCS4 kLineSeparator = 0x2028;
    constexpr Py_UCS4 kParagraphSeparator = 0x2029;
    return (c < U' ' && c != U'\t') || (c >= kDelete && c <= kLastC1) || c == kLineSeparator ||
           c == kParagraphSeparator;
}

// The first forbidden character of `line`, if any.
std::optional<Py_UCS4> forbidden_in(nb::handle line) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(line.ptr());
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(line.ptr(), i);
        if (is_forbidden_in_line(c)) return c;
    }
    return std::nullopt;
}

// The number of white-space characters `line` begins with: its indent.
Py_ssize_t indent_of(nb::handle line) {
    return first_where_space_is(line, false);
}

bool is_comment(nb::handle stripped_line) {
    const Py_UCS4 first = PyUnicode_READ_CHAR(stripped_line.ptr(), 0);
    return first == U'#' || first == U';';
}

// `name` as it is looked up: UTF-8, its ASCII letters in lower case.
std::string lookup_key(nb::handle name) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    if (!utf8) throw nb::python_error();
    std::string key(utf8, static_cast<std::size_t>(size));
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

nb::str substring(nb::handle text, Py_ssize_t begin, Py_ssize_t end) {
    return nb::steal<nb::str>(checked(PyUnicode_Substring(text.ptr(), begin, end)).release());
}

bool is_read_tls_option(std::string_view key) {
    return std::ranges::any_of(kTlsOptions,
                               [key](const TlsOption& option) { return option.key == key; });
}

// Whether an option of DEFAULT asks something of TLS: a TLS option (read or not) or a
// `client`.
bool asks_of_tls(const CompanionOption& option) {
    return option.key == kClient || is_tls_named(option);
}

// The names of the TLS options the driver reads, for an error about one it does not.
nb::object tls_option_names() {
    nb::list names;
    for (const TlsOption& option : kTlsOptions) names.append(nb::str(option.written));
    return joined(", ", names);
}

bool is_given(const CompanionOption* option) {
    return option && PyUnicode_GET_LENGTH(option->value.ptr()) != 0;
}

nb::object value_or_none(const CompanionOption* option) {
    return option ? nb::object(option->value) : nb::none();
}

// Whether the skeleton `skeleton` tells a name: it holds a letter. A name of digits alone
// once the rest is set aside ("srv-1" against "1") says too little to be another's.
bool names_something(std::string_view skeleton) {
    return std::ranges::any_of(skeleton, [](char c) { return c >= 'a' && c <= 'z'; });
}

}  // namespace

const CompanionOption* CompanionSection::option(std::string_view key) const {
    const auto found = std::ranges::find(options, key, &CompanionOption::key);
    return found == options.end() ? nullptr : &*found;
}

SqlhostsTlsFile::SqlhostsTlsFile(nb::handle ext_path, nb::handle client_locale)
    : ext_path_(nb::borrow(ext_path)) {
    const std::optional<nb::bytes> data = read_settings_file(ext_path, kCompanionFileKey, true);
    if (!data) return;
    const SettingsText decoded = decode_settings_text(*data, client_locale);
    // The decoding error carries the raw bytes: it is not chained.
    if (!decoded.text.is_valid())
        refuse(format_text("{}: line {} is not text in the client locale ({})", ext_path_,
                           decoded.bad_line, decoded.decode_error->value().attr("reason")));
    read_text(decoded.text);
}

void SqlhostsTlsFile::refuse_line(std::size_t line, nb::handle words) const {
    refuse(format_text("{}: line {}{}", ext_path_, line, words));
}

// The lines of the file (its line ends already made LF), in order.
void SqlhostsTlsFile::read_text(nb::handle text) {
    CompanionSection* current = nullptr;  // none before the first heading
    bool in_option = false;
    Py_ssize_t option_indent = 0;
    std::size_t number = 0;
    for (nb::handle line : split_at(text, "\n")) {
        ++number;
        if (const std::optional<Py_UCS4> c = forbidden_in(line))
            refuse_line(number, format_text(" holds the control character or line separator "
                                            "U+{:04X}: only LF, CRLF and CR end a line, and no "
                                            "other control character but TAB may stand in one",
                                            static_cast<unsigned>(*c)));
        const nb::str stripped_line = stripped(line);
        if (PyUnicode_GET_LENGTH(stripped_line.ptr()) == 0 || is_comment(stripped_line)) continue;
        const Py_ssize_t indent = indent_of(line);
        if (current && in_option && indent > option_indent) {
            current->continued_lines.push_back(number);
            continue;
        }
        option_indent = indent;
        if (PyUnicode_READ_CHAR(stripped_line.ptr(), 0) == U'[') {
            const Py_ssize_t length = PyUnicode_GET_LENGTH(stripped_line.ptr());
            const Py_ssize_t close = PyUnicode_FindChar(stripped_line.ptr(), U']', 0, length, -1);
            if (close == -2) throw nb::python_error();
            if (close < 2)
                refuse_line(number, nb::str(" begins with '[' and is no section heading "
                                            "([name])"));
            if (close != length - 1)
                refuse_line(number, nb::str(": text follows the ']' of its section heading"));
            // Held until the next heading, which alone adds a section.
            current = &add_heading(substring(stripped_line, 1, close), number);
            in_option = false;
            continue;
        }
        if (!current) refuse_line(number, nb::str(" comes before the first section heading"));
        add_option(*current, stripped_line, number);
        in_option = true;
    }
}

CompanionSection& SqlhostsTlsFile::add_heading(nb::handle name, std::size_t line) {
    const nb::str as_written = nb::borrow<nb::str>(name);
    if (const std::string_view known =
            known_name_written_otherwise(name, kSectionNames, LetterCase::counts);
        !known.empty())
        refuse_line(line, format_text(": the section [{}] is {} written another way (section "
                                      "names are read exactly as written)",
                                      shown(name), std::string(known)));
    if (PyUnicode_CompareWithASCIIString(name.ptr(), kDefaultSection.data()) == 0) {
        // A second DEFAULT heading goes on with the same section.
        if (!defaults_) defaults_.emplace(CompanionSection{as_written, line, {}, {}});
        defaults_->line = line;
        return *defaults_;
    }
    if (section(name))
        refuse_line(line, format_text(": the section [{}] is given a second time", shown(name)));
    return sections_.emplace_back(CompanionSection{as_written, line, {}, {}});
}

void SqlhostsTlsFile::add_option(CompanionSection& owner, nb::handle stripped_line,
                                 std::size_t line) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(stripped_line.ptr());
    Py_ssize_t delimiter = 0;
    while (delimiter < length) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(stripped_line.ptr(), delimiter);
        if (c == U'=' || c == U':') break;
        ++delimiter;
    }
    const nb::str name = right_stripped(substring(stripped_line, 0, delimiter));
    if (delimiter == length || PyUnicode_GET_LENGTH(name.ptr()) == 0)
        refuse_line(line, nb::str(" is neither a section heading nor an option"));
    if (const std::string_view known =
            known_name_written_otherwise(name, kOptionNames, LetterCase::ignored);
        !known.empty())
        refuse_line(line, format_text(": the option name {!r} of section [{}] is {} written "
                                      "another way (option names are read as written, letter "
                                      "case aside)",
                                      shown(name), shown(owner.name), std::string(known)));
    CompanionOption option{name, lookup_key(name),
                           stripped(substring(stripped_line, delimiter + 1, length)), line};
    if (owner.option(option.key))
        refuse_line(line, format_text(": the option {} of section [{}] is given a second time",
                                      shown_name_form(name), shown(owner.name)));
    owner.options.push_back(std::move(option));
}

const CompanionSection* SqlhostsTlsFile::section(nb::handle name) const {
    const auto found = std::ranges::find_if(
        sections_, [name](const CompanionSection& s) { return s.name.equal(name); });
    return found == sections_.end() ? nullptr : &*found;
}

const CompanionOption* SqlhostsTlsFile::inherited(const CompanionSection& owner,
                                                  std::string_view key) const {
    if (const CompanionOption* own = owner.option(key)) return own;
    return defaults_ ? defaults_->option(key) : nullptr;
}

nb::object SqlhostsTlsFile::place_of(const CompanionSection& owner,
                                     const CompanionOption& option) const {
    return shown(owner.option(option.key) == &option ? owner.name : defaults_->name);
}

// A section other than `name` whose name is `name` written another way, or null.
const CompanionSection* SqlhostsTlsFile::section_named_otherwise(nb::handle name) const {
    const std::string skeleton = name_skeleton(name);
    if (!names_something(skeleton)) return nullptr;
    const auto found = std::ranges::find_if(sections_, [&](const CompanionSection& other) {
        return !other.name.equal(name) && name_skeleton(other.name) == skeleton;
    });
    return found == sections_.end() ? nullptr : &*found;
}

// Refuses a section whose name is `name` (`what` says whose name) written another way,
// whether or not the section `name` is there too: its options would be passed over.
void SqlhostsTlsFile::refuse_sections_named_otherwise(nb::handle name, const char* what) const {
    const CompanionSection* other = section_named_otherwise(name);
    if (!other) return;
    refuse_line(other->line,
                format_text(": the section [{}] is not {} {} (section names are read as "
                            "written: letter case, invisible characters and blanks inside the "
                            "brackets count)",
                            shown(other->name), what, shown(name)));
}

// Refuses the lines of `owner` that would make its options other than they read: a line
// indented under an option (joined to that option's value, so an indented
// "TLSVerifyCert = verify" would be no option at all), and an option whose name holds a
// blank (a line without "=" or ":" after its name, "TLSCertificateKeyFilePasswd secret").
// Neither error shows the line's text.
void SqlhostsTlsFile::refuse_loose_lines(const CompanionSection& owner) const {
    for (const std::size_t line : owner.continued_lines)
        refuse_line(line, format_text(" is indented under the option above it in section [{}], "
                                      "and would be read as part of that option's value: write "
                                      "each option on a line of its own, not indented",
                                      shown(owner.name)));
    for (const CompanionOption& option : owner.options) {
        if (!holds_blank(option.name)) continue;
        refuse_line(option.line,
                    format_text(" of section [{}] is no option: the name before its '=' or ':' "
                                "holds a blank (an option is written name = value)",
                                shown(owner.name)));
    }
}

// Refuses TLS options or a `client` in DEFAULT that cannot reach `server`: they take effect
// only through the client section that the server's section names, and `server` has no
// section (`own` null) or one that names none.
void SqlhostsTlsFile::refuse_defaults_out_of_reach(nb::handle server,
                                                   const CompanionSection* own) const {
    if (!defaults_) return;
    const auto asking = std::ranges::find_if(defaults_->options, asks_of_tls);
    if (asking == defaults_->options.end()) return;
    const nb::object why =
        own ? format_text("its section [{}] names no client section", shown(server))
            : format_text("the file has no section [{}]", shown(server));
    refuse_line(asking->line,
                format_text(": the option {} of section [{}] cannot take effect for server {}: "
                            "{} (options of [{}] reach a server only through the client section "
                            "that its own section names with client)",
                            shown_option_name(asking->name), shown(defaults_->name), shown(server),
                            why, shown(defaults_->name)));
}

// Refuses the options of the server's own section that would be lost: TLS options there
// (read only in the client section, unless `client` names the server's section itself),
// and any option of a section that names no client section (a misspelt "clients = c").
void SqlhostsTlsFile::refuse_own_options(nb::handle server, const CompanionSection& own,
                                         const CompanionOption* client) const {
    const bool own_client = client && client->value.equal(server);
    for (const CompanionOption& option : own.options) {
        if (own_client || !is_read_tls_option(option.key)) continue;
        const auto written = std::ranges::find(kTlsOptions, option.key, &TlsOption::key)->written;
        refuse_line(option.line,
                    format_text(": the TLS option {} stands in the server section [{}]; it is "
                                "read only in the section that the option client names",
                                written, shown(server)));
    }
    if (client || own.options.empty()) return;
    refuse_line(own.options.front().line,
                format_text(": the server section [{}] gives options but no option client, "
                            "which names the section that holds its TLS options",
                            shown(server)));
}

// The client section that `client` (of `own`, or inherited from DEFAULT) names; an empty
// name, a section the file does not have and one written another way are refused.
const CompanionSection& SqlhostsTlsFile::client_section(const CompanionSection& own,
                                                        const CompanionOption& client) const {
    if (PyUnicode_GET_LENGTH(client.value.ptr()) == 0)
        refuse_line(client.line,
                    format_text(": the option client of section [{}] is empty: it names no "
                                "client section",
                                place_of(own, client)));
    const CompanionSection* found = section(client.value);
    if (!found) {
        // The value is not shown: it is what the line holds after the option's name.
        nb::object hint = nb::str("");
        if (const CompanionSection* other = section_named_otherwise(client.value))
            hint = format_text(" (section names are read as written: [{}] is another)",
                               shown(other->name));
        refuse_line(client.line,
                    format_text(": the option client of section [{}] names a section the file "
                                "does not have{}",
                                place_of(own, client), hint));
    }
    refuse_sections_named_otherwise(client.value, "the client section");
    return *found;
}

// Refuses an option of the client section, or of DEFAULT which gives its options to it,
// whose name begins with "TLS" and that the driver does not read (a misspelt
// "TLSVerifyCrt = verify"): the check it was meant to ask for would be lost without a word.
// Other options are no TLS setting and stay ignored.
void SqlhostsTlsFile::refuse_unread_tls_options(const CompanionSection& client) const {
    for (const CompanionSection* owner : {&client, defaults_ ? &*defaults_ : nullptr}) {
        if (!owner) continue;
        for (const CompanionOption& option : owner->options) {
            if (!is_tls_named(option) || is_read_tls_option(option.key)) continue;
            refuse_line(
                option.line,
                format_text(": the option {} of section [{}] is no TLS option the "
                            "driver reads ({})",
                            shown_name_form(option.name), shown(owner->name), tls_option_names()));
        }
    }
}

SqlhostsTlsSettings SqlhostsTlsFile::settings_of(nb::handle server_name) const {
    SqlhostsTlsSettings settings;
    refuse_sections_named_otherwise(server_name, "the server name");
    const CompanionSection* own = section(server_name);
    if (own) refuse_loose_lines(*own);
    if (defaults_) refuse_loose_lines(*defaults_);
    const CompanionOption* client = own ? inherited(*own, kClient) : nullptr;
    if (!client) refuse_defaults_out_of_reach(server_name, own);
    if (own) refuse_own_options(server_name, *own, client);
    if (!client) return settings;
    const CompanionSection& tls = client_section(*own, *client);
    refuse_loose_lines(tls);
    refuse_unread_tls_options(tls);

    const CompanionOption* verify = inherited(tls, kVerifyKey);
    const CompanionOption* ca_file = inherited(tls, kCaFileKey);
    if (is_given(verify)) {
        // Only "verify" and "noverify" are known; anything else must not quietly mean "no
        // check".
        if (text_equals_ignoring_case(verify->value, "verify")) {
            settings.verify_mode = 1;
            settings.verify_line = verify->line;
            if (ca_file) settings.ca_file = ca_file->value;
        } else if (!text_equals_ignoring_case(verify->value, "noverify")) {
            refuse_line(verify->line,
                        format_text(": unknown TLSVerifyCert value in section [{}] (only "
                                    "'verify' and 'noverify' are known)",
                                    place_of(tls, *verify)));
        }
    } else if (is_given(ca_file)) {
        // A CA file given means verification wanted: the server's chain is checked
        // against it, as when TLSVerifyCert says "verify".
        settings.verify_mode = 1;
        settings.ca_file = ca_file->value;
    }
    settings.cert_file = value_or_none(inherited(tls, kCertFileKey));
    settings.key_file = value_or_none(inherited(tls, kKeyFileKey));
    settings.key_password = value_or_none(inherited(tls, kPasswordKey));
    return settings;
}

}  // namespace nivradb
