#include "impl/connection/connection_string.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "impl/connection/name_skeleton.hpp"
#include "impl/connection/setting_numbers.hpp"
#include "impl/connection/text_methods.hpp"
#include "impl/module/attributes.hpp"
#include "impl/utils.hpp"
#include "impl/wire/regular_file.hpp"
#include "impl/wire/sqli_trace.hpp"
#include "impl/wire/transport.hpp"

namespace nivradb {

namespace {

constexpr std::u32string_view kScheme = U"nivraxe:";
// The longest time-out, in seconds: one wait of the socket layer is a poll() whose time-out
// is an int of milliseconds (INT_MAX ms is 2147483.647 s, about 24.8 days).
constexpr float kLongestTimeoutSeconds = 2147483.0F;

// The code points of a str, copied once so that the scanner can index them freely.
struct CodePoints {
    std::unique_ptr<Py_UCS4, decltype(&PyMem_Free)> data{nullptr, &PyMem_Free};
    std::size_t size = 0;

    explicit CodePoints(nb::handle text) {
        Py_UCS4* copy = PyUnicode_AsUCS4Copy(text.ptr());
        if (!copy) throw nb::python_error();
        data.reset(copy);
        size = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.ptr()));
    }
    char32_t operator[](std::size_t i) const { return data.get()[i]; }
};

// A word character as the host's pattern engine sees one in text: a letter or digit of
// any script, or the underscore.
bool is_word(char32_t c) {
    return c == U'_' || Py_UNICODE_ISALNUM(static_cast<Py_UCS4>(c));
}

void require_text(nb::handle dsn) {
    if (PyUnicode_Check(dsn.ptr())) return;
    if (PyBytes_Check(dsn.ptr()) || PyByteArray_Check(dsn.ptr())) {
        PyErr_SetString(PyExc_TypeError, "cannot use a string pattern on a bytes-like object");
    } else {
        PyErr_Format(PyExc_TypeError, "expected string or bytes-like object, got '%.200s'",
                     Py_TYPE(dsn.ptr())->tp_name);
    }
    throw nb::python_error();
}

nb::object substring(nb::handle text, std::size_t begin, std::size_t end) {
    PyObject* part = PyUnicode_Substring(text.ptr(), static_cast<Py_ssize_t>(begin),
                                         static_cast<Py_ssize_t>(end));
    if (!part) throw nb::python_error();
    return nb::steal(part);
}

// Takes `key` out of `env`: its value, or a null object when the key is absent.
nb::object take(nb::dict& env, const char* key) {
    nb::str name(key);
    PyObject* value = PyDict_GetItemWithError(env.ptr(), name.ptr());  // borrowed
    if (!value) {
        if (PyErr_Occurred()) throw nb::python_error();
        return {};
    }
    nb::object kept = nb::borrow(value);
    if (PyDict_DelItem(env.ptr(), name.ptr()) < 0) throw nb::python_error();
    return kept;
}

nb::object take_or_none(nb::dict& env, const char* key) {
    nb::object value = take(env, key);
    return value.is_valid() ? value : nb::none();
}

bool equals_ascii(nb::handle value, const char* text) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

// Raises the InterfaceError of a value that is not valid for `key`, chained to `cause` when
// there is one. A value that holds "=" has swallowed the next piece (its ";" is missing),
// and what it swallowed may be a secret such as the key-file password: that error names the
// key only, and chains nothing (the conversion's error quotes the value).
[[noreturn]] void raise_bad_value(const char* key, nb::handle value, nb::object reason,
                                  const nb::python_error* cause = nullptr) {
    if (runs_into_next_piece(value)) raise_error("ERR_DSN_VALUE_RUNS_ON", {{"key", nb::str(key)}});
    const ErrorDetails details = {
        {"key", nb::str(key)}, {"value", nb::borrow(value)}, {"reason", std::move(reason)}};
    if (cause) raise_error_from(*cause, "ERR_INVALID_DSN_VALUE", details);
    raise_error("ERR_INVALID_DSN_VALUE", details);
}

