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
// and parsing stops there. Fields quoted in an error are cut (cut_for_message).
//
// Interface for the connection:
//
//     const SqlhostsFile file(path, conn.client_locale);
//     nb::list members = file.members_of(group_name);  // the servers to try, checked
//
// The groups map None to the ungrouped entries and each group name (text, case kept) to
// its entries; each entry is a list of four texts [server, nettype, host, service] in file
// order. The key None is always present. The file is read as a settings file
// (settings_file.hpp): a file that cannot be used is ERR_UNUSABLE_FILE naming SQLH_FILE;
// text that the client locale cannot decode is ERR_PARSE_SQLHOSTS naming its line; a
// locale that names no text codec is the interpreter's LookupError.
//
// The service stays text in the groups: a line that names a service (as other clients'
// files may) is no fault of the file. The members of the group that is to be tried must
// each give a port: members_of() checks them all before any is tried.
#pragma once

#include <cstddef>
#include <vector>

#include "impl/common.hpp"

namespace nivradb {

class SqlhostsFile {
public:
    SqlhostsFile(nb::handle path, nb::handle client_locale);

    // Group name (None: no group) to its entries, as new lists.
    nb::dict groups() const;

    // The members of `group_name` (None: the ungrouped entries), in file order, each a new
    // list [server, nettype, host, port] with the port an int from 0 to 65535. Errors, each
    // an InterfaceError naming the file: ERR_GROUP_NOT_FOUND for a name that no group line
    // declares, ERR_GROUP_EMPTY for a group without members, ERR_NO_UNGROUPED_SERVERS when
    // no group is named and the file has no ungrouped entry, ERR_PARSE_SQLHOSTS naming the
    // line of the first member whose service is no port (a name such as "sqlexec", digits
    // other than ASCII ones, a number beyond 65535).
    nb::list members_of(nb::handle group_name) const;

private:
    struct Entry {
        nb::list fields;  // server, nettype, host, service: texts as written
        std::size_t line = 0;
    };

    nb::object path_;
    nb::dict index_;  // group name (None: no group) -> its position in groups_
    std::vector<std::vector<Entry>> groups_;

    std::vector<Entry>& group_at(nb::handle name);
};

// SqlhostsFile(path, client_locale).groups() in one call.
nb::dict parse_sqlhosts_file(nb::handle path, nb::handle client_locale);

}  // namespace nivradb
