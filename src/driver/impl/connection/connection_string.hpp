// The connection string: "nivraxe:" followed by key=value pieces, each closed by ";".
//
// read_dsn() validates the string, takes it apart into pairs, consumes the keys the
// connection knows and returns where to connect, the settings the string gives and the
// pairs left over (the environment entries of the login). It changes nothing: the settings
// reach the connection (and TRACE_FILE the process-wide trace) through apply_dsn_settings()
// once every check of the string has passed, so that a refused string leaves no trace
// switched on and no file opened or created. It knows nothing of the connection object:
// the six connection fields that the string sets are handed in by reference.
//
// Interface for the connection (lifecycle.cpp):
//
//     ConnectionTarget target = read_dsn(conn.dsn);  // then the connect's own checks
//                                                    // (connect_plan.hpp)
//     apply_dsn_settings(target.settings,
//                        {conn.use_put, conn.use_newbatch, conn.tuple_size,
//                         conn.connect_timeout, conn.read_timeout, conn.keepalive});
//     nb::tuple seven = target.as_tuple();  // (sqlh_file, host, port, server, database,
//                                           //  protocol, env)
//
// Errors of read_dsn: ERR_INVALID_DSN with a `reason` saying what is wrong (a URL, the
// prefix, a line break, the last ";" missing, a piece that is not KEY=value),
// ERR_DSN_VALUE_RUNS_ON naming the key (never the value) of a value that holds a known key
// (in its own letters or in others) followed by "=", the next piece swallowed for a missing
// ";", ERR_DSN_KEY_CASE for a known key written another way (the one skeleton rule of
// name_skeleton.hpp: other letter case, underscores added, removed or doubled, a hyphen, dot
// or blank for one, full-width letters, a dotted or dotless i, combining marks, invisible
// characters), naming it as written and as it is spelt,
// ERR_MISS_DSN_ARG with `arg` "HOST" or "SERVICE", the InterfaceError ERR_INVALID_DSN_VALUE naming
// the key and its value for an empty HOST or an IPv6 one, a PROTOCOL that is neither TLS nor plain
// TCP, a SERVICE that is no port (0 to 65535), a TUPLE_SIZE that is no unsigned 32-bit integer, a
// time-out that is no number of seconds from 0 to 2147483 or a positive one too short to wait, an
// on/off setting that is not 0 or 1, a TRACE_FILE or SQLH_FILE holding a NUL
// (ERR_DSN_VALUE_RUNS_ON, without the value, for a value that ran into the next piece),
// TypeError for a dsn that is not text. Numbers are ASCII digits (setting_numbers.hpp).
// apply_dsn_settings raises ERR_UNUSABLE_FILE for a trace file that cannot be opened, and
// then changes no field.
//
// The five TLS keys (kTlsSettingKeys) stay in `env` for the TLS set-up; the caller removes
// them before the login packet is built, so that none of them reaches the server.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "impl/common.hpp"
#include "impl/protocol/tls_context.hpp"  // the VERIFY_MODE values

namespace nivradb {

// The connection fields that the connection string sets. A key that is absent leaves its
// field as it was.
struct ConnectionStringSettings {
    bool& use_put;              // USE_PUT: "1" on, "0" off
    bool& use_newbatch;         // USE_NEWBATCH: "1" on, "0" off
    std::uint32_t& tuple_size;  // TUPLE_SIZE: an integer, unsigned 32-bit
    float& connect_timeout;     // CONNECT_TIMEOUT: seconds from 0 to 2147483
    float& read_timeout;        // READ_TIMEOUT: seconds from 0 to 2147483
    bool& keepalive;            // KEEPALIVE: "1" on, "0" off
};

// The connection settings the string gives, each unset when its key is absent.
struct DsnSettings {
    nb::object trace_file;  // TRACE_FILE (str); a null object when absent
    std::optional<bool> use_put;
    std::optional<bool> use_newbatch;
    std::optional<std::uint32_t> tuple_size;
    std::optional<float> connect_timeout;
    std::optional<float> read_timeout;
    std::optional<bool> keepalive;
};

// Where to connect, as the connection string says.
struct ConnectionTarget {
    nb::object sqlhosts_path = nb::none();  // SQLH_FILE (str) or None
    nb::object host = nb::none();           // HOST (str); None with SQLH_FILE
    std::int32_t port = 0;                  // SERVICE as an integer; 0 with SQLH_FILE
    nb::object server = nb::none();         // NIVRASYSSERVER (str) or None
    nb::object database = nb::none();       // DATABASE (str) or None
    nb::object protocol = nb::none();       // PROTOCOL (str) or None
    nb::dict env;                           // the pairs no step took out
    DsnSettings settings;                   // for apply_dsn_settings()