// An integer setting, which must lie from `lowest` to `highest`: text as
// read_written_integer() reads it (ASCII digits, blanks around and a sign allowed), an int
// as it is, anything else through its integer conversion.
std::int64_t integer_in_range(nb::handle value, const char* key, std::int64_t lowest,
                              std::int64_t highest) {
    const auto reason = [&] {
        return checked(PyUnicode_FromFormat("not an integer from %lld to %lld",
                                            static_cast<long long>(lowest),
                                            static_cast<long long>(highest)));
    };
    if (PyUnicode_Check(value.ptr())) {
        const WrittenInteger written = read_written_integer(value);
        if (!written.fits || written.value < lowest || written.value > highest)
            raise_bad_value(key, value, reason());
        return written.value;
    }
    PyObject* number =
        PyLong_Check(value.ptr()) ? Py_NewRef(value.ptr()) : PyNumber_Long(value.ptr());
    if (!number) {
        nb::python_error error;
        if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError)) throw error;
        raise_bad_value(key, value, reason(), &error);
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(number, &overflow);
    Py_DECREF(number);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow != 0 || v < lowest || v > highest) raise_bad_value(key, value, reason());
    return v;
}

// A time-out as the single-precision field keeps it: a number of seconds from 0 (no
// time-out) to kLongestTimeoutSeconds, written as read_written_decimal() reads it. NaN,
// infinity and longer waits are no time-out the socket layer can take; a positive number
// that the field would round to 0 would silently mean no time-out at all.
float seconds_of(nb::handle value, const char* key) {
    const auto reason = [] { return nb::str("not a number of seconds from 0 to 2147483"); };
    double d = 0;
    if (PyUnicode_Check(value.ptr())) {
        const std::optional<double> written = read_written_decimal(value);
        if (!written) raise_bad_value(key, value, reason());
        d = *written;
    } else {
        PyObject* number = PyNumber_Float(value.ptr());
        if (!number) {
            nb::python_error error;
            if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError)) throw error;
            raise_bad_value(key, value, reason(), &error);
        }
        d = PyFloat_AsDouble(number);
        Py_DECREF(number);
    }
    // The nearest single-precision value, as the field stores it.
    const auto seconds = static_cast<float>(d);
    if (!std::isfinite(seconds) || seconds < 0 || seconds > kLongestTimeoutSeconds)
        raise_bad_value(key, value, reason());
    if (d > 0 && seconds == 0)
        raise_bad_value(key, value,
                        nb::str("a positive time-out too short to wait for (it rounds to 0, "
                                "no time-out)"));
    return seconds;
}

// -- values the connection cannot use ----------------------------------------------------
// Each check refuses, naming its key, a value that would otherwise fail later with an error
// of no DB-API class, or silently mean something else.

// An on/off setting: "1" turns it on, "0" off; anything else ("true", "yes", "") would
// silently mean off, and is refused.
bool on_off(nb::handle value, const char* key) {
    if (equals_ascii(value, "1")) return true;
    if (equals_ascii(value, "0")) return false;
    raise_bad_value(key, value, nb::str("not 0 (off) or 1 (on)"));
}

// True when `host` is an IPv6 address (with or without brackets and a zone): the driver's
// sockets are IPv4 sockets, which cannot reach one.
bool is_ipv6_literal(nb::handle host) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(host.ptr(), &size);
    if (!utf8) {
        PyErr_Clear();  // text UTF-8 cannot carry is no address of any kind
        return false;
    }
    std::string text(utf8, static_cast<std::size_t>(size));
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    if (const std::size_t zone = text.find('%'); zone != std::string::npos) text.resize(zone);
    in6_addr address{};
    return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// HOST: a name or an IPv4 address. An empty one (an unset template variable) would connect
// to the local machine and hand it the password.
void check_host(nb::handle host) {
    if (PyUnicode_Check(host.ptr()) && PyUnicode_GET_LENGTH(host.ptr()) == 0)
        raise_bad_value("HOST", host, nb::str("empty: there is no server to connect to"));
    if (PyUnicode_Check(host.ptr()) && is_ipv6_literal(host))
        raise_bad_value("HOST", host,
                        nb::str("an IPv6 address, and the driver supports IPv4 only"));
}

