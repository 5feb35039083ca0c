#include "impl/connection/connection_string.hpp"

#include <cmath>
#include <cstdint>
#include <memory>

#include "impl/utils.hpp"
#include "impl/wire/sqli_trace.hpp"

namespace nivradb {

namespace {

constexpr std::u32string_view kScheme = U"nivraxe:";
// The ports SERVICE may name.
constexpr std::int64_t kLowestPort = 0;
constexpr std::int64_t kHighestPort = 65535;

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

bool well_formed(const CodePoints& s) {
    if (s.size < kScheme.size()) return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i)
        if (s[i] != kScheme[i]) return false;
    // One line break may follow the last ";"; no other may occur anywhere.
    std::size_t end = s.size;
    if (end > kScheme.size() && s[end - 1] == U'\n') --end;
    std::size_t pos = kScheme.size();
    const std::size_t key_start = pos;
    while (pos < end && is_word(s[pos])) ++pos;
    if (pos == key_start || pos >= end || s[pos] != U'=') return false;
    const std::size_t equals = pos;
    for (; pos < end; ++pos)
        if (s[pos] == U'\n') return false;
    // The value of the last piece runs up to the final ";", which must follow the "=".
    return end > equals + 1 && s[end - 1] == U';';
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

bool is_one(nb::handle value) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), "1") == 0;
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

// int() of a value (an int as it is, text as int(text) reads it, anything else through its
// integer conversion), which must lie from `lowest` to `highest`.
std::int64_t integer_in_range(nb::handle value, const char* key, std::int64_t lowest,
                              std::int64_t highest) {
    const auto reason = [&] {
        return checked(PyUnicode_FromFormat("not an integer from %lld to %lld",
                                            static_cast<long long>(lowest),
                                            static_cast<long long>(highest)));
    };
    PyObject* number = PyLong_Check(value.ptr())      ? Py_NewRef(value.ptr())
                       : PyUnicode_Check(value.ptr()) ? PyLong_FromUnicodeObject(value.ptr(), 10)
                                                      : PyNumber_Long(value.ptr());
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

// float() of a value, as the single-precision field keeps it: a number of seconds, 0 or more
// (0 for no time-out). NaN and infinity are no time-out the socket layer can take.
float seconds_of(nb::handle value, const char* key) {
    const auto reason = [] { return nb::str("not a number of seconds, 0 or more"); };
    PyObject* number = PyUnicode_Check(value.ptr()) ? PyFloat_FromString(value.ptr())
                                                    : PyNumber_Float(value.ptr());
    if (!number) {
        nb::python_error error;
        if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError)) throw error;
        raise_bad_value(key, value, reason(), &error);
    }
    const double d = PyFloat_AsDouble(number);
    Py_DECREF(number);
    // The nearest single-precision value, as the field stores it.
    const auto seconds = static_cast<float>(d);
    if (!std::isfinite(seconds) || seconds < 0) raise_bad_value(key, value, reason());
    return seconds;
}

}  // namespace

bool dsn_is_well_formed(nb::handle dsn) {
    require_text(dsn);
    return well_formed(CodePoints(dsn));
}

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
    return text_equals_ignoring_case(value.attr("strip")(), "onsocssl");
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

ConnectionTarget check_dsn(nb::handle dsn, const ConnectionStringSettings& settings) {
    // 1. The whole string must be well formed; nothing is changed before this test.
    if (!dsn_is_well_formed(dsn)) raise_error("ERR_INVALID_DSN");

    // 2, 3. The pairs in string order: a key given twice keeps its last value.
    ConnectionTarget target;
    nb::object rest = substring(dsn, kScheme.size(), PyUnicode_GET_LENGTH(dsn.ptr()));
    for (auto& [key, value] : dsn_pairs(rest)) target.env[key] = value;
    nb::dict& env = target.env;

    // 4. Where to connect: a sqlhosts file, or HOST and SERVICE.
    if (nb::object path = take(env, "SQLH_FILE"); path.is_valid()) {
        target.sqlhosts_path = path;
    } else {
        nb::object host = take(env, "HOST");
        if (!host.is_valid()) raise_error("ERR_MISS_DSN_ARG", {{"arg", nb::str("HOST")}});
        target.host = host;
        nb::object service = take(env, "SERVICE");
        if (!service.is_valid()) raise_error("ERR_MISS_DSN_ARG", {{"arg", nb::str("SERVICE")}});
        target.port = static_cast<std::int32_t>(
            integer_in_range(service, "SERVICE", kLowestPort, kHighestPort));
    }

    // 5, 6.
    target.server = take_or_none(env, "NIVRASYSSERVER");
    target.database = take_or_none(env, "DATABASE");
    target.protocol = take_or_none(env, "PROTOCOL");
    (void)take(env, "WQX_FACTORY");

    // 7 to 13: the trace and the connection settings, each applied at once.
    if (nb::object file = take(env, "TRACE_FILE"); file.is_valid()) {
        try {
            sqli_trace().attr("set_file")(file);
        } catch (nb::python_error& e) {
            // A file that cannot be opened names its path, which may hold a swallowed secret.
            if (e.matches(PyExc_OSError) && runs_into_next_piece(file))
                raise_error("ERR_DSN_VALUE_RUNS_ON", {{"key", nb::str("TRACE_FILE")}});
            throw;
        }
    }
    if (nb::object v = take(env, "USE_PUT"); v.is_valid()) settings.use_put = is_one(v);
    if (nb::object v = take(env, "USE_NEWBATCH"); v.is_valid()) settings.use_newbatch = is_one(v);
    if (nb::object v = take(env, "TUPLE_SIZE"); v.is_valid())
        settings.tuple_size =
            static_cast<std::uint32_t>(integer_in_range(v, "TUPLE_SIZE", 0, UINT32_MAX));
    if (nb::object v = take(env, "CONNECT_TIMEOUT"); v.is_valid())
        settings.connect_timeout = seconds_of(v, "CONNECT_TIMEOUT");
    if (nb::object v = take(env, "READ_TIMEOUT"); v.is_valid())
        settings.read_timeout = seconds_of(v, "READ_TIMEOUT");
    if (nb::object v = take(env, "KEEPALIVE"); v.is_valid()) settings.keepalive = is_one(v);
    return target;
}

}  // namespace nivradb