    // (sqlhosts_path, host, port, server, database, protocol, env)
    nb::tuple as_tuple() const;
    // True when PROTOCOL asks for TLS (see is_tls_network_type).
    bool uses_tls() const;
    // True when SQLH_FILE names a file: the members of a group are tried. An empty
    // SQLH_FILE names none, and HOST and SERVICE are needed then.
    bool through_group() const;
};

// The TLS settings: connection settings, never environment entries sent to the server.
inline constexpr std::array<const char*, 5> kTlsSettingKeys = {
    "VERIFY_MODE", "CA_FILE", "CERT_FILE", "KEY_FILE", "KEY_FILE_PASSWORD"};

// Takes the five TLS keys out of `env`, for a login that is not made over TLS: none of
// them may reach the server as an environment entry.
void remove_tls_settings(nb::dict env);

// True for the network type that selects TLS, "onsocssl", in any letter case and with any
// white space around it; false for anything else (None and non-text included). Serves the PROTOCOL
// key and the network type field of a sqlhosts entry alike.
bool is_tls_network_type(nb::handle value);

// The network types of plain TCP (sockets or TLI, each of the three families), in lower
// case. A name that merely ends in "tcp" is none of them: "ssltcp" or "tls-tcp" may have
// meant TLS.
inline constexpr std::array<std::string_view, 6> kPlainTcpNetworkTypes = {
    "onsoctcp", "ontlitcp", "olsoctcp", "oltlitcp", "drsoctcp", "drtlitcp"};

// True for a network type of plain TCP: one of kPlainTcpNetworkTypes in any letter case,
// with any white space around it; false for anything else.
bool is_plain_tcp_network_type(nb::handle value);

// The network types the driver can tell apart, as an error names them; anything neither
// TLS nor plain TCP is refused rather than taken for plain TCP.
inline constexpr const char* kNetworkTypeForms =
    "neither TLS (onsocssl) nor plain TCP (onsoctcp, ontlitcp, olsoctcp, oltlitcp, drsoctcp "
    "or drtlitcp)";

// True when `value` is text equal to the ASCII word `word` (given in lower case), letter
// case aside.
bool text_equals_ignoring_case(nb::handle value, std::string_view word);

// Checks and takes apart a connection string, changing nothing; see the top of this file.
ConnectionTarget read_dsn(nb::handle dsn);
// Switches the trace on to the string's TRACE_FILE, then sets the fields the string gives.
void apply_dsn_settings(const DsnSettings& settings, const ConnectionStringSettings& fields);

// The key=value pairs of `text` (the connection string after "nivraxe:"), in order: each
// is a run of word characters directly before "=", and the text up to the next ";" (a
// line break before that ";" makes no pair). Text where no pair starts is skipped.
std::vector<std::pair<nb::object, nb::object>> dsn_pairs(nb::handle text);

// VERIFY_MODE's value (int() of it) as an integer: 0, 1 or 2. Any other value raises the
// InterfaceError ERR_INVALID_DSN_VALUE naming the key and the value (ERR_DSN_VALUE_RUNS_ON,
// without the value, for one that runs into another piece).
std::int32_t dsn_verify_mode(nb::handle value);

}  // namespace nivradb
