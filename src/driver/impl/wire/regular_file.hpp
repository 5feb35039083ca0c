// Local files that the driver reads (a client file the server asks for, the sqlhosts file
// and its companion, the TLS files): opened only when they are regular files, so that a
// FIFO without a writer never blocks and a device or a directory is never read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "impl/common.hpp"

namespace nivradb {

// An open file descriptor, closed with its owner.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const noexcept { return fd_; }
    bool is_open() const noexcept { return fd_ >= 0; }
    int release() noexcept;

    // Reads up to `length` bytes into `into` with the GIL released, fewer only at the end
    // of the file; an interrupted read runs the signal handlers and goes on. A read error
    // raises the interpreter's OSError for `name`.
    std::size_t read_into(char* into, std::size_t length, nb::handle name);

private:
    int fd_ = -1;
};

// What open_regular_file found.
struct RegularFileOpening {
    FileDescriptor file;         // open when the file is a regular file that could be opened
    int error = 0;               // the errno of a failed look or open, else 0
    const char* kind = nullptr;  // "a directory", "a FIFO", ... for a file that is not regular
    std::uint64_t size = 0;      // the size of the open file
};

// Looks at `path` (a file-system path, as bytes) and opens it for reading only when it is a
// regular file; the open handle is looked at again in case the name was replaced in between.
// It is opened without blocking and never made the process's controlling terminal.
RegularFileOpening open_regular_file(const char* path);

// open_regular_file for a path given as text or a path-like object; a path the system
// cannot take (a NUL in it, no text) raises the interpreter's TypeError or ValueError.
RegularFileOpening open_regular_file(nb::handle path);

// Looks at `path` (text or path-like) without opening it: `kind` says what it is when it
// exists and is no regular file ("a FIFO", "a directory", ...), else it stays null (a
// regular file, or nothing there: `error` then holds the errno of the look).
RegularFileOpening look_at_file(nb::handle path);

// Raises the InterfaceError ERR_UNUSABLE_FILE for the file at `path` that the setting `key`
// names: `reason` says why it cannot be used, or the failed `opening` does. A path holding
// "=" may have run into the next piece of the connection string (its ";" missing) and hold
// a secret: it is shown only up to its first "=", and the error says so.
[[noreturn]] void raise_unusable_file(const char* key, nb::handle path, nb::handle reason);
[[noreturn]] void raise_unusable_file(const char* key, nb::handle path,
                                      const RegularFileOpening& opening);

// The interpreter's OSError for `error_number` on the file `name` (FileNotFoundError,
// PermissionError, ... by the number).
[[noreturn]] void raise_os_error(int error_number, nb::handle name);

}  // namespace nivradb
