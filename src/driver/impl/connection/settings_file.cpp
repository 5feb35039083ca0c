/*
 * Loads a settings file in two steps that share no state: one reads its raw bytes under a size
 * limit, the other turns those bytes into text with uniform line ends. An unusable file raises at
 * once, whereas bytes that do not decode come back as a line number and the codec's error, so the
 * caller can word the failure itself. A separate helper shortens text quoted in messages.
 */
#include "impl/connection/settings_file.hpp"

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "impl/connection/text_methods.hpp"
#include "impl/process_watch.hpp"
#include "impl/utils.hpp"
#include "impl/wire/regular_file.hpp"

namespace nivradb {

namespace {

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";
constexpr std::size_t kReadPiece = 64 * 1024;

[[noreturn]] void raise_too_large(const char* key, nb::handle path) {
    raise_unusable_file(
        key, path,
        checked(PyUnicode_FromFormat("it has more than the %llu bytes a "
                                     "settings file may have",
                                     static_cast<unsigned long long>(kSettingsFileLimit))));
}

nb::object default_text_encoding() {
    return call_foreign_method(import_foreign("locale", ExitWait::none), "getpreferredencoding",
                               {nb::cast(false)}, ExitWait::none);
}

// The line (from 1) that holds byte `offset` of `data`.
std::size_t line_of(std::string_view data, std::size_t offset) {
    std::size_t line = 1;
    for (std::size_t i = 0; i < offset && i < data.size(); ++i) {
        if (data[i] == '\n' || (data[i] == '\r' && (i + 1 >= data.size() || data[i + 1] != '\n')))
            ++line;
    }
    return line;
}

}  // namespace

std::optional<nb::bytes> read_settings_file(nb::handle path, const char* key,
                                            bool missing_is_none) {
    RegularFileOpening opening = open_regular_file(path);
    if (!opening.file.is_open()) {
        // Only ENOENT with no file kind recorded counts as missing; any other failure to open
        // raises even with `missing_is_none`.
        if (missing_is_none && !opening.kind && opening.error == ENOENT) return std::nullopt;
        raise_unusable_file(key, path, opening);
    }
    if (opening.size > kSettingsFileLimit) raise_too_large(key, path);
    // Read up to one byte past the limit: a file that grew since it was looked at still
    // stops there.
    std::string data;
    try {
        for (;;) {
            const std::size_t before = data.size();
            data.resize(before + kReadPiece);
            const std::size_t got = opening.file.read_into(data.data() + before, kReadPiece, path);
            data.resize(before + got);
            if (data.size() > kSettingsFileLimit) raise_too_large(key, path);
            // A short read ends the file; one of exactly 65536 bytes takes a second read, which
            // returns 0.
            if (got < kReadPiece) break;
        }
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        raise_unusable_file(key, path, format_text("{}", e.value()));
    }
    return nb::bytes(data.data(), data.size());
}

// "\r\n" is replaced before lone "\r"; the reverse order would turn one line end into two.
SettingsText decode_settings_text(const nb::bytes& data, nb::handle client_locale) {
    std::string_view bytes(data.c_str(), data.size());
    if (bytes.starts_with(kUtf8ByteOrderMark)) bytes.remove_prefix(kUtf8ByteOrderMark.size());
    const nb::str encoding(client_locale.is_none() ? default_text_encoding()
                                                   : nb::borrow(client_locale));
    SettingsText result;
    nb::object decoded;
    try {
        decoded = decode_foreign(bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                 encoding.c_str(), "strict");
    } catch (nb::python_error& error) {
        if (!error.matches(PyExc_UnicodeDecodeError)) throw;
        // `start` counts from after the byte-order mark, as `bytes` does, and must be read before
        // `error` is moved away.
        const auto start = nb::cast<std::size_t>(error.value().attr("start"));
        result.bad_line = line_of(bytes, start);
        result.decode_error.emplace(std::move(error));
        return result;
    }
    // The line ends a text file may use, as one.
    decoded = replaced(replaced(decoded, "\r\n", "\n"), "\r", "\n");
    result.text = decoded;
    return result;
}

nb::str cut_for_message(nb::handle text) {
    nb::str whole(text);
    // Lengths are in characters: 80 stay whole, while 81 become 80 plus "...".
    if (PyUnicode_GET_LENGTH(whole.ptr()) <= kShownSettingLength) return whole;
    nb::object cut = checked(PyUnicode_Substring(whole.ptr(), 0, kShownSettingLength));
    return nb::str(cut + nb::str("..."));
}

}  // namespace nivradb
