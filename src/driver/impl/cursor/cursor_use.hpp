// One operation at a time inside a cursor and its connection.
#pragma once

#include <optional>

#include "impl/connection/connection_use.hpp"
#include "impl/cursor/cursor.hpp"
#include "impl/utils.hpp"

namespace nivradb {

// Marks the calling thread as the one inside an operation of `cursor`, and inside an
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
class CursorUse {
public:
    explicit CursorUse(CyCursor& cursor) : cursor_(cursor) {
        cursor_.check_own_process();
        if (cursor_.user_depth > 0) raise_error("ERR_CURSOR_IN_USE");
        connection_.emplace(cursor_.conn_impl);
        cursor_.user_depth = 1;
    }
    ~CursorUse() { cursor_.user_depth = 0; }
    CursorUse(const CursorUse&) = delete;
    CursorUse& operator=(const CursorUse&) = delete;

private:
    CyCursor& cursor_;
    std::optional<ConnectionUse> connection_;
};

}  // namespace nivradb
