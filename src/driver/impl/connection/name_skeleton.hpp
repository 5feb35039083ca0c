// The one rule that tells a name the driver reads (a connection-string key, an option or
// section name of the sqlhosts companion file) from the same name written another way.
//
// A name's skeleton is its Unicode compatibility decomposition (NFKD) with combining marks
// and default-ignorable characters removed, case folded, and every character that is not an
// ASCII letter or digit removed: "KEY_F\u0130LE", "Key-File", "KEYFILE", "KEY\u200b_FILE"
// and the full-width "\uff2b\uff25\uff39\uff3f\uff26\uff29\uff2c\uff25" all have the
// skeleton "keyfile". A name that is not exactly a known one
// but has a known one's skeleton is that setting written another way: the reader refuses
// it rather than let the setting go unread (or, for a connection-string key, to the server
// as an environment entry).
//
// After the decomposition only three characters fold to ASCII letters (the sharp s and its
// capital to "ss", the dotless i, whose capital is I, to "i"); every other character that is
// not ASCII is removed, combining marks and default-ignorables among them. The skeleton of a
// name is therefore the skeletons of its code points one after another.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "impl/common.hpp"

namespace nivradb {

// Appends the skeleton of the code point `c` to `out`.
void append_skeleton(Py_UCS4 c, std::string& out);

// The skeleton of the str `name` (lower-case ASCII letters and digits).
std::string name_skeleton(nb::handle name);

// Whether letter case tells two names apart where a name is compared as written.
enum class LetterCase { counts, ignored };

// The name of `known` (ASCII names) that `name` is written another way: `name` has its
// skeleton and is not that name (exactly, or ASCII letter case aside with
// LetterCase::ignored). Empty when `name` is a known name as written, or when no known name
// has its skeleton.
std::string_view known_name_written_otherwise(nb::handle name,
                                              std::span<const std::string_view> known,
                                              LetterCase letter_case);

// The name of `known` whose skeleton is `skeleton`, or an empty view.
std::string_view known_name_of_skeleton(std::string_view skeleton,
                                        std::span<const std::string_view> known);

}  // namespace nivradb
