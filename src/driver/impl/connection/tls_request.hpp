// The TLS settings a connection string asks for: the slips that would lose them, taking
// them out of the environment entries, and how they combine with a sqlhosts companion
// file's for a group member reached over TLS.
#pragma once

#include "impl/common.hpp"
#include "impl/connection/connection_string.hpp"
#include "impl/connection/sqlhosts_ext.hpp"
#include "impl/protocol/tls_context.hpp"

namespace nivradb {

// Refuses, before anything is sent, the connection strings whose TLS settings would be
// dropped without a word (a key written another way is refused by read_dsn already): for a
// direct connection, TLS settings (VERIFY_MODE above 0, or a CA_FILE, CERT_FILE, KEY_FILE
// or KEY_FILE_PASSWORD that is not empty) while PROTOCOL (blanks around it aside) does not
// select TLS: ERR_TLS_SETTINGS_WITHOUT_TLS naming PROTOCOL.
// A VERIFY_MODE that is no valid value raises ERR_INVALID_DSN_VALUE.
void refuse_tls_slips(const ConnectionTarget& target);

// Takes the five TLS keys out of `env` (so that none reaches the server) into settings: a
// CA file given without VERIFY_MODE means verification wanted (mode 1).
TlsSettings take_tls_settings(nb::dict env);

// Whether `tls` asks for anything: a certificate check or a file or password named.
bool asks_for_tls(const TlsSettings& tls);

// The settings of a group member reached over TLS, from the connection string's (`asked`)
// and the companion file's. VERIFY_MODE is the higher of the two; the companion file's CA
// file, certificate, key and password are used where it names them (and errors name them
// by the file's option and path), the connection string's where it does not. Without a CA
// file from either, the companion file's "verify" is ERR_PARSE_SQLHOSTS_EXT
// ("TLSCACertificateFile not found: ...") and the connection string's VERIFY_MODE of 1
// ERR_INVALID_TLS_SETTINGS naming VERIFY_MODE and CA_FILE; VERIFY_MODE=2 checks against the
// system's trusted certificates.
TlsSettings member_tls_settings(const TlsSettings& asked, const SqlhostsTlsSettings& file,
                                nb::handle ext_path, nb::handle server);

}  // namespace nivradb