// A file name the operating system can take: no NUL character in it.
void check_file_name(nb::handle value, const char* key) {
    if (!PyUnicode_Check(value.ptr())) return;
    const Py_ssize_t at = PyUnicode_FindChar(value.ptr(), 0, 0, PY_SSIZE_T_MAX, 1);
    if (at == -2) throw nb::python_error();
    if (at >= 0) raise_bad_value(key, value, nb::str("a file name holding a NUL character"));
}

// Switches the trace on to `file`; a file that cannot be opened (a missing directory, no
// permission) is the setting's fault, not the network's: InterfaceError naming the key and
// the file, and the trace left as it was (set_file switches it on before it opens the file).
void set_trace_file(nb::handle file) {
    const nb::object trace = sqli_trace();
    const nb::object logger = trace.attr("logger");
    const nb::object was_disabled = trace.attr("disabled");
    const nb::object logger_was_disabled = logger.attr("disabled");
    try {
        call_foreign_method(trace, "set_file", {file}, ExitWait::none);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        trace.attr("disabled") = was_disabled;
        logger.attr("disabled") = logger_was_disabled;
        nb::object reason = nb::getattr(e.value(), "strerror", nb::none());
        if (reason.is_none()) reason = format_text("{}", e.value());
        // A path that ran into the next piece may hold a swallowed secret, which the
        // OSError quotes: it is shown cut, and the OSError is not chained.
        if (runs_into_next_piece(file)) raise_unusable_file("TRACE_FILE", file, reason);
        raise_error_from(e, "ERR_UNUSABLE_FILE",
                         {{"key", nb::str("TRACE_FILE")},
                          {"file_name", nb::borrow(file)},
                          {"error", std::move(reason)}});
    }
}

// -- keys written another way --------------------------------------------------------------

// Every key the driver reads from the connection string. One written another way (`host=`,
// `Database=`, `CAFILE=`) would be sent to the server as an environment entry and the
// setting it was meant for silently lost.
constexpr std::array<std::string_view, 20> kKnownKeys = {
    "SQLH_FILE",    "HOST",         "SERVICE",     "NIVRASYSSERVER",
    "DATABASE",     "PROTOCOL",     "WQX_FACTORY", "TRACE_FILE",
    "USE_PUT",      "USE_NEWBATCH", "TUPLE_SIZE",  "CONNECT_TIMEOUT",
    "READ_TIMEOUT", "KEEPALIVE",    "SQLMODE",     "VERIFY_MODE",
    "CA_FILE",      "CERT_FILE",    "KEY_FILE",    "KEY_FILE_PASSWORD"};

// The known key that `key` is written another way (the skeleton rule, name_skeleton.hpp),
// or an empty view: "host", "VER\u0130FY_MODE", "KEYFILE", "_PROTOCOL", a full-width
// "\uff28OST".
std::string_view key_written_otherwise(nb::handle key) {
    if (!PyUnicode_Check(key.ptr())) return {};
    return known_name_written_otherwise(key, kKnownKeys, LetterCase::counts);
}

// ERR_DSN_KEY_CASE naming the key as written and as the setting is spelt (the value is
// neither used nor shown).
[[noreturn]] void refuse_key_written_otherwise(nb::handle given, std::string_view key) {
    raise_error("ERR_DSN_KEY_CASE",
                {{"given", nb::borrow(given)}, {"key", nb::str(key.data(), key.size())}});
}

// Refuses the first key of `env` that is a known key written another way.
void refuse_keys_written_otherwise(const nb::dict& env) {
    for (auto [key, value] : env) {
        if (const std::string_view known = key_written_otherwise(key); !known.empty())
            refuse_key_written_otherwise(key, known);
    }
}

// -- values that swallowed the next piece --------------------------------------------------

// Whether `c` ends the text that may be a swallowed key, looking back from its "=": a
// blank, a comma, or the delimiters of pieces.
bool ends_swallowed_key(Py_UCS4 c) {
    return c == U',' || c == U';' || c == U'=' || Py_UNICODE_ISSPACE(c);
}

