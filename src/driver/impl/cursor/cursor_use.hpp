// One thread at a time inside the operations of a cursor.
#pragma once

#include "impl/cursor/cursor.hpp"
#include "impl/utils.hpp"

namespace nivradb {

// Marks the calling thread as the one inside an operation of `cursor` while the guard
// lives. An operation may wait for the server with the interpreter lock released, or run
// application code (converters, row factories) that lets other threads run; a second thread
// using the cursor then would change its statement, variables and row buffer under the
// first. That thread gets the package's InterfaceError ERR_CURSOR_IN_USE instead. The thread
// inside may call into the cursor again (from a converter, say): such calls nest.
class CursorUse {
public:
    explicit CursorUse(CyCursor& cursor) : cursor_(cursor) {
        const unsigned long me = PyThread_get_thread_ident();
        if (cursor_.user_depth > 0 && cursor_.user_thread != me) raise_error("ERR_CURSOR_IN_USE");
        cursor_.user_thread = me;
        ++cursor_.user_depth;
    }
    ~CursorUse() { --cursor_.user_depth; }
    CursorUse(const CursorUse&) = delete;
    CursorUse& operator=(const CursorUse&) = delete;

private:
    CyCursor& cursor_;
};

}  // namespace nivradb
