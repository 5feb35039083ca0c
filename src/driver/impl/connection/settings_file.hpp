// The small text files of connection settings that the driver reads itself: the sqlhosts
// file and its TLS companion. They are read as the client files are: regular files only (a
// directory, FIFO, socket or device is refused before a byte is read, without blocking),
// whole, and never beyond a size far above any real settings file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "impl/common.hpp"

namespace nivradb {

// The most bytes a settings file may have: 16 MiB.
inline constexpr std::uint64_t kSettingsFileLimit = std::uint64_t{16} << 20;

// The bytes of the file at `path` (text). A file that does not exist gives nullopt when
// `missing_is_none`; that and every other file that cannot be read (not regular, not
// readable, larger than kSettingsFileLimit, a read error) raise the InterfaceError
// ERR_UNUSABLE_FILE naming `key` and the file.
std::optional<nb::bytes> read_settings_file(nb::handle path, const char* key, bool missing_is_none);

// A settings file's text: its bytes decoded with `client_locale` (None: the platform's
// default encoding for text files), a UTF-8 byte-order mark at the start skipped, and each
// "\r\n" or lone "\r" turned into "\n". A locale that names no text codec raises the
// interpreter's LookupError.
struct SettingsText {
    nb::object text;           // str; a null object when the bytes are no text in the locale
    std::size_t bad_line = 0;  // then: the line (counted from 1) where decoding failed,
    std::optional<nb::python_error> decode_error;  // and the codec's UnicodeDecodeError
};
SettingsText decode_settings_text(const nb::bytes& data, nb::handle client_locale);

// The most characters of a settings file's text that an error quotes: a message stays
// short whatever the file holds.
inline constexpr Py_ssize_t kShownSettingLength = 80;
// `text` as an error quotes it: cut to kShownSettingLength characters, "..." marking a cut.
nb::str cut_for_message(nb::handle text);

}  // namespace nivradb
