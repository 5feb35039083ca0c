// The TLS context of a login attempt: how the server's certificate is checked and which
// client certificate is offered, made from the session's TLS settings.
#pragma once

#include <string>

#include "impl/common.hpp"

namespace nivradb {

// How errors name each TLS setting: its connection-string key, or, for a value that came
// from a sqlhosts companion file, the file's option and path.
struct TlsSettingNames {
    std::string verify_mode = "VERIFY_MODE";
    std::string ca_file = "CA_FILE";
    std::string cert_file = "CERT_FILE";
    std::string key_file = "KEY_FILE";
    std::string key_file_password = "KEY_FILE_PASSWORD";
};

// The verify modes (VERIFY_MODE): no check, the certificate chain, the chain and the host
// name.
inline constexpr std::int32_t kVerifyNone = 0;
inline constexpr std::int32_t kVerifyChain = 1;
inline constexpr std::int32_t kVerifyChainAndName = 2;

// How a TLS socket checks its peer: 0 or below trusts any certificate, 1 requires a
// certificate that verifies against the CA file, 2 or above also requires that it names
// the host connected to (against the CA file, or the system's trusted certificates when
// none is named).
struct TlsSettings {
    std::int32_t verify_mode = kVerifyNone;
    nb::object ca_file = nb::none();  // each text or None
    nb::object cert_file = nb::none();
    nb::object key_file = nb::none();
    nb::object key_file_password = nb::none();
    TlsSettingNames names;
};

// A new context for `tls`: the CA file (when named) is the only trust; the client
// certificate is loaded when both CERT_FILE and KEY_FILE are named. A CERT_FILE or KEY_FILE
// named alone is loaded by no one, and checked all the same (the errors below).
//
// Errors, each an InterfaceError that names the setting (by tls.names) and its file, and
// none quoting the password:
// - ERR_INVALID_TLS_SETTINGS for verify mode 1 without a CA file: the system's trusted
//   certificates with no host-name check would pass any certificate a public CA issued;
// - ERR_INVALID_TLS_SETTINGS for values the TLS layer cannot take at all (a NUL in a file
//   name, a password UTF-8 cannot carry), checked before any file is looked at;
// - ERR_UNUSABLE_FILE for a file that is missing, unreadable or no regular file (looked at
//   before the TLS layer reads it, so a FIFO never blocks the connect);
// - ERR_INVALID_TLS_SETTINGS for what the TLS layer refuses in the files: a CA file without
//   certificates, a certificate or key file without one, an encrypted key without
//   KEY_FILE_PASSWORD, a password that does not open the key, a key that does not belong to
//   the certificate, and anything else it cannot take as a TypeError or a ValueError that
//   is no OSError. The TLS layer is never left to ask a terminal for a password.
nb::object make_tls_context(const TlsSettings& tls);

// The first checks of make_tls_context alone: each file named (CA, certificate, key) can be
// taken as a file name (ERR_INVALID_TLS_SETTINGS) and is an existing regular file that may
// be read (ERR_UNUSABLE_FILE). Nothing is read from the files.
void refuse_unusable_tls_files(const TlsSettings& tls);

}  // namespace nivradb
