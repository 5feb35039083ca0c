#include "impl/message/client_file_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "impl/utils.hpp"
#include "impl/wire/process_watch.hpp"

namespace nivradb {

namespace {

// A file that cannot be opened or read: ERR_CLIENT_FILE_UNREADABLE naming it, chained to
// the interpreter's OSError for `errno_value` (FileNotFoundError, PermissionError, ... by
// the value).
[[noreturn]] void raise_os_error(int errno_value, nb::handle name) {
    errno = errno_value;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    nb::python_error cause;
    nb::object text = nb::str(cause.value());
    raise_error_from(cause, "ERR_CLIENT_FILE_UNREADABLE",
                     {{"file_name", nb::borrow(name)}, {"error", text}});
}

const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "not a plain file";
}

void require_regular(mode_t mode, nb::handle name) {
    if (!S_ISREG(mode))
        raise_error("ERR_CLIENT_FILE_NOT_REGULAR",
                    {{"file_name", nb::borrow(name)}, {"kind", nb::str(kind_of(mode))}});
}

}  // namespace

ClientFileSource::ClientFileSource(nb::handle name) : name_(nb::borrow(name)) {
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(name.ptr(), &encoded)) throw nb::python_error();
    const nb::object path_bytes = nb::steal(encoded);
    const char* path = PyBytes_AS_STRING(path_bytes.ptr());

    struct stat seen{};
    if (::stat(path, &seen) != 0) raise_os_error(errno, name);
    require_regular(seen.st_mode, name);
    // Non-blocking, so that a FIFO put in the file's place since cannot hold the open; it
    // changes nothing for the regular file read here.
    do {
        file_.fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (file_.fd < 0 && errno == EINTR);
    if (file_.fd < 0) raise_os_error(errno, name);
    struct stat opened{};
    if (::fstat(file_.fd, &opened) != 0) raise_os_error(errno, name);
    require_regular(opened.st_mode, name);
    size_ = static_cast<std::uint64_t>(opened.st_size);
}

ClientFileSource::Descriptor::~Descriptor() {
    if (fd >= 0) ::close(fd);
}

std::size_t ClientFileSource::read_into(char* into, std::size_t length) {
    std::size_t got = 0;
    while (got < length) {
        ssize_t n = 0;
        int error = 0;
        {
            const GilRelease unlocked;
            n = ::read(file_.fd, into + got, length - got);
            error = errno;
        }
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (error == EINTR) {
            if (PyErr_CheckSignals() < 0) throw nb::python_error();
        } else {
            raise_os_error(error, name_);
        }
    }
    return got;
}

nb::bytes ClientFileSource::next_piece(std::size_t length) {
    nb::object piece = checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length)));
    const std::size_t got = read_into(PyBytes_AS_STRING(piece.ptr()), length);
    taken_ += got;
    if (got < length) raise_changed("it ended after " + std::to_string(taken_) + " bytes");
    if (taken_ == size_) require_end();
    return nb::borrow<nb::bytes>(piece);
}

void ClientFileSource::require_end() {
    char probe = 0;
    if (read_into(&probe, 1) != 0) raise_changed("it has more");
}

void ClientFileSource::raise_changed(const std::string& found) const {
    raise_error(
        "ERR_CLIENT_FILE_CHANGED",
        {{"file_name", name_}, {"size", nb::int_(size_)}, {"found", nb::str(found.c_str())}});
}

}  // namespace nivradb
