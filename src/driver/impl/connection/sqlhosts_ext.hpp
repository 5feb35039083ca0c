// The sqlhosts TLS companion file (the sqlhosts path with ".ext" appended): the TLS
// settings of the servers reached over TLS.
//
// An INI file: the section named exactly as the server gives in its option `client` the
// name of a client section, which holds the TLS options (option names in any case):
//   TLSVerifyCert                 "verify" (any case): check the server's certificate;
//                                 absent or empty: no check; any other value is an error
//   TLSCACertificateFile          the CA file; required when verifying, else not read
//   TLSCertificateFile            the client certificate
//   TLSCertificateKeyFile         the client key
//   TLSCertificateKeyFilePasswd   the client key's password
// Values are taken as written: a "%" is a plain character, not a reference.
//
// Interface for the connection (CyConnection::_get_sqlhost_file_ext_info is a thin
// wrapper):
//
//     SqlhostsTlsSettings tls = read_sqlhosts_tls_settings(ext_path, server, client_locale_);
//     tls.merge_into(env);  // the five TLS keys, replacing those the connection string gave
//
// A missing or unreadable file, a missing server section, `client` option or client
// section give the defaults (no verification, nothing named). Errors:
// ERR_PARSE_SQLHOSTS_EXT (`error`) for verification without a CA file, an unknown
// TLSVerifyCert value, a line that is neither a section heading nor an option, and a file
// that the locale cannot decode; the reader's duplicate-section and duplicate-option errors
// and an unknown locale's LookupError pass through. No error text quotes a line or a value
// of the file, so the key's password cannot leak through one.
#pragma once

#include "impl/common.hpp"

namespace nivradb {

struct SqlhostsTlsSettings {
    std::int32_t verify_mode = 0;          // VERIFY_MODE: 1 to verify, else 0
    nb::object ca_file = nb::none();       // CA_FILE: str or None
    nb::object cert_file = nb::none();     // CERT_FILE: str or None
    nb::object key_file = nb::none();      // KEY_FILE: str or None
    nb::object key_password = nb::none();  // KEY_FILE_PASSWORD: str or None; a secret:
                                           // never to be traced, shown or pickled

    // Sets the five TLS keys in `env` (VERIFY_MODE as an int), replacing what was there.
    void merge_into(nb::dict env) const;
};

SqlhostsTlsSettings read_sqlhosts_tls_settings(nb::handle ext_path, nb::handle server_name,
                                               nb::handle client_locale);

}  // namespace nivradb
