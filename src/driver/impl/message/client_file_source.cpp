/*
 * Hands out a file's bytes in pieces while holding the file to the size seen at opening. The
 * constructor opens it and records size_; next_piece then reads through read_into and adds to
 * taken_, and require_end looks for surplus bytes once the two are equal. System errors surface as
 * unreadable, a differing length as changed.
 */
#include "impl/message/client_file_source.hpp"

#include <utility>

#include "impl/utils.hpp"

namespace nivradb {

namespace {

// A file that cannot be opened or read: ERR_CLIENT_FILE_UNREADABLE naming it, chained to
// the interpreter's OSError (FileNotFoundError, PermissionError, ... by the errno), which
// is the error being handled.
[[noreturn]] void raise_unreadable(const nb::python_error& cause, nb::handle name) {
    nb::object text = nb::str(cause.value());
    raise_error_from(cause, "ERR_CLIENT_FILE_UNREADABLE",
                     {{"file_name", nb::borrow(name)}, {"error", text}});
}

// Raises the errno as a Python exception and catches it at once, so the other overload has a cause
// to chain to.
[[noreturn]] void raise_unreadable(int errno_value, nb::handle name) {
    try {
        raise_os_error(errno_value, name);
    } catch (nb::python_error& cause) {
        raise_unreadable(cause, name);
    }
}

}  // namespace

ClientFileSource::ClientFileSource(nb::handle name) : name_(nb::borrow(name)) {
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(name.ptr(), &encoded)) {
        // A name the system cannot take (a NUL in it) names no file that can be read.
        nb::python_error e;
        if (!e.matches(PyExc_ValueError)) throw e;
        raise_unreadable(e, name);
    }
    // Owns the encoded path, which must outlive the open call below.
    const nb::object path_bytes = nb::steal(encoded);
    RegularFileOpening opening = open_regular_file(PyBytes_AS_STRING(path_bytes.ptr()));
    if (opening.kind)
        raise_error("ERR_CLIENT_FILE_NOT_REGULAR",
                    {{"file_name", nb::borrow(name)}, {"kind", nb::str(opening.kind)}});
    if (!opening.file.is_open()) raise_unreadable(opening.error, name);
    file_ = std::move(opening.file);
    size_ = opening.size;
}

std::size_t ClientFileSource::read_into(char* into, std::size_t length) {
    try {
        return file_.read_into(into, length, name_);
    } catch (nb::python_error& e) {
        // Errors other than OSError pass through unchanged.
        if (!e.matches(PyExc_OSError)) throw;
        raise_unreadable(e, name_);
    }
}

nb::bytes ClientFileSource::next_piece(std::size_t length) {
    // Allocated uninitialised and filled in place; a short read raises, so no partly filled object
    // is returned.
    nb::object piece = checked(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length)));
    const std::size_t got = read_into(PyBytes_AS_STRING(piece.ptr()), length);
    taken_ += got;
    if (got < length) raise_changed("it ended after " + std::to_string(taken_) + " bytes");
    // With a size of 10 and pieces of 4, 4 and 2, only the third triggers the probe.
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
