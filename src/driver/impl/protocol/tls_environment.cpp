#include "impl/protocol/tls_environment.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "impl/module/attributes.hpp"
#include "impl/utils.hpp"
#include "impl/wire/regular_file.hpp"

namespace nivradb {

namespace {

// How ERR_UNUSABLE_FILE names each variable (errors.py words it "that <key> names").
constexpr const char* kCertFileKey = "the environment variable SSL_CERT_FILE";
constexpr const char* kCertDirKey = "the environment variable SSL_CERT_DIR";
constexpr const char* kKeyLogKey = "the environment variable SSLKEYLOGFILE";

nb::object path_text(std::string_view path) {
    return checked(
        PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
}

// Refuses the file the variable `key` names when it exists and is no regular file.
void refuse_special_file(const char* key, const char* path) {
    if (!path || !*path) return;
    const nb::object name = path_text(path);
    const RegularFileOpening looked = look_at_file(name);
    if (looked.kind) raise_unusable_file(key, name, looked);
}

// Refuses the file of trusted certificates that SSL_CERT_FILE names when it cannot be
// read: the TLS layer would pass over it without a word and trust nothing, and the check
// fail later as the server's fault.
void refuse_unreadable_cert_file(const char* path) {
    if (!path || !*path) return;
    const nb::object name = path_text(path);
    const RegularFileOpening opening = open_regular_file(name);
    if (!opening.file.is_open()) raise_unusable_file(kCertFileKey, name, opening);
}

// Refuses the file that SSLKEYLOGFILE names when the TLS layer cannot open it to append to
// it (creating it when it is missing): its directory is missing, or it may not be written.
void refuse_unwritable_key_log(const char* path) {
    if (!path || !*path) return;
    refuse_special_file(kKeyLogKey, path);
    const nb::object name = path_text(path);
    const auto unusable = [&name](const char* reason) {
        raise_unusable_file(kKeyLogKey, name, nb::str(reason));
    };
    if (::access(path, W_OK) == 0) return;
    if (errno == EACCES || errno == EPERM || errno == EROFS)
        unusable("it may not be written (permission denied)");
    if (errno != ENOENT) unusable(std::strerror(errno));
    // A missing file is created in its directory, which must be there and writable.
    const std::string_view whole(path);
    const std::size_t slash = whole.rfind('/');
    const std::string directory = slash == std::string_view::npos ? std::string(".")
                                  : slash == 0 ? std::string("/")
                                               : std::string(whole.substr(0, slash));
    struct stat seen{};
    if (::stat(directory.c_str(), &seen) != 0 || !S_ISDIR(seen.st_mode))
        unusable("its directory does not exist");
    if (::access(directory.c_str(), W_OK | X_OK) != 0)
        unusable("it cannot be created in its directory (permission denied)");
}

// Why the directory `dir` of trusted certificates cannot be read, as an error says it.
const char* unreadable_directory_reason(int error) {
    switch (error) {
        case ENOENT:
            return "it does not exist";
        case EACCES:
        case EPERM:
            return "it may not be read (permission denied)";
        case ENOTDIR:
            return "it is no directory";
        default:
            return std::strerror(error);
    }
}

// True for a name as the TLS layer looks certificates up in a directory: eight hex digits,
// a ".", an optional "r" and a number ("9d66eef0.0", "9d66eef0.r1").
bool is_hashed_name(std::string_view name) {
    if (name.size() < 10 || name[8] != '.') return false;
    for (std::size_t i = 0; i < 8; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    std::string_view number = name.substr(9);
    if (number.front() == 'r') number.remove_prefix(1);
    if (number.empty()) return false;
    for (const char c : number)
        if (c < '0' || c > '9') return false;
    return true;
}

struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

// Refuses the directory `dir` when it cannot be read (the TLS layer would find no
// certificate there, without a word), and a hashed file of it that exists and is no
// regular file.
void refuse_special_hashed_files(const std::string& dir) {
    const std::unique_ptr<DIR, DirCloser> listing(::opendir(dir.c_str()));
    if (!listing)
        raise_unusable_file(kCertDirKey, path_text(dir),
                            nb::str(unreadable_directory_reason(errno)));
    while (const dirent* entry = ::readdir(listing.get())) {
        if (!is_hashed_name(entry->d_name)) continue;
        const std::string path = dir + "/" + entry->d_name;
        struct stat seen{};
        if (::stat(path.c_str(), &seen) != 0 || S_ISREG(seen.st_mode)) continue;
        refuse_special_file(kCertDirKey, path.c_str());
    }
}

bool ignores_environment() {
    return truth_of(module_attr("sys").attr("flags").attr("ignore_environment"));
}

}  // namespace

void refuse_special_tls_environment_files(bool uses_default_trust, bool checks_certificate) {
    if (uses_default_trust) {
        refuse_unreadable_cert_file(std::getenv("SSL_CERT_FILE"));
        if (checks_certificate) {
            if (const char* dirs = std::getenv("SSL_CERT_DIR"); dirs && *dirs) {
                const std::string_view all(dirs);
                for (std::size_t start = 0; start <= all.size();) {
                    std::size_t stop = all.find(':', start);
                    if (stop == std::string_view::npos) stop = all.size();
                    if (stop > start)
                        refuse_special_hashed_files(std::string(all.substr(start, stop - start)));
                    start = stop + 1;
                }
            }
        }
    }
    if (!ignores_environment()) refuse_unwritable_key_log(std::getenv("SSLKEYLOGFILE"));
}

}  // namespace nivradb
