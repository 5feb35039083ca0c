#include "impl/protocol/tls_context.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "impl/module/attributes.hpp"
#include "impl/process_watch.hpp"
#include "impl/protocol/login_packet.hpp"
#include "impl/protocol/tls_environment.hpp"
#include "impl/utils.hpp"
#include "impl/wire/regular_file.hpp"

namespace nivradb {

namespace {

[[noreturn]] void refuse(nb::object error_text) {
    raise_error("ERR_INVALID_TLS_SETTINGS", {{"error", std::move(error_text)}});
}

// A file that a setting names, as the TLS layer will be given it.
struct TlsFile {
    const char* key;  // the setting's name, as errors give it
    nb::handle path;
    nb::object system_path = {};  // the path as the system takes it (bytes)
};

// The path as the system takes it; one the TLS layer cannot take at all (a NUL in it) is
// refused without quoting it: it may have swallowed the password that followed it.
void encode_path(TlsFile& file) {
    PyObject* encoded = nullptr;
    if (PyUnicode_FSConverter(file.path.ptr(), &encoded)) {
        file.system_path = nb::steal(encoded);
        return;
    }
    nb::python_error e;
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw e;
    raise_error_from(e, "ERR_INVALID_TLS_SETTINGS",
                     {{"error", format_text("{} is no file name ({})", file.key, e.value())}});
}

// Looks at the file before the TLS layer reads it: the layer would block on a FIFO, read a
// device without end, and report a missing file without saying which one.
void require_usable(const TlsFile& file) {
    const RegularFileOpening opening = open_regular_file(PyBytes_AS_STRING(file.system_path.ptr()));
    if (!opening.file.is_open()) raise_unusable_file(file.key, file.path, opening);
}

// The longest key password the TLS layer takes, in bytes (its password buffer).
constexpr Py_ssize_t kLongestKeyPassword = 1024;

// The most of a lone KEY_FILE that is looked at: far more than any PEM key.
constexpr std::size_t kLoneKeyFileLook = 1 << 20;

// A KEY_FILE given without CERT_FILE is not loaded (no client certificate is sent without
// one), but it is checked as it would be with one, so that a slip in it does not pass
// unseen: it must hold a PEM private key, and an encrypted one needs KEY_FILE_PASSWORD.
// The TLS layer cannot load a key without a certificate, so the PEM text is looked at.
void check_lone_key_file(const TlsFile& file, const TlsSettings& tls) {
    RegularFileOpening opening = open_regular_file(PyBytes_AS_STRING(file.system_path.ptr()));
    if (!opening.file.is_open()) raise_unusable_file(file.key, file.path, opening);
    std::string text(kLoneKeyFileLook, '\0');
    text.resize(opening.file.read_into(text.data(), text.size(), file.path));
    const std::string_view pem(text);
    constexpr std::string_view kBegin = "-----BEGIN ";
    std::string_view label;  // of the first PEM block that holds a private key
    for (std::size_t at = pem.find(kBegin); at != std::string_view::npos;
         at = pem.find(kBegin, at + 1)) {
        const std::size_t start = at + kBegin.size();
        const std::size_t stop = pem.find("-----", start);
        if (stop == std::string_view::npos) break;
        if (pem.substr(start, stop - start).ends_with("PRIVATE KEY")) {
            label = pem.substr(start, stop - start);
            break;
        }
    }
    if (label.empty()) refuse(format_text("{} {!r} holds no PEM private key", file.key, file.path));
    const bool encrypted = label == "ENCRYPTED PRIVATE KEY" ||
                           pem.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos;
    if (encrypted && tls.key_file_password.is_none())
        refuse(format_text("{} {!r} is encrypted and no {} is given", file.key, file.path,
                           tls.names.key_file_password.c_str()));
}

// The password the TLS layer asks for when the key is encrypted, handed over by a callable
// so that the layer never falls back to asking a terminal: without a password the
// callable refuses, and the refusal is reported as the missing KEY_FILE_PASSWORD.
// The password's length is judged only here, when the key asks for one: a key that is not
// encrypted takes no password, whatever its length.
struct PasswordSource {
    nb::object password;  // bytes, or None when none is given
    bool asked = false;
    bool too_long = false;
};

nb::object password_callable(const std::shared_ptr<PasswordSource>& source) {
    return nb::cpp_function([source]() -> nb::object {
        source->asked = true;
        if (source->password.is_none()) {
            PyErr_SetString(PyExc_LookupError, "no key password");
            throw nb::python_error();
        }
        if (PyBytes_Check(source->password.ptr()) &&
            PyBytes_GET_SIZE(source->password.ptr()) > kLongestKeyPassword) {
            source->too_long = true;
            PyErr_SetString(PyExc_LookupError, "key password too long");
            throw nb::python_error();
        }
        return source->password;
    });
}

// The SSLError's reason (such as "KEY_VALUES_MISMATCH"), or None.
nb::object ssl_reason(const nb::python_error& e) {
    return nb::getattr(e.value(), "reason", nb::none());
}

// context.name = value. The TLS module's setters are Python code, which may let go of the
// interpreter lock like any.
void set_context_option(nb::handle context, const char* name, nb::handle value) {
    set_attr_foreign(context, name, value, ExitWait::short_while);
}

bool holds_certificates(nb::handle path) {
    nb::object ssl = module_attr("ssl");
    nb::object probe = call_foreign(ssl.attr("SSLContext"), {ssl.attr("PROTOCOL_TLS_CLIENT")},
                                    ExitWait::short_while);
    try {
        nb::dict kwargs;
        kwargs["cafile"] = path;
        call_foreign(probe.attr("load_verify_locations"), nb::tuple(), kwargs,
                     ExitWait::short_while);
        return true;
    } catch (nb::python_error& e) {
        if (!e.matches(module_attr("ssl").attr("SSLError"))) throw;
        return false;
    }
}

void load_client_certificate(nb::handle context, const TlsSettings& tls, nb::object password) {
    auto source = std::make_shared<PasswordSource>();
    source->password = std::move(password);
    nb::dict chain;
    chain["certfile"] = tls.cert_file;
    chain["keyfile"] = tls.key_file;
    chain["password"] = password_callable(source);
    std::optional<nb::python_error> failed;
    try {
        call_foreign(context.attr("load_cert_chain"), nb::tuple(), chain, ExitWait::short_while);
        return;
    } catch (nb::python_error& caught) {
        failed.emplace(std::move(caught));
    }
    const nb::python_error& e = *failed;
    const TlsSettingNames& names = tls.names;
    // The password callable's own refusal: the key is encrypted and no password is given.
    if (source->asked && source->password.is_none())
        refuse(format_text("{} {!r} is encrypted and no {} is given", names.key_file.c_str(),
                           tls.key_file, names.key_file_password.c_str()));
    // A longer one the TLS layer refuses with words that do not say which setting it is.
    if (source->too_long)
        refuse(checked(PyUnicode_FromFormat(
            "%s is %zd bytes long (UTF-8), more than the %zd bytes the TLS layer takes for "
            "the encrypted %s",
            names.key_file_password.c_str(), PyBytes_GET_SIZE(source->password.ptr()),
            kLongestKeyPassword, names.key_file.c_str())));
    if (!e.matches(module_attr("ssl").attr("SSLError"))) throw e;
    nb::object reason = ssl_reason(e);
    if (!reason.is_none() && nb::str(reason).equal(nb::str("KEY_VALUES_MISMATCH")))
        refuse(format_text("{} {!r} is not the key of {} {!r}", names.key_file.c_str(),
                           tls.key_file, names.cert_file.c_str(), tls.cert_file));
    // The certificate is read first: a password asked for means it was read, and that
    // the key did not open with the password given.
    if (source->asked)
        refuse(format_text("{} does not open {} {!r}", names.key_file_password.c_str(),
                           names.key_file.c_str(), tls.key_file));
    if (!holds_certificates(tls.cert_file))
        refuse(format_text("{} {!r} holds no PEM certificate", names.cert_file.c_str(),
                           tls.cert_file));
    refuse(format_text("{} {!r} holds no PEM private key", names.key_file.c_str(), tls.key_file));
}

// The files the settings name (CA, certificate, key, in that order), each encoded as a
// path and found readable as a regular file, or the error that refuses the first that is
// not.
std::vector<TlsFile> usable_files(const TlsSettings& tls) {
    const TlsSettingNames& names = tls.names;
    std::vector<TlsFile> files;
    if (truth_of(tls.ca_file)) files.push_back({names.ca_file.c_str(), tls.ca_file});
    if (truth_of(tls.cert_file)) files.push_back({names.cert_file.c_str(), tls.cert_file});
    if (truth_of(tls.key_file)) files.push_back({names.key_file.c_str(), tls.key_file});
    for (TlsFile& file : files) encode_path(file);
    for (const TlsFile& file : files) require_usable(file);
    return files;
}

nb::object build_context(const TlsSettings& tls) {
    nb::object ssl = module_attr("ssl");
    const TlsSettingNames& names = tls.names;
    // Without a CA file the system's trusted certificates are the trust: a chain check
    // without the host-name check would then pass any certificate that a public CA issued,
    // for any host.
    if (tls.verify_mode == kVerifyChain && !truth_of(tls.ca_file))
        refuse(format_text(
            "{} 1 checks the server's certificate against a CA file and not its host name, and "
            "no CA file is named: give {}, or VERIFY_MODE=2 to check the certificate and the "
            "host name against the system's trusted certificates",
            names.verify_mode.c_str(), names.ca_file.c_str()));
    const bool client_certificate = truth_of(tls.cert_file) && truth_of(tls.key_file);

    // What the TLS layer cannot take at all, before any file is looked at. The TLS layer
    // takes a text password as UTF-8; encoded here, a password that UTF-8 cannot carry fails
    // with an error that does not hold it.
    nb::object password = nb::none();
    if (client_certificate && !tls.key_file_password.is_none()) {
        try {
            password = PyUnicode_Check(tls.key_file_password.ptr())
                           ? nb::object(password_bytes(tls.key_file_password, "utf-8"))
                           : tls.key_file_password;
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            raise_error_from(e, "ERR_INVALID_TLS_SETTINGS",
                             {{"error", format_text("{} cannot be used ({})",
                                                    names.key_file_password.c_str(), e.value())}});
        }
    }
    // Every file named is looked at, CERT_FILE or KEY_FILE given alone too.
    const std::vector<TlsFile> files = usable_files(tls);
    if (!client_certificate && truth_of(tls.key_file)) check_lone_key_file(files.back(), tls);
    if (!client_certificate && truth_of(tls.cert_file) && !holds_certificates(tls.cert_file))
        refuse(format_text("{} {!r} holds no PEM certificate", names.cert_file.c_str(),
                           tls.cert_file));

    refuse_special_tls_environment_files(!truth_of(tls.ca_file), tls.verify_mode >= kVerifyChain);
    nb::dict kwargs;
    kwargs["cafile"] = tls.ca_file;
    nb::object context;
    try {
        context = call_foreign(ssl.attr("create_default_context"), nb::tuple(), kwargs,
                               ExitWait::short_while);
    } catch (nb::python_error& e) {
        if (!e.matches(ssl.attr("SSLError"))) throw;
        refuse(format_text("{} {!r} holds no PEM certificate", names.ca_file.c_str(), tls.ca_file));
    }
    if (tls.verify_mode < kVerifyChain) {
        // The host-name check must be off before verification can be switched off.
        set_context_option(context, "check_hostname", nb::bool_(false));
        set_context_option(context, "verify_mode", ssl.attr("CERT_NONE"));
    } else if (tls.verify_mode == kVerifyChain) {
        set_context_option(context, "verify_mode", ssl.attr("CERT_REQUIRED"));
        set_context_option(context, "check_hostname", nb::bool_(false));
    } else {
        set_context_option(context, "verify_mode", ssl.attr("CERT_REQUIRED"));
    }
    if (client_certificate) load_client_certificate(context, tls, std::move(password));
    call_foreign(context.attr("set_ciphers"), {nb::str("DEFAULT")}, ExitWait::short_while);
    return context;
}

}  // namespace

void refuse_unusable_tls_files(const TlsSettings& tls) { usable_files(tls); }

nb::object make_tls_context(const TlsSettings& tls) {
    try {
        return build_context(tls);
    } catch (nb::python_error& e) {
        // Anything else the TLS layer cannot take at all (a TypeError or a ValueError that
        // is no OSError) is the caller's bad TLS settings too, never the host's.
        if (e.matches(PyExc_OSError) ||
            !(e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)))
            throw;
        raise_error_from(e, "ERR_INVALID_TLS_SETTINGS", {{"error", format_text("{}", e.value())}});
    }
}

}  // namespace nivradb
