// The protocol trace: the class SqliTrace (a plain Python class built at import), its one
// instance `sqli_trace`, and the hex dump of packet bytes.
//
// Callers test the gates themselves and then call the trace object's operations through
// the module attribute, so that a replaced `sqli_trace` or a changed `disabled` is seen.
#pragma once

#include <string>

#include "impl/common.hpp"

namespace nivradb {

// A dump shows at most this many bytes of a packet; the rest is only counted.
constexpr std::size_t kTraceDumpLimit = 320;

// The module attribute `sqli_trace`, looked up now.
nb::object sqli_trace();

// True while token lists may be traced: `sqli_trace.disabled` is false and the calling
// thread is not closing a connection from a destructor. Inside a TraceSwitchScope on the
// calling thread, the answer the scope read when it began.
bool trace_enabled();

// Reads the trace switch once for one exchange: until the scope ends, trace_enabled() on
// the calling thread answers from that reading instead of asking the trace object again
// (the request, both packets and the reply each ask). A setting changed meanwhile takes
// effect with the next exchange. Scopes nest: an exchange run inside another one (a
// handler's request, a destructor's close) reads the switch afresh for itself.
class TraceSwitchScope {
public:
    TraceSwitchScope();
    ~TraceSwitchScope();
    TraceSwitchScope(const TraceSwitchScope&) = delete;
    TraceSwitchScope& operator=(const TraceSwitchScope&) = delete;

private:
    const bool* outer_;
    bool enabled_;
};

// Silences the trace on the calling thread while a destructor closes a connection: a
// destructor may run at any point, even while the trace file is being written. Other
// threads, and this one afterwards, trace as before.
class DestructorCloseScope {
public:
    DestructorCloseScope();
    ~DestructorCloseScope();
    DestructorCloseScope(const DestructorCloseScope&) = delete;
    DestructorCloseScope& operator=(const DestructorCloseScope&) = delete;

private:
    unsigned long thread_;
    const bool* outer_switch_;
};

// True while "PACKETDEBUG" is a key of os.environ (any value, also an empty one).
bool packet_debug_requested();

// Hex dump text: a rule of 56 "=", one line per 16 bytes ("{:06x}: " and the bytes as
// two-digit hex separated by spaces, left-aligned to 48 characters), the rule again.
std::string hex_dump_text(ByteView data);
// The same for a bytes object; None raises TypeError "'NoneType' object is not
// subscriptable", another type "Expected bytes, got <type>".
std::string hex_dump_text(nb::handle data);

// The dump as a Python str.
nb::str convert_to_hex_dump(ByteView data);
nb::str convert_to_hex_dump(nb::handle data);

// sqli_trace.<method>(arg): one record of the trace. The trace is application logging: an
// error of its handlers, its filters or a token's text form is reported as unraisable, as
// the logging module reports a handler's own, and fails neither the request nor the
// session. An exception that is no Exception (KeyboardInterrupt) passes.
void trace_record(const char* method, nb::handle arg);
// sqli_trace.send(sqlis) and sqli_trace.recv(sqlis): one "C->S" or "S->C" record.
void trace_send(nb::handle sqlis);
void trace_recv(nb::handle sqlis);

}  // namespace nivradb
