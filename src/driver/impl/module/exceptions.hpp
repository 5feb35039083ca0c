// SQLException: one error reported by the server, and its text "ERROR: <code>: <message>"
// built from the server message catalogue ERR_MSG_FORMAT.
#pragma once

#include "impl/common.hpp"

namespace nivradb {

// The text of a server error, as SQLException.__str__ gives it:
// server_error_line(err_code, server_error_message(err_code, msg)).
nb::str server_error_text(nb::handle err_code, nb::handle msg);

// The message of a server error: the catalogue's template for `err_code` filled with the
// server's `msg`. Never raises: a code missing from the catalogue, a template that does
// not take the message, or a catalogue that an application replaced by something
// unusable all still give a text.
nb::str server_error_message(nb::handle err_code, nb::handle msg);

// "ERROR: <err_code>: <message>".
nb::str server_error_line(nb::handle err_code, nb::handle message);

}  // namespace nivradb
