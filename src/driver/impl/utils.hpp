// Helpers shared by every subsystem: module attributes read at the moment of use and
// the bridge to the package's errors module.
#pragma once

#include <initializer_list>
#include <utility>

#include "impl/common.hpp"
#include "impl/process_watch.hpp"

namespace nivradb {

// The current value of a module attribute of nivradb.driver. A missing name raises
// NameError "name '<name>' is not defined", as a plain global lookup would.
nb::object module_attr(const char* name);

// A str made once and kept for the life of the process: for attribute, method and module
// names that code looks up on every exchange, with no text conversion and a hash computed
// once. Meant as a function-local static: `static const InternedName kSend("send");`.
class InternedName {
public:
    explicit InternedName(const char* text);
    InternedName(const InternedName&) = delete;
    InternedName& operator=(const InternedName&) = delete;
    PyObject* ptr() const noexcept { return obj_; }
    const char* text() const noexcept { return text_; }

private:
    PyObject* obj_;  // never released: a static may outlive the interpreter
    const char* text_;
};

// module_attr by a kept name; the same NameError for a missing one.
nb::object module_attr(const InternedName& name);

using ErrorDetails = std::initializer_list<std::pair<const char*, nb::object>>;

// Raises a driver error: calls errors.raise_error(errors.<code>, **details) of the package's
// errors module (the module attribute `errors` bound by init_driver). Never returns.
[[noreturn]] void raise_error(const char* code, ErrorDetails details = {});

// Text that a server, a file or a setting gave (str or bytes) as a message shows it: cut
// and escaped by errors.shown_text; with `quoted`, quoted whatever it holds (a name).
nb::object shown_text(nb::handle text, bool quoted = false);

// Same through errors._raise_err (used by the database type lookup by name).
[[noreturn]] void raise_err(const char* code, ErrorDetails details = {});

// True for a connection-string value (text) that holds "=": it has swallowed the next piece
// (its ";" is missing), and what it swallowed may be a secret such as the key-file
// password, so an error about it names the key and leaves the value out.
bool runs_into_next_piece(nb::handle value);

// True for an error that says the session is over or cannot go on: an error of the socket
// (OSError: a reset, a time-out), or the package's OperationalError or InterfaceError (a
// closed connection, a malformed reply, not connected). A close from a destructor drops
// these without a word; a server's answer to the close (another error class) is reported.
bool is_lost_session_error(const nb::python_error& error) noexcept;

// raise_error with `cause` chained as the new error's __cause__: the failure that a driver
// error stands for stays visible behind it.
[[noreturn]] void raise_error_from(const nb::python_error& cause, const char* code,
                                   ErrorDetails details = {});

// DataError ERR_UNDECODABLE_TEXT for bytes of the server that arrived whole but are not text
// in `encoding`: `what` (text) names them ("column 'name'"); `cause` is the codec's error.
[[noreturn]] void raise_undecodable_text(const nb::python_error& cause, nb::handle what,
                                         std::string_view encoding);

// Raises the error set by a failed encoding of a caller's str in `encoding`: a character the
// encoding cannot carry (a lone surrogate, say) becomes the DataError ERR_UNENCODABLE_TEXT
// chained to the codec's error; any other error passes as it is.
[[noreturn]] void raise_unencodable_text(std::string_view encoding);

// Converts a value to an unsigned 32-bit field: an int as it is, any other value through its
// integer conversion (a float is cut toward zero). Raises OverflowError "can't convert
// negative value to uint32_t" / "value too large to convert to uint32_t", or TypeError
// "an integer is required" for a value without integer conversion.
std::uint32_t to_uint32(nb::handle value);
// The same conversion to an unsigned 64-bit integer ("can't convert negative value to
// uint64_t"; OverflowError above the range).
std::uint64_t to_uint64(nb::handle value);
// The integer of `value` by the host's integer conversion: an int as it is, another object
// through its conversion (a float cut toward zero); TypeError "an integer is required" for
// an object without one.
nb::object integer_conversion(nb::handle value);

// The items of a sequence as they are now, each held by the returned tuple (a tuple is
// returned as it is). Code that calls Python code for each item of a list walks this
// snapshot, never the list: the callee may change or clear the list, which would free the
// item in use and the list's item array under the walk.
nb::tuple snapshot(nb::handle sequence);

// ProgrammingError ERR_EXPECTING_VAR for a type handler that returned `result`, which is
// neither None nor a package Var: the message names the handler (`kind`, "input" or
// "output", and its name) and the type of what it returned.
[[noreturn]] void raise_expecting_var(const char* kind, nb::handle handler, nb::handle result);

// Raises TypeError "Expected <expected>, got <type name of value>".
[[noreturn]] void raise_expected_type(nb::handle value, const char* expected);

// The C++ object of a bound class behind a handle; TypeError "Expected <expected>, got ..."
// for anything else (None included).
template <typename T>
T& cast_or_type_error(nb::handle obj, const char* expected) {
    T* p = nullptr;
    if (!nb::try_cast<T*>(obj, p) || !p) raise_expected_type(obj, expected);
    return *p;
}

// The __name__ of the value's type, as messages name it.
nb::object type_name_of(nb::handle value);

// True for an int (a bool too) or any other numbers.Integral.
bool is_integral(nb::handle value);
// The int that an integral value stands for: an int as it is, any other value through its
// type's __index__ (a call into Python code, its own exceptions passing as raised), as
// operator.index gives it. A value whose type has no __index__ raises TypeError.
nb::object index_of(nb::handle value);
// True for a number a numeric column takes: an integral one, a float or a Decimal.
bool is_number(nb::handle value);

// "Expected %s, got %.200s" type check used for class references.
void check_type_or_none(nb::handle value, const char* expected);

// str.format(text, *args) as a str: the words of an error built from Python values.
template <typename... Args>
nb::str format_text(const char* text, Args&&... args) {
    return nb::str(call_foreign_method(nb::str(text), "format",
                                       {nb::cast(std::forward<Args>(args))...}, ExitWait::none));
}

}  // namespace nivradb