// True when `value` holds a known key, as written or written another way, directly followed
// by "=". That is the next piece of the string, swallowed because the ";" before it is
// missing; whatever follows the key is that setting's value (a key-file password, say), and
// would otherwise go wherever this value goes: to the server, into a file name, into an
// error message. The key counts wherever it stands, after a blank, a tab or a comma, at the
// start of the value or glued to what precedes it ("dbKEY_FILE_PASSWORD=x": the ';' was the
// only separator), and in other letters too ("key_file_password=", "KEY-FILE="): with its
// ';' such a piece is refused as a key written another way, and without it the value behind
// it is no less a secret. The "=" is what makes it a piece: a value that merely contains a
// key's letters ("HOSTNAME", "mydatabase", "KEEPALIVE_DB") passes, and so does one with an
// "=" after other text.
bool swallows_a_piece(nb::handle value) {
    if (!PyUnicode_Check(value.ptr())) return false;
    const int kind = PyUnicode_KIND(value.ptr());
    const void* data = PyUnicode_DATA(value.ptr());
    const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(value.ptr()));
    std::string skeleton;
    std::vector<std::size_t> skeleton_at;  // where each character's skeleton begins
    for (std::size_t at = 0; at < length; ++at) {
        if (PyUnicode_READ(kind, data, at) != U'=') continue;
        std::size_t start = at;
        while (start > 0 && !ends_swallowed_key(PyUnicode_READ(kind, data, start - 1))) --start;
        // The skeleton of the text before the "=", and where each of its characters begins
        // in it: the skeleton of the text from any of them on is the rest of it.
        skeleton.clear();
        skeleton_at.clear();
        for (std::size_t i = start; i < at; ++i) {
            skeleton_at.push_back(skeleton.size());
            append_skeleton(PyUnicode_READ(kind, data, i), skeleton);
        }
        for (const std::size_t begin : skeleton_at) {
            if (!known_name_of_skeleton(std::string_view(skeleton).substr(begin), kKnownKeys)
                     .empty())
                return true;
        }
    }
    return false;
}

// Refuses a pair whose value swallowed the next piece: ERR_DSN_VALUE_RUNS_ON naming the
// pair's key, never its value.
void refuse_run_on(nb::handle key, nb::handle value) {
    if (swallows_a_piece(value)) raise_error("ERR_DSN_VALUE_RUNS_ON", {{"key", nb::borrow(key)}});
}

// -- PROTOCOL ------------------------------------------------------------------------------

// PROTOCOL: TLS ("onsocssl") or one of the plain TCP network types. Anything else ("ssl",
// "tls", "onsocsl", "ssltcp", "tls-tcp", an empty value) is refused rather than taken for
// plain TCP: the password would travel in clear where TLS may have been meant.
void check_protocol(nb::handle protocol) {
    if (is_tls_network_type(protocol) || is_plain_tcp_network_type(protocol)) return;
    raise_bad_value("PROTOCOL", protocol, nb::str(kNetworkTypeForms));
}

// -- what is wrong with a malformed string -------------------------------------------------

bool is_blank(char32_t c) {
    return c == U' ' || c == U'\t' || c == U'\r';
}

nb::object slip_text(const char* format, std::size_t position) {
    return checked(PyUnicode_FromFormat(format, static_cast<Py_ssize_t>(position)));
}

nb::object slip_text(const char* format, const char* what, std::size_t position) {
    return checked(PyUnicode_FromFormat(format, what, static_cast<Py_ssize_t>(position)));
}

// What is wrong with the piece of `s` from `pos` up to its ";" at `stop`, or a null object
// when it is KEY=value (or empty, or blanks alone).
nb::object piece_slip(const CodePoints& s, std::size_t pos, std::size_t stop) {
    std::size_t key = pos;
    if (pos == kScheme.size() && (is_blank(s[key]) || key == stop))
        return slip_text("%s at position %zd: the first key must follow 'nivraxe:' directly",
                         key == stop ? "a ';'" : "a blank", key);
    while (key < stop && is_blank(s[key])) ++key;
    if (key == stop) return {};
    std::size_t after = key;
    while (after < stop && is_word(s[after])) ++after;
    if (after == key) {
        return slip_text(s[key] == U'=' ? "the piece at position %zd has no key before its '='"
                                        : "the piece at position %zd does not start with a key "
                                          "(letters, digits and '_')",
                         key);
    }
    if (s[after] == U'=') return {};
    std::size_t next = after;
    while (next < stop && is_blank(s[next])) ++next;
    if (next < stop && s[next] == U'=')
        return slip_text(
            "a blank before the '=' of the key at position %zd: no blank may stand "
            "around '='",
            key);
    bool has_equals = false;
    for (std::size_t i = after; i < stop; ++i) has_equals = has_equals || s[i] == U'=';
    return slip_text(has_equals ? "the key at position %zd holds a character other than "
                                  "letters, digits and '_'"
                                : "the piece at position %zd has no '=' (KEY=value; is expected)",
                     key);
}

