// Packs one request, given as a list of SQLI tokens, into a send buffer and traces it.
#pragma once

#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "impl/common.hpp"
// Sqli whole, not declared only: RequestTokens owns tokens through std::unique_ptr<Sqli>,
// whose destructor every file that includes this one may instantiate.
#include "impl/sqli/sqli.hpp"

namespace nivradb {

// Sets each token's write buffer to `buf` and packs it, in list order; then, while the
// trace is on, writes the whole list as one "C->S" record. A failing pack stops at once:
// the tokens packed before it stay in the buffer and nothing is traced. None in place of
// the list raises TypeError "'NoneType' object is not iterable"; an element that is not a
// token raises TypeError "Cannot convert <type> to nivradb.driver.Sqli". `buf` must be a
// Python-owned buffer, since the tokens keep a reference to it.
void write_sqlis_to_buffer(nb::handle sqlis, SendBuffer& buf);

}  // namespace nivradb

namespace nivradb {

// The "C->S" records of a request that is written into the send buffer before it is known
// to be whole (values typed as they are written): each token list is kept as it is written
// and traced by emit(), once the request stands complete, so a request that fails half-way
// leaves no record, as it leaves no byte sent. Whether the trace is on is asked once, when
// the holder is made; while it is off, nothing is kept and callers make no token objects.
class HeldTraceRecords {
public:
    HeldTraceRecords();
    HeldTraceRecords(const HeldTraceRecords&) = delete;
    HeldTraceRecords& operator=(const HeldTraceRecords&) = delete;

    bool on() const noexcept { return on_; }
    // One record: a list of tokens. Ignored while the trace is off.
    void add(nb::object sqlis);
    // A record of the given tokens, each given `buf` as its write buffer, as packing would.
    void add(SendBuffer& buf, std::initializer_list<nb::handle> tokens);
    // Traces the kept records in order; records added later are traced at once.
    void emit();

private:
    bool on_;
    bool holding_ = true;
    std::vector<nb::object> records_;
};

// The tokens of one request, made in C++ and packed as write_sqlis_to_buffer packs a list:
// each gets `buf` as its write buffer and is packed in order; then, while the trace is on,
// the whole list is written as one "C->S" record. Python objects are made for the tokens
// only for that record: most requests run with the trace off.
class RequestTokens {
public:
    RequestTokens();
    ~RequestTokens();
    RequestTokens(const RequestTokens&) = delete;
    RequestTokens& operator=(const RequestTokens&) = delete;

    // Appends a new token; all are made before write() packs the first.
    template <typename T, typename... Args>
    T& add(Args&&... args) {
        auto token = std::make_unique<T>(std::forward<Args>(args)...);
        T& made = *token;
        Entry entry;
        entry.token = &made;
        entry.owned = std::move(token);
        entry.to_python = [](std::unique_ptr<Sqli>& owned) {
            return nb::cast(static_cast<T*>(owned.release()), nb::rv_policy::take_ownership);
        };
        entries_.push_back(std::move(entry));
        return made;
    }
    // Appends a token that is a Python object already (TypeError for anything else).
    void add_object(nb::object token);
    void write(SendBuffer& buf);
    // Packs the tokens as write() does without tracing them; while `listed`, returns the
    // list that their record shows (else an empty list).
    nb::list write_untraced(SendBuffer& buf, bool listed);

private:
    static constexpr std::size_t kUsualCount = 6;  // room for every request list made here

    struct Entry {
        Sqli* token = nullptr;
        std::unique_ptr<Sqli> owned;  // a token made here, until the trace takes it
        nb::object object;            // or a token that is a Python object already
        nb::object (*to_python)(std::unique_ptr<Sqli>&) = nullptr;
    };
    void pack(SendBuffer& buf);
    nb::list to_list();

    std::vector<Entry> entries_;
};

}  // namespace nivradb
