// One binding function per family of internals exposed to the tests.
#pragma once

#include "impl/common.hpp"

namespace nivradb {
class ValueCheck;
}

namespace nivradb::testing {

// Makes the module nivradb._testing from the binding functions below and registers it
// under that name. The driver's import calls it last in a build with NIVRADB_TESTING.
void add_testing_module();

// The value check that the variables the tests make get for their owner: a ValueCheckStub
// (vars.cpp) or a connection's; nullptr for any other object.
ValueCheck* value_check_for_tests(nb::handle owner);

void bind_packet(nb::module_& m);           // buffers, transport, trace helpers
void bind_tokens(nb::module_& m);           // SQLI tokens and descriptors
void bind_codecs(nb::module_& m);           // value codecs, row decoding, converters
void bind_codecs_temporal(nb::module_& m);  // decimal, date-time, interval, rows, converters
void bind_reply_tokens(nb::module_& m);     // describe, reply, routine and large-object tokens
void bind_binding(nb::module_& m);          // bind value check and bind value typing
void bind_login(nb::module_& m);            // login packet and login answer
void bind_vars(nb::module_& m);             // column metadata, variables, the fetch side
void bind_cursor(nb::module_& m);           // cursor state and its factory's requests

void bind_messages(nb::module_& m);  // requests, exchange loop, connection state

// Internal module-level references and tables of the module set-up.
void bind_module_state(nb::module_& m);

// The connection string, sqlhosts and TLS companion file readers.
void bind_connection_readers(nb::module_& m);

// The large-object byte images.
void bind_lob_structs(nb::module_& m);

// The large-object handle's fields and the hooks for temporary large objects.
void bind_lobs(nb::module_& m);

}  // namespace nivradb::testing
