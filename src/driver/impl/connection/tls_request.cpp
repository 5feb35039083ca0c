/*
 * Gathers the TLS part of a connection's settings from two sources, the connection string's
 * environment entries and a group member's companion file, into one TlsSettings. The refusal check
 * only reads the entries, while the taking step removes them, so the check finds TLS keys only
 * when it runs first. What was taken then serves as the fallback when a member's own settings are
 * merged in. Errors are raised while settings are read and combined; nothing here talks to a
 * server.
 */
#include "impl/connection/tls_request.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include <nanobind/stl/string.h>

#include "impl/module/attributes.hpp"
#include "impl/utils.hpp"

namespace nivradb {

namespace {

// None and an empty value both count as not given, so CA_FILE= with nothing after it asks for
// nothing.
bool is_named(nb::handle value) {
    return !value.is_none() && truth_of(value);
}

// The TLS keys of `env` that ask for something, joined by ", "; empty when none does.
std::string tls_keys_given(const nb::dict& env) {
    std::string keys;
    for (const char* key : kTlsSettingKeys) {
        PyObject* value = PyDict_GetItemString(env.ptr(), key);  // borrowed
        if (!value) continue;
        // The mode is compared as a number because the text "0" is truthy and would otherwise
        // count as a request for TLS.
        const bool asks = std::string_view(key) == "VERIFY_MODE"
                              ? dsn_verify_mode(value) > kVerifyNone
                              : is_named(value);
        if (!asks) continue;
        if (!keys.empty()) keys += ", ";
        keys += key;
    }
    return keys;
}

}  // namespace

void refuse_tls_slips(const ConnectionTarget& target) {
    // Group targets pass here because their members' settings are combined in member_tls_settings.
    if (target.through_group() || target.uses_tls()) return;
    const std::string keys = tls_keys_given(target.env);
    if (keys.empty()) return;
    if (runs_into_next_piece(target.protocol))
        raise_error("ERR_DSN_VALUE_RUNS_ON", {{"key", nb::str("PROTOCOL")}});
    // repr keeps quotes and stray blanks in the value visible in the error.
    nb::object protocol = target.protocol.is_none()
                              ? nb::object(nb::str("(not given)"))
                              : nb::object(nb::str(nb::repr(target.protocol)));
    raise_error("ERR_TLS_SETTINGS_WITHOUT_TLS",
                {{"keys", nb::str(keys.c_str())}, {"protocol", protocol}});
}

TlsSettings take_tls_settings(nb::dict env) {
    TlsSettings tls;
    // The order must follow kTlsSettingKeys after its first entry, VERIFY_MODE: the key at index 1
    // fills text_fields[0], the CA file.
    nb::object* const text_fields[] = {&tls.ca_file, &tls.cert_file, &tls.key_file,
                                       &tls.key_file_password};
    // Tells an explicit VERIFY_MODE=0, which stays 0 even beside a CA file, from an absent one,
    // which the CA file raises to 1.
    bool verify_mode_given = false;
    for (std::size_t i = 0; i < kTlsSettingKeys.size(); ++i) {
        nb::str key(kTlsSettingKeys[i]);
        if (!PySequence_Contains(env.ptr(), key.ptr())) continue;
        nb::object value = call_foreign_method(env, "pop", {key}, ExitWait::none);
        if (i == 0) {
            tls.verify_mode = dsn_verify_mode(value);
            verify_mode_given = true;
        } else {
            *text_fields[i - 1] = text_or_none(value);
        }
    }
    // A CA file given without VERIFY_MODE means verification wanted: the server's chain is
    // checked against it (mode 1) rather than the password sent to an unchecked peer.
    if (!verify_mode_given && is_named(tls.ca_file)) tls.verify_mode = kVerifyChain;
    return tls;
}

bool asks_for_tls(const TlsSettings& tls) {
    return tls.verify_mode > kVerifyNone || is_named(tls.ca_file) || is_named(tls.cert_file) ||
           is_named(tls.key_file) || is_named(tls.key_file_password);
}

TlsSettings member_tls_settings(const TlsSettings& asked, const SqlhostsTlsSettings& file,
                                nb::handle ext_path, nb::handle server) {
    TlsSettings tls;
    // A value the companion file names is used, and named by its option and file.
    const auto take = [&](const nb::object& own, const nb::object& fallback, const char* option,
                          std::string& name) -> nb::object {
        if (!is_named(own)) return fallback;
        name = nb::cast<std::string>(format_text("{} of {}", option, ext_path));
        return own;
    };
    // Copied before the calls to take, which overwrite a name only when the companion file
    // supplies the value; otherwise errors keep naming the connection string's setting.
    tls.names = asked.names;
    // The stricter side wins: asked 2 and file 1 give 2. On a tie the connection string's name
    // stays.
    tls.verify_mode = std::max(asked.verify_mode, file.verify_mode);
    if (file.verify_mode > asked.verify_mode)
        tls.names.verify_mode = nb::cast<std::string>(format_text("TLSVerifyCert of {}", ext_path));
    tls.ca_file = take(file.ca_file, asked.ca_file, "TLSCACertificateFile", tls.names.ca_file);
    tls.cert_file =
        take(file.cert_file, asked.cert_file, "TLSCertificateFile", tls.names.cert_file);
    tls.key_file = take(file.key_file, asked.key_file, "TLSCertificateKeyFile", tls.names.key_file);
    tls.key_file_password = take(file.key_password, asked.key_file_password,
                                 "TLSCertificateKeyFilePasswd", tls.names.key_file_password);
    if (is_named(tls.ca_file)) return tls;
    // Without a CA file only VERIFY_MODE=2 can be served, by the system's trusted
    // certificates and the host-name check; the file's "verify" means a CA file of its own.
    if (file.verify_mode > kVerifyNone) {
        raise_error("ERR_PARSE_SQLHOSTS_EXT",
                    {{"error", format_text("TLSCACertificateFile not found: {} asks to verify the "
                                           "certificate of server {} (TLSVerifyCert on line {}) "
                                           "and names no CA file, and the connection string "
                                           "gives no CA_FILE: give TLSCACertificateFile there, "
                                           "or CA_FILE",
                                           ext_path, server, file.verify_line)}});
    }
    // The file asked for no check if this point is reached, so the mode is the connection
    // string's. Modes 0 and 2 need no CA file and are returned as they are.
    if (tls.verify_mode == kVerifyChain) {
        // The connection string's own slip: no companion file asked for the check.
        raise_error(
            "ERR_INVALID_TLS_SETTINGS",
            {{"error", format_text("VERIFY_MODE 1 asks to verify the certificate of server {} "
                                   "against a CA file, and no CA file is named (no CA_FILE, "
                                   "and no TLSCACertificateFile for it in {}): give CA_FILE, "
                                   "or VERIFY_MODE=2 to check the certificate and the host "
                                   "name against the system's trusted certificates",
                                   server, ext_path)}});
    }
    return tls;
}

}  // namespace nivradb
