// The sqlhosts file: the servers a connection may try, optionally gathered into groups.
//
// Format, one line each (white space around and between fields, blank lines skipped, no
// comment syntax):
//   <name> group [ignored fields...]            declares the group <name> (any case of
//                                               "group"; a second declaration empties it)
//   <server> <nettype> <host> <service>         an ungrouped entry
//   <server> <nettype> <host> <service> k=v     with k "g" or "e": an entry of group v,
//                                               declared above; any other k: ungrouped
// Anything else is ERR_PARSE_SQLHOSTS (no details), and parsing stops there.
//
// Interface for the connection (CyConnection::_parse_sqlhost_file is a thin wrapper):
//
//     nb::dict groups = parse_sqlhosts_file(path, client_locale_);
//
// The result maps None to the ungrouped entries and each group name (text, case kept)
// to its entries; each entry is a new list of four texts [server, nettype, host, service]
// in file order. The key None is always present. The file is read with io.open(path, "r",
// encoding=client_locale) (None: the platform's default) and closed before any line is
// parsed; its I/O, LookupError and decoding errors pass through unchanged.
#pragma once

#include "impl/common.hpp"

namespace nivradb {

nb::dict parse_sqlhosts_file(nb::handle path, nb::handle client_locale);

}  // namespace nivradb
