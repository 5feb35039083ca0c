// CursorUse: a cursor's turn for one of its operations.
#pragma once

#include <optional>

#include "impl/common.hpp"
#include "impl/cursor/cursor.hpp"
#include "impl/protocol/turns.hpp"
#include "impl/utils.hpp"

namespace nivradb {

// Marks the calling thread as the one inside an operation of a cursor, and inside an
// operation of its connection (ConnectionUse), while the guard lives.
//
// An operation may wait for the server with the interpreter lock released, or run
// application code (converters, type handlers, row factories, a value's own methods) that
// lets other threads run or calls back into the driver. Either would change the cursor's
// statement, variables and row buffer under the operation. So a second operation of the
// cursor gets the package's InterfaceError ERR_CURSOR_IN_USE, from another thread as from
// the code the operation called; an operation of another cursor of the same connection
// started from that code gets ERR_CONNECTION_IN_USE. Either is refused before anything is
// touched.
//
// In a forked child every operation gets ERR_OPENED_IN_OTHER_PROCESS first: the cursor's
// session, its request lock and any operation under way at the fork are the parent's.
//
// Like ConnectionUse, it is taken at the entry of each operation that the Python layer
// calls (the function bound for it, or the row iterator's next), never inside the
// operations themselves: an operation's parts call one another freely.
class CursorUse {
public:
    explicit CursorUse(CyCursor& cursor) : in_use_(cursor.in_use) {
        cursor.check_own_process();
        if (in_use_) raise_error("ERR_CURSOR_IN_USE");
        connection_.emplace(cursor.conn_impl);
        in_use_ = true;
    }
    ~CursorUse() { in_use_ = false; }
    CursorUse(const CursorUse&) = delete;
    CursorUse& operator=(const CursorUse&) = delete;

private:
    bool& in_use_;
    std::optional<ConnectionUse> connection_;
};

}  // namespace nivradb
