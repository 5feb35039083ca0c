// The sqlhosts TLS companion file (the sqlhosts path with ".ext" appended): the TLS
// settings of the servers reached over TLS.
//
// An INI file: the section named exactly as the server gives in its option `client` the
// name of a client section, which holds the TLS options (option names in any case, and
// compared as a reader sees them: invisible characters such as a byte-order mark or a
// zero-width space left out, full-width and mathematical letters taken as the letters they
// show):
//   TLSVerifyCert                 "verify" (any case): check the server's certificate;
//                                 "noverify", absent or empty: no check of its own (an
//                                 empty or absent one with a CA file means "verify");
//                                 any other value is an error
//   TLSCACertificateFile          the CA file; read unless the check is off
//   TLSCertificateFile            the client certificate
//   TLSCertificateKeyFile         the client key
//   TLSCertificateKeyFilePasswd   the client key's password
// Values are taken as written: a "%" is a plain character, not a reference.
//
// Interface for the connection:
//
//     const SqlhostsTlsFile file(ext_path, client_locale_);  // read once per connect
//     SqlhostsTlsSettings settings = file.settings_of(server);
//
// The file is read as a settings file (settings_file.hpp). A missing file, a missing server
// section, or a server section without options or with an empty `client` and no TLS options give
// the defaults (nothing asked, nothing named); a file that exists but cannot be used is
// ERR_UNUSABLE_FILE naming it as the companion of SQLH_FILE. Errors, each ERR_PARSE_SQLHOSTS_EXT
// (`error`) naming the file and, where there is one, the line: an unknown TLSVerifyCert value, a
// line that is neither a section heading nor an option, a section or an option given twice, text
// that the locale cannot decode; in the server's section, its client section and the default
// section, a line indented under an option (the reader would make it part of that option's value)
// and an option line whose name holds a blank (no "=" or ":" after the name); and, for the server
// looked up, the slips that would drop its TLS options without a word: a section whose name differs
// from the server's only in letter case, invisible characters or compatibility forms, or in blanks
// inside its brackets ("[ s1 ]"), TLS options written in the server's own section (unless its
// `client` names that section itself), options in the server's section without a `client` option, a
// `client` option naming a section the file does not have, an option of the client section whose
// name begins with "TLS" (in any of the spellings above) and that the driver does not read (naming
// the names it reads). Other options of either section are ignored. An unknown locale's LookupError
// passes through. No error text quotes a line or a value of the file, nor any text after an
// option's name: only names, the file and line numbers, so the key's password cannot leak through
// one. Whether "verify" without a CA file can be served is decided where the settings are combined
// with the connection string's (tls_request.hpp).
#pragma once

#include <cstddef>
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
};

// The companion file as read: its sections, looked up for each server.
class SqlhostsTlsFile {
public:
    SqlhostsTlsFile(nb::handle ext_path, nb::handle client_locale);
    SqlhostsTlsSettings settings_of(nb::handle server_name) const;

private:
    // A line the reader joined to the option above it, and the section it stands in.
    struct Continuation {
        nb::object section;
        std::size_t number;  // from 1
    };

    nb::object ext_path_;
    nb::list lines_;  // the file's lines, to name the line of a fault
    nb::object parser_;
    std::vector<Continuation> continuations_;

    std::vector<Continuation> find_continuations() const;
    void refuse_loose_lines(nb::handle section) const;
    std::size_t heading_line(nb::handle section) const;
    std::size_t option_line(nb::handle section, const char* name) const;
    void refuse_lost_options(nb::handle server, const nb::object& client) const;
    void refuse_unread_tls_options(const nb::object& client) const;
};

}  // namespace nivradb