// Refuses the piece of `s` from `pos` up to its ";" at `stop` when the text before its "="
// (blanks around it aside) is a known key written with characters no key holds ("KEY-FILE",
// "CA FILE", "HOS\u0301T", "KEY\u200b_FILE"): ERR_DSN_KEY_CASE says which setting it
// was meant to be, where the malformed piece alone would not.
void refuse_piece_key_written_otherwise(const CodePoints& s, std::size_t pos, std::size_t stop) {
    std::size_t begin = pos;
    while (begin < stop && is_blank(s[begin])) ++begin;
    std::size_t end = begin;
    while (end < stop && s[end] != U'=') ++end;
    if (end == stop) return;
    while (end > begin && is_blank(s[end - 1])) --end;
    const nb::object name = checked(PyUnicode_FromKindAndData(
        PyUnicode_4BYTE_KIND, s.data.get() + begin, static_cast<Py_ssize_t>(end - begin)));
    if (const std::string_view known = key_written_otherwise(name); !known.empty())
        refuse_key_written_otherwise(name, known);
}

// True when `s` starts as a URL does: a scheme of letters, digits, '+', '-' or '.', then
// "://" ("nivraxe://user@host:9088/db"). The driver reads no URL; the form it reads is
// shown instead.
bool looks_like_url(const CodePoints& s) {
    std::size_t colon = 0;
    while (colon < s.size && s[colon] < 0x80 &&
           (Py_UNICODE_ISALNUM(static_cast<Py_UCS4>(s[colon])) || s[colon] == U'+' ||
            s[colon] == U'-' || s[colon] == U'.'))
        ++colon;
    return colon > 0 && colon + 2 < s.size && s[colon] == U':' && s[colon + 1] == U'/' &&
           s[colon + 2] == U'/';
}

// What is wrong with a connection string, in words, or a null object when nothing is. The
// pieces are cut at each ";"; a piece that is not KEY=value would be skipped by the pair
// scanner without a word, and the setting it was meant to be lost (or, for "A-B=1", taken
// as another key), so it is a fault of the string too. Blanks after a ";" and empty pieces
// (";;") lose nothing and pass. Positions count characters from 0; no text of the string
// is quoted, since a stray piece may be a secret.
nb::object dsn_slip(const CodePoints& s) {
    if (looks_like_url(s))
        return nb::str(
            "it is written as a URL; the driver reads KEY=value pieces after the prefix, each "
            "closed by a ';', such as nivraxe:HOST=...;SERVICE=...;DATABASE=...;");
    bool prefixed = s.size >= kScheme.size();
    bool prefix_in_other_case = prefixed;
    for (std::size_t i = 0; prefixed && i < kScheme.size(); ++i) {
        const char32_t c = s[i];
        prefixed = c == kScheme[i];
        prefix_in_other_case =
            prefix_in_other_case && (c == kScheme[i] || c + (U'a' - U'A') == kScheme[i]);
    }
    if (!prefixed && prefix_in_other_case)
        return nb::str("the prefix must be written 'nivraxe:', in lower case");
    if (!prefixed) return nb::str("it does not start with the prefix 'nivraxe:'");

    // One line break may follow the last ";"; no other may occur anywhere.
    std::size_t end = s.size;
    if (end > kScheme.size() && s[end - 1] == U'\n') --end;
    for (std::size_t i = kScheme.size(); i < end; ++i)
        if (s[i] == U'\n') return slip_text("a line break at position %zd: it must be one line", i);
    if (end == kScheme.size()) return nb::str("it holds no KEY=value; piece");
    if (s[end - 1] != U';')
        return nb::str("its last piece is not closed by a ';' (is a ';' missing?)");

    for (std::size_t pos = kScheme.size(); pos < end;) {
        std::size_t stop = pos;
        while (s[stop] != U';') ++stop;  // there is one: s[end - 1]
        if (nb::object slip = piece_slip(s, pos, stop); slip.is_valid()) {
            refuse_piece_key_written_otherwise(s, pos, stop);
            return slip;
        }
        pos = stop + 1;
    }
    return {};
}

}  // namespace

