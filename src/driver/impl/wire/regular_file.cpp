/*
 * Opens and reads files named by the user while refusing anything but regular files, and turns
 * failures into Python errors. A path is checked before it is opened and the open descriptor is
 * checked again, since the name may point elsewhere by then. The outcome travels as a value
 * holding an open file, an errno or a description of the wrong kind, and the raising functions
 * later put the last two into words. Descriptors belong to a move-only style owner that closes
 * them on every early return.
 */
#include "impl/wire/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "impl/process_watch.hpp"
#include "impl/utils.hpp"

namespace nivradb {

namespace {

const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "not a plain file";
}

}  // namespace

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed first, as overwriting it would leak it; the
        // self-assignment test keeps that close from hitting the very file being moved.
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

int FileDescriptor::release() noexcept {
    // Leaves -1 behind, which the destructor skips, so the caller alone must close the returned
    // descriptor.
    return std::exchange(fd_, -1);
}

// Repeats short reads until `length` bytes have arrived or the file ends, so a result below
// `length` means end of file. The caller must hold the interpreter lock, which is let go around
// each read.
std::size_t FileDescriptor::read_into(char* into, std::size_t length, nb::handle name) {
    std::size_t got = 0;
    while (got < length) {
        ssize_t n = 0;
        int error = 0;
        {
            const GilRelease unlocked;
            n = ::read(fd_, into + got, length - got);
            // Saved before `unlocked` goes out of scope, because taking the interpreter lock back
            // may overwrite errno.
            error = errno;
        }
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (error == EINTR) {
            // Python signal handlers run here, with the lock held. If one raises, as for Ctrl-C,
            // the read is given up; otherwise it is tried again from the same offset.
            if (PyErr_CheckSignals() < 0) throw nb::python_error();
        } else {
            raise_os_error(error, name);
        }
    }
    return got;
}

RegularFileOpening open_regular_file(const char* path) {
    RegularFileOpening found;
    struct stat seen{};
    // Checked before opening, because merely opening a device or a FIFO can have effects of its
    // own.
    if (::stat(path, &seen) != 0) {
        found.error = errno;
        return found;
    }
    if (!S_ISREG(seen.st_mode)) {
        found.kind = kind_of(seen.st_mode);
        return found;
    }
    // Non-blocking, so that a FIFO put in the file's place since cannot hold the open; it
    // changes nothing for the regular file read here.
    int fd = -1;
    do {
        fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        found.error = errno;
        return found;
    }
    FileDescriptor file(fd);
    struct stat opened{};
    // Asks about the descriptor, not the path, so the answer holds for the file that will be read
    // even if the path was replaced after the first check.
    if (::fstat(file.get(), &opened) != 0) {
        found.error = errno;
        return found;
    }
    if (!S_ISREG(opened.st_mode)) {
        found.kind = kind_of(opened.st_mode);
        return found;
    }
    // The size at the moment of opening; the file may still grow or shrink before it is read.
    found.size = static_cast<std::uint64_t>(opened.st_size);
    found.file = std::move(file);
    return found;
}

// Only looks, without opening: a result with neither error nor kind means a regular file is there,
// not that it may be read.
RegularFileOpening look_at_file(nb::handle path) {
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &encoded)) throw nb::python_error();
    const nb::object path_bytes = nb::steal(encoded);
    RegularFileOpening found;
    struct stat seen{};
    if (::stat(PyBytes_AS_STRING(path_bytes.ptr()), &seen) != 0) {
        found.error = errno;
    } else if (!S_ISREG(seen.st_mode)) {
        found.kind = kind_of(seen.st_mode);
    }
    return found;
}

RegularFileOpening open_regular_file(nb::handle path) {
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &encoded)) throw nb::python_error();
    // Owns the encoded path, whose characters are used below and must outlive that use.
    const nb::object path_bytes = nb::steal(encoded);
    return open_regular_file(PyBytes_AS_STRING(path_bytes.ptr()));
}

void raise_unusable_file(const char* key, nb::handle path, nb::handle reason) {
    nb::object shown = nb::borrow(path);
    nb::object why = nb::borrow(reason);
    if (runs_into_next_piece(path)) {
        // The name may have run into the next piece of the connection string (its ";"
        // missing) and swallowed a secret after that piece's "=": it is shown up to there.
        const Py_ssize_t equals = PyUnicode_FindChar(path.ptr(), U'=', 0, PY_SSIZE_T_MAX, 1);
        if (equals < 0) throw nb::python_error();
        // The '=' itself is kept: "ca.pem mode=abc" has it at index 11, so 12 characters are taken
        // and "ca.pem mode=..." is shown.
        shown = checked(PyUnicode_Substring(path.ptr(), 0, equals + 1)) + nb::str("...");
        why = nb::str(why) + nb::str("; the name is shown up to its first '=' (is a ';' missing?)");
    }
    raise_error(
        "ERR_UNUSABLE_FILE",
        {{"key", nb::str(key)}, {"file_name", std::move(shown)}, {"error", std::move(why)}});
}

void raise_unusable_file(const char* key, nb::handle path, const RegularFileOpening& opening) {
    nb::object reason;
    // The kind is tested first, since a file of the wrong kind is refused without any system call
    // having failed.
    if (opening.kind) {
        reason =
            checked(PyUnicode_FromFormat("it is %s; only regular files are read", opening.kind));
    } else if (opening.error == ENOENT || opening.error == ENOTDIR) {
        reason = nb::str("it does not exist");
    } else if (opening.error == EACCES || opening.error == EPERM) {
        reason = nb::str("it may not be read (permission denied)");
    } else {
        reason = nb::str(std::strerror(opening.error));
    }
    raise_unusable_file(key, path, reason);
}

void raise_os_error(int error_number, nb::handle name) {
    // The Python call below reads errno and picks the exception class from it, for example
    // FileNotFoundError for ENOENT.
    errno = error_number;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw nb::python_error();
}

}  // namespace nivradb
