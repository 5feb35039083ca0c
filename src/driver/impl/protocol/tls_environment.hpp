// The TLS layer's own environment variables, looked at before a context is made:
//   SSL_CERT_FILE  a PEM file of trusted certificates that replaces the system's; read
//                  when a context is made without a CA file
//   SSL_CERT_DIR   directories (":"-separated) of trusted certificates, one per hashed
//                  file name, that replace the system's; read while a server's
//                  certificate is checked without a CA file
//   SSLKEYLOGFILE  a file to which every TLS session's secrets are appended (anyone who
//                  reads it can decrypt a capture of the session, password included);
//                  opened when a context is made
// A FIFO (or a socket, a device, a directory) there would block the connect in an open
// or a read that no time-out bounds: such a file is refused first. So is one the TLS layer
// could not open (missing, or not to be read or written): it would be passed over without
// a word (the trust then missing), or fail the connect as a network error.
#pragma once

#include "impl/common.hpp"

namespace nivradb {

// Raises the InterfaceError ERR_UNUSABLE_FILE naming the variable and the file for a
// variable above that names a file that is no regular file or cannot be opened, where the
// context about to be made would use it: SSL_CERT_FILE (to be read) when
// `uses_default_trust` (no CA file is named), SSL_CERT_DIR's directories (to be listed) and
// their hashed files when the certificate is also checked (`checks_certificate`),
// SSLKEYLOGFILE (to be appended to, or created in its directory) always (unless the
// interpreter ignores the environment).
void refuse_special_tls_environment_files(bool uses_default_trust, bool checks_certificate);

}  // namespace nivradb
