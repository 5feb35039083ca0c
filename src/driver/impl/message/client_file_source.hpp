// A client file that the server asked to read: opened only when it is a regular file, its
// size taken from the open handle, and its bytes handed out piece by piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "impl/common.hpp"
#include "impl/wire/regular_file.hpp"

namespace nivradb {

class ClientFileSource {
public:
    // Opens `name` (a str). A name that is missing or cannot be opened raises
    // ERR_CLIENT_FILE_UNREADABLE, chained to the interpreter's OSError for it (or to its
    // ValueError for a name the system cannot take, one holding a NUL). A directory, FIFO,
    // socket or device is refused with ERR_CLIENT_FILE_NOT_REGULAR: it is looked at before it is
    // opened, so a FIFO without a writer never blocks and a device is never read, and the open
    // handle is checked again in case the name was replaced in between.
    explicit ClientFileSource(nb::handle name);

    // The size of the file when it was opened: the number of bytes the transfer announces.
    std::uint64_t size() const noexcept { return size_; }

    // The next `length` bytes. A file that ends before them has shrunk since it was opened:
    // ERR_CLIENT_FILE_CHANGED. Once the pieces taken make up the size, require_end runs.
    nb::bytes next_piece(std::size_t length);

    // Once the whole size was taken (for an empty file, at once): ERR_CLIENT_FILE_CHANGED
    // when the file still has bytes, as it grew since it was opened.
    void require_end();

private:
    // Reads up to `length` bytes into `into`, with the GIL released; fewer only at the end.
    // A read error is ERR_CLIENT_FILE_UNREADABLE.
    std::size_t read_into(char* into, std::size_t length);
    [[noreturn]] void raise_changed(const std::string& found) const;

    nb::object name_;
    FileDescriptor file_;
    std::uint64_t size_ = 0;
    std::uint64_t taken_ = 0;
};

}  // namespace nivradb