std::vector<std::pair<nb::object, nb::object>> dsn_pairs(nb::handle text) {
    require_text(text);
    const CodePoints s(text);
    const std::size_t n = s.size;
    // stop[i]: the first ";" or line break at or after i (n when none). A value ends at
    // the first ";" and must not cross a line break, so one table answers both.
    std::vector<std::size_t> stop(n + 1, n);
    for (std::size_t i = n; i-- > 0;) stop[i] = (s[i] == U';' || s[i] == U'\n') ? i : stop[i + 1];

    std::vector<std::pair<nb::object, nb::object>> pairs;
    std::size_t pos = 0;
    while (pos < n) {
        if (!is_word(s[pos])) {
            ++pos;
            continue;
        }
        std::size_t key_end = pos;
        while (key_end < n && is_word(s[key_end])) ++key_end;
        if (key_end < n && s[key_end] == U'=') {
            const std::size_t value_end = stop[key_end + 1];
            if (value_end < n && s[value_end] == U';') {
                pairs.emplace_back(substring(text, pos, key_end),
                                   substring(text, key_end + 1, value_end));
                pos = value_end + 1;
                continue;
            }
        }
        // No pair starts anywhere in this run of word characters: each later start in it
        // has the same end and meets the same "=" (or none), so the scan goes on after it.
        pos = key_end;
    }
    return pairs;
}

bool text_equals_ignoring_case(nb::handle value, std::string_view word) {
    if (!PyUnicode_Check(value.ptr())) return false;
    if (PyUnicode_GET_LENGTH(value.ptr()) != static_cast<Py_ssize_t>(word.size())) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(value.ptr(), static_cast<Py_ssize_t>(i));
        if (c >= U'A' && c <= U'Z') c += U'a' - U'A';
        if (c != static_cast<unsigned char>(word[i])) return false;
    }
    return true;
}

void remove_tls_settings(nb::dict env) {
    for (const char* key : kTlsSettingKeys) (void)take(env, key);
}

bool is_tls_network_type(nb::handle value) {
    if (!PyUnicode_Check(value.ptr())) return false;
    // Blanks around the word are no part of it: "onsocssl " still selects TLS.
    return text_equals_ignoring_case(stripped(value), "onsocssl");
}

bool is_plain_tcp_network_type(nb::handle value) {
    if (!PyUnicode_Check(value.ptr())) return false;
    const nb::str word = stripped(value);
    return std::ranges::any_of(kPlainTcpNetworkTypes, [&word](std::string_view type) {
        return text_equals_ignoring_case(word, type);
    });
}

std::int32_t dsn_verify_mode(nb::handle value) {
    return static_cast<std::int32_t>(
        integer_in_range(value, "VERIFY_MODE", kVerifyNone, kVerifyChainAndName));
}

nb::tuple ConnectionTarget::as_tuple() const {
    return nb::make_tuple(sqlhosts_path, host, port, server, database, protocol, env);
}

bool ConnectionTarget::uses_tls() const {
    return is_tls_network_type(protocol);
}

bool ConnectionTarget::through_group() const {
    return !sqlhosts_path.is_none() && truth_of(sqlhosts_path);
}

