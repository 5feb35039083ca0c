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
//     std::vector<SqlhostsMember> members = file.members_of(group_name);  // the servers to try
//     nb::object port = member_port(path, members[0]);  // at that member's attempt
//
// The groups map None to the ungrouped entries and each group name (text, case kept) to
// its entries; each entry is a list of four texts [server, nettype, host, service] in file
// order. The key None is always present. The file is read as a settings file
// (settings_file.hpp): a file that cannot be used is ERR_UNUSABLE_FILE naming SQLH_FILE;
// text that the client locale cannot decode is ERR_PARSE_SQLHOSTS naming its line; a
// locale that names no text codec is the interpreter's LookupError.
//
// The service stays text in the groups: a line that names a service (as other clients'
// files may) is no fault of the file. A member whose service gives no port is that
// member's failure when it is tried (member_port), and the next member is tried.
#pragma once

#include <cstddef>
#include <vector>

#include "impl/common.hpp"

namespace nivradb {

// A member of a group as the file gives it: its four fields as written, and its line.
struct SqlhostsMember {
    nb::object name;
    nb::object nettype;
    nb::object host;
    nb::object service;  // text: converted to a port only when the member is tried
    std::size_t line = 0;
};

// The port that `member`'s service gives, an int from 0 to 65535 in ASCII digits;
// ERR_PARSE_SQLHOSTS naming the file at `path`, the member's line and the field for a
// service that gives none (a name such as "sqlexec", a number beyond 65535).
nb::object member_port(nb::handle path, const SqlhostsMember& member);

class SqlhostsFile {
public:
    SqlhostsFile(nb::handle path, nb::handle client_locale);

    // Group name (None: no group) to its entries, as new lists.
    nb::dict groups() const;

    // The members of `group_name` (None: the ungrouped entries), in file order. Errors,
    // each naming the file: the InterfaceError ERR_GROUP_NOT_FOUND for a name that no group
    // line declares (saying so when the name is an ungrouped entry's), the OperationalError
    // ERR_CONNECT_GROUP with an empty failure list for a group without members, or when no
    // group is named and the file has no ungrouped entry: there is no server to try.
    std::vector<SqlhostsMember> members_of(nb::handle group_name) const;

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
