// The sqlhosts file: the servers a connection may try, optionally gathered into groups.
//
// Format, one line each (white space around and between fields, blank lines skipped, no
// comment syntax, a UTF-8 byte-order mark at the start of the file skipped):
//   <name> group [ignored fields...]            declares the group <name> (any case of
//                                               "group"; a second declaration empties it)
//   <server> <nettype> <host> <service>         an ungrouped entry
//   <server> <nettype> <host> <service> k=v     with k "g" or "e": an entry of group v,
//                                               declared above; any other k: ungrouped
// Anything else is ERR_PARSE_SQLHOSTS naming the file, the line and what is wrong with it,
// and parsing stops there.
//
// Interface for the connection (the connect through a group, lifecycle.cpp):
//
//     nb::dict groups = parse_sqlhosts_file(target.sqlhosts_path, conn.client_locale);
//
// The result maps None to the ungrouped entries and each group name (text, case kept)
// to its entries; each entry is a new list of four texts [server, nettype, host, service]
// in file order. The key None is always present. The file is read as a settings file
// (settings_file.hpp): a file that cannot be used is ERR_UNUSABLE_FILE naming SQLH_FILE;
// text that the client locale cannot decode is ERR_PARSE_SQLHOSTS naming its line; a
// locale that names no text codec is the interpreter's LookupError.
#pragma once

#include "impl/common.hpp"

namespace nivradb {

nb::dict parse_sqlhosts_file(nb::handle path, nb::handle client_locale);

}  // namespace nivradb