namespace {

// The pairs of a well-formed string in string order, each value checked for a swallowed
// piece before any is used; a key given twice keeps its last value. A key that looks like
// a known one is no setting, and is refused rather than sent as an environment entry.
nb::dict read_pairs(nb::handle dsn) {
    require_text(dsn);
    const CodePoints points(dsn);
    // A string dsn_slip passes is well formed: its first piece is KEY=value directly after
    // the prefix, and its last ";" closes a piece.
    if (nb::object slip = dsn_slip(points); slip.is_valid())
        raise_error("ERR_INVALID_DSN", {{"reason", slip}});
    nb::dict env;
    nb::object rest = substring(dsn, kScheme.size(), PyUnicode_GET_LENGTH(dsn.ptr()));
    for (auto& [key, value] : dsn_pairs(rest)) {
        refuse_run_on(key, value);
        env[key] = value;
    }
    refuse_keys_written_otherwise(env);
    return env;
}

// Where to connect: a sqlhosts file, or HOST and SERVICE.
void take_place(nb::dict& env, ConnectionTarget& target) {
    if (nb::object path = take(env, "SQLH_FILE"); path.is_valid()) {
        check_file_name(path, "SQLH_FILE");
        target.sqlhosts_path = path;
        return;
    }
    nb::object host = take(env, "HOST");
    if (!host.is_valid()) raise_error("ERR_MISS_DSN_ARG", {{"arg", nb::str("HOST")}});
    check_host(host);
    target.host = host;
    nb::object service = take(env, "SERVICE");
    if (!service.is_valid()) raise_error("ERR_MISS_DSN_ARG", {{"arg", nb::str("SERVICE")}});
    target.port =
        static_cast<std::int32_t>(integer_in_range(service, "SERVICE", kLowestPort, kHighestPort));
}

// The server (or group) name, the database, the network type; WQX_FACTORY is read and
// dropped.
void take_names(nb::dict& env, ConnectionTarget& target) {
    target.server = take_or_none(env, "NIVRASYSSERVER");
    target.database = take_or_none(env, "DATABASE");
    target.protocol = take_or_none(env, "PROTOCOL");
    if (!target.protocol.is_none()) check_protocol(target.protocol);
    (void)take(env, "WQX_FACTORY");
}

// The trace file and the connection settings, checked here and kept for
// apply_dsn_settings().
DsnSettings take_settings(nb::dict& env) {
    DsnSettings settings;
    if (nb::object file = take(env, "TRACE_FILE"); file.is_valid()) {
        check_file_name(file, "TRACE_FILE");
        settings.trace_file = file;
    }
    if (nb::object v = take(env, "USE_PUT"); v.is_valid()) settings.use_put = on_off(v, "USE_PUT");
    if (nb::object v = take(env, "USE_NEWBATCH"); v.is_valid())
        settings.use_newbatch = on_off(v, "USE_NEWBATCH");
    if (nb::object v = take(env, "TUPLE_SIZE"); v.is_valid())
        settings.tuple_size =
            static_cast<std::uint32_t>(integer_in_range(v, "TUPLE_SIZE", 0, UINT32_MAX));
    if (nb::object v = take(env, "CONNECT_TIMEOUT"); v.is_valid())
        settings.connect_timeout = seconds_of(v, "CONNECT_TIMEOUT");
    if (nb::object v = take(env, "READ_TIMEOUT"); v.is_valid())
        settings.read_timeout = seconds_of(v, "READ_TIMEOUT");
    if (nb::object v = take(env, "KEEPALIVE"); v.is_valid())
        settings.keepalive = on_off(v, "KEEPALIVE");
    return settings;
}

}  // namespace

ConnectionTarget read_dsn(nb::handle dsn) {
    ConnectionTarget target;
    target.env = read_pairs(dsn);
    take_place(target.env, target);
    take_names(target.env, target);
    target.settings = take_settings(target.env);
    return target;
}

void apply_dsn_settings(const DsnSettings& settings, const ConnectionStringSettings& fields) {
    // The trace first: a file that cannot be opened then leaves the fields as they were.
    if (settings.trace_file.is_valid()) set_trace_file(settings.trace_file);
    if (settings.use_put) fields.use_put = *settings.use_put;
    if (settings.use_newbatch) fields.use_newbatch = *settings.use_newbatch;
    if (settings.tuple_size) fields.tuple_size = *settings.tuple_size;
    if (settings.connect_timeout) fields.connect_timeout = *settings.connect_timeout;
    if (settings.read_timeout) fields.read_timeout = *settings.read_timeout;
    if (settings.keepalive) fields.keepalive = *settings.keepalive;
}

}  // namespace nivradb
