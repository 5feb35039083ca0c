// The bind value check: decides whether a Python value may be stored in a variable of a
// database type and gives the form in which the variable keeps it.
//
// Every conversion keeps the value or refuses it: numbers are normalised for the integer
// and float types (a float or Decimal bound to an integer type is truncated toward zero),
// byte strings and text are decoded or encoded with the connection's locale, and a value
// that a type could only hold by losing part of it (a time of day in a DATE, a time zone
// in a TIMESTAMP, a number other than 0 or 1 in a BOOLEAN) is refused like a value of the
// wrong kind.
#pragma once

#include <string>

#include "impl/common.hpp"

namespace nivradb {

// The large-object side of the check: text, a byte string or a binary-read file bound to a
// large-object variable travels as a temporary large object. The large-object handles sit
// a layer above the connection and reach it only through this interface: the module root
// hands their binder to the connection class, whose connections pass it to their check.
class TempLobBinder {
public:
    TempLobBinder() = default;
    virtual ~TempLobBinder() = default;
    TempLobBinder(const TempLobBinder&) = delete;
    TempLobBinder& operator=(const TempLobBinder&) = delete;

    // Makes a temporary large object of `dbtype` on `connection` (a CyConnection) holding
    // `value` and returns the package's LOB (AsyncLOB on an asynchronous connection)
    // wrapping it. The object goes to the TempLobScope open on this thread, whose owner
    // closes it after the exchange that uses it.
    virtual nb::object bind_value(nb::handle connection, nb::handle dbtype,
                                  nb::handle value) const = 0;
};

// What the check reads of the connection that owns the variable.
struct ValueCheckContext {
    std::string client_locale = "utf-8";       // codec of text and byte strings
    nb::handle connection;                     // the CyConnection: makes temporary large objects
    const TempLobBinder* temp_lobs = nullptr;  // the connection's binder of large objects
};

// Checks `value` for a variable of `dbtype` (a DbType) and returns the object to store.
// A refused value raises ERR_UNSUPPORTED_PYTHON_TYPE_FOR_DB_TYPE (ERR_UNSUPPORTED_TYPE_SET
// for a type that takes no values, ERR_LOB_OF_WRONG_TYPE for a large object of another
// type); with `was_set` given, a refusal instead clears *was_set and returns the value
// unchanged. *was_set is never set true here: the caller sets it before the call.
// None is returned unchanged for every type.
nb::object check_value(const ValueCheckContext& conn, nb::handle dbtype, nb::handle value,
                       bool* was_set = nullptr);

}  // namespace nivradb
