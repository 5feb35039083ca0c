// The connection's settings measured against the wire fields that carry them, before any
// socket is opened: a setting that cannot be sent fails with the package's InterfaceError
// naming it, and nothing is connected.
#pragma once

#include "impl/common.hpp"
#include "impl/connection/connection_string.hpp"
#include "impl/protocol/login_packet.hpp"

namespace nivradb {

class CyConnection;

// Builds the login packet once into a scratch buffer, as the login of `target` with the
// session's `login` settings will send it (ERR_SETTING_TOO_LONG for a user name, password,
// NIVRASYSSERVER or environment entry too long for its field, ERR_LOGIN_TOO_LONG for a
// packet too long as a whole), and measures the DATABASE name against its request's field
// (ERR_SETTING_TOO_LONG). Text that the client locale cannot carry (the user name, the
// password, NIVRASYSSERVER, an environment entry, DATABASE) raises the InterfaceError
// ERR_UNENCODABLE_SETTING naming the setting, chained to the codec's UnicodeEncodeError; for
// the password, the error says where and neither it nor the error chained holds the text.
void refuse_unsendable_settings(const CyConnection& conn, const LoginSettings& login,
                                const ConnectionTarget& target);

}  // namespace nivradb
