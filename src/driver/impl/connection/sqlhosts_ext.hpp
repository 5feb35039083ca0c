// The sqlhosts TLS companion file (the sqlhosts path with ".ext" appended): the TLS
// settings of the servers reached over TLS.
//
// The driver reads the file itself, as an INI file:
// - Only LF, CRLF and CR end a line. A line holding any other line or paragraph separator
//   (VT, FF, FS, GS, RS, NEL, U+2028, U+2029) or a control character other than TAB is
//   refused: another reader would end the line there, and the sections would differ.
// - Blank lines, and lines whose first character (blanks aside) is "#" or ";", are skipped.
// - "[name]" begins the section `name`, read exactly as written between the brackets; no
//   text may follow the "]". The section DEFAULT gives its options to every other section.
// - Any other line is an option: its name up to the first "=" or ":", then its value; the
//   blanks around both are dropped. Option names are read letter case aside. A "%" is a
//   plain character: there are no references between options.
// - A line indented deeper than the option above it continues that option's value (blank
//   and comment lines between them do not end the option).
//
// The section named exactly as the server gives in its option `client` the name of a
// client section, which holds the TLS options:
//   TLSVerifyCert                 "verify" (any case): check the server's certificate;
//                                 "noverify", absent or empty: no check of its own (an
//                                 empty or absent one with a CA file means "verify");
//                                 any other value is an error
//   TLSCACertificateFile          the CA file; read unless the check is off
//   TLSCertificateFile            the client certificate
//   TLSCertificateKeyFile         the client key
//   TLSCertificateKeyFilePasswd   the client key's password
// Options in DEFAULT are inherited as any section inherits them: its `client` names the
// client section of a server section that gives none, and its TLS options reach a server
// through the client section that the server's section names. Several server sections may
// name one client section.
//
// Interface for the connection:
//
//     const SqlhostsTlsFile file(ext_path, client_locale_);  // read once per connect
//     SqlhostsTlsSettings settings = file.settings_of(server);
//
// The file is read as a settings file (settings_file.hpp). A missing file, or a server
// without a section in a file whose DEFAULT asks nothing, gives the defaults (nothing asked,
// nothing named), and so does a server section without options; a file that exists but
// cannot be used is ERR_UNUSABLE_FILE naming it as the companion of SQLH_FILE.
//
// Every other fault is ERR_PARSE_SQLHOSTS_EXT (`error`) naming the file and the line. Of the
// whole file: a line of the form above does not allow (a separator or control character,
// text before the first heading or after a heading's "]", no "=" or ":"), a section or an
// option given twice, text that the locale cannot decode, and a known name written another
// way (name_skeleton.hpp): a section DEFAULT, or an option client or TLS..., in other
// letters, with invisible characters, underscores or blanks. For the server looked up, the
// slips that would leave its TLS options without effect: a section whose name is the
// server's or its client section's written another way (also beside the exact one), TLS
// options written in the server's own section (unless its `client` names that section
// itself), options in the server's section without a `client`, TLS options or a `client` in
// DEFAULT that cannot reach the server (it has no section, or its section names no client
// section), a `client` that is empty or names a section the file does not have, an option of
// the client section or DEFAULT whose name begins with "TLS" and that the driver does not
// read, an unknown TLSVerifyCert value; and in the server's section, its client section and
// DEFAULT, a line indented under an option (it would be part of that option's value) and an
// option name holding a blank. An unknown locale's LookupError passes through. No error text
// quotes a line or a value of the file, nor any text after an option's name: only names, the
// file and line numbers, so the key's password cannot leak through one. Whether "verify"
// without a CA file can be served is decided where the settings are combined with the
// connection string's (tls_request.hpp).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "impl/common.hpp"

namespace nivradb {

struct SqlhostsTlsSettings {
    std::int32_t verify_mode = 0;          // 1 to verify, else 0
    nb::object ca_file = nb::none();       // str or None
    nb::object cert_file = nb::none();     // str or None
    nb::object key_file = nb::none();      // str or None
    nb::object key_password = nb::none();  // str or None; a secret: never to be traced,
                                           // shown or pickled
    std::size_t verify_line = 0;  // the line (from 1) of a "verify" that asked for the check
};

// One option line of the companion file.
struct CompanionOption {
    nb::str name;      // as written, without the blanks around it
    std::string key;   // the name as it is looked up: UTF-8, ASCII letters in lower case
    nb::str value;     // without the blanks around it
    std::size_t line;  // from 1
};

// One section of the companion file, with the options written under its heading.
struct CompanionSection {
    nb::str name;          // as written between the brackets
    std::size_t line = 0;  // of its heading
    std::vector<CompanionOption> options;
    std::vector<std::size_t> continued_lines;  // lines joined to the value of an option

    const CompanionOption* option(std::string_view key) const;
};

// The companion file as read: its sections, looked up for each server.
class SqlhostsTlsFile {
public:
    SqlhostsTlsFile(nb::handle ext_path, nb::handle client_locale);
    SqlhostsTlsSettings settings_of(nb::handle server_name) const;

private:
    nb::object ext_path_;
    std::optional<CompanionSection> defaults_;  // DEFAULT, when the file has one
    std::vector<CompanionSection> sections_;

    void read_text(nb::handle text);
    CompanionSection& add_heading(nb::handle name, std::size_t line);
    void add_option(CompanionSection& section, nb::handle stripped_line, std::size_t line);
    [[noreturn]] void refuse_line(std::size_t line, nb::handle words) const;

    const CompanionSection* section(nb::handle name) const;
    // `key` from `section`, else inherited from DEFAULT.
    const CompanionOption* inherited(const CompanionSection& section, std::string_view key) const;
    // The section DEFAULT, or the section `section` itself, whichever holds `option`.
    nb::object place_of(const CompanionSection& section, const CompanionOption& option) const;

    const CompanionSection* section_named_otherwise(nb::handle name) const;
    void refuse_sections_named_otherwise(nb::handle name, const char* what) const;
    void refuse_loose_lines(const CompanionSection& section) const;
    void refuse_defaults_out_of_reach(nb::handle server, const CompanionSection* own) const;
    void refuse_own_options(nb::handle server, const CompanionSection& own,
                            const CompanionOption* client) const;
    const CompanionSection& client_section(const CompanionSection& own,
                                           const CompanionOption& client) const;
    void refuse_unread_tls_options(const CompanionSection& client) const;
};

}  // namespace nivradb
