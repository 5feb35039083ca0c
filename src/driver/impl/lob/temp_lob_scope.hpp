// Temporary large objects made for bound values are the caller's to close once the
// exchange that uses them has ended. Values stored into large-object variables make them
// deep inside the value check; a TempLobScope open on the binding thread collects them
// into a list the caller owns.
#pragma once

#include "impl/common.hpp"

namespace nivradb {

// While it lives, every temporary large object made on this thread for a bound value is
// appended to `sink` (a list). Scopes nest; the innermost collects.
class TempLobScope {
public:
    explicit TempLobScope(nb::handle sink);
    ~TempLobScope();
    TempLobScope(const TempLobScope&) = delete;
    TempLobScope& operator=(const TempLobScope&) = delete;

private:
    PyObject* saved_;
};

// Appends `lob` (a CyLob) to the innermost scope's list; without a scope it stays the
// holder's to close.
void collect_temp_lob(nb::handle lob);

}  // namespace nivradb
