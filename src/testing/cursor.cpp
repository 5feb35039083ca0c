// Test access to a cursor's internal state and to the requests made by its factory.
#include "impl/connection/connection.hpp"
#include "impl/cursor/cursor.hpp"
#include "impl/message/message.hpp"
#include "impl/protocol/protocol.hpp"
#include "impl/wire/packet.hpp"
#include "testing/bindings.hpp"

namespace nivradb::testing {

void bind_cursor(nb::module_& m) {
    m.def("cursor_state", [](CyCursor& c) {
        nb::dict d;
        d["stmt_type"] = c.stmt_type;
        d["stmt_id"] = c.stmt_id;
        d["cur_id"] = c.cur_id;
        d["is_open"] = c.is_open;
        d["is_released"] = c.is_released;
        d["scroll_position"] = c.scroll_position;
        d["rows_in_buffer"] = c.fetch.rows_in_buffer;
        d["buffer_pos"] = c.fetch.buffer_pos;
        d["fetch_array_size"] = c.fetch.fetch_array_size;
        d["has_more_rows"] = c.fetch.has_more_rows;
        d["last_rowid"] = c.last_rowid;
        d["input_fields"] = c.input_fields;
        d["out_param_indexes"] = c.out_param_indexes;
        d["fetch_var_impls"] = c.fetch.fetch_var_impls;
        return d;
    });
    // Output parameters as the bind side leaves them: a list of objects with a `var_impl`
    // each, and the positions of those that return values.
    m.def(
        "set_output_parameters",
        [](CyCursor& c, nb::handle bind_vars, nb::handle out_param_indexes) {
            c.bind_vars = nb::borrow(bind_vars);
            c.out_param_indexes = nb::borrow(out_param_indexes);
        },
        nb::arg("cursor"), nb::arg("bind_vars").none(), nb::arg("out_param_indexes").none());
    // The statement `text` prepared, begun and bound as execute leaves it just before it
    // runs: the test then sends the statement's requests itself.
    m.def(
        "prepare_for_execute",
        [](CyCursor& c, nb::handle cursor, nb::handle text, nb::handle parameters) {
            c.prepare_for_execute(cursor, text, parameters);
        },
        nb::arg("cursor_impl"), nb::arg("cursor").none(), nb::arg("text").none(),
        nb::arg("parameters").none() = nb::none());
    // A request of `cls` from the cursor's factory, run on its connection.
    m.def(
        "run_cursor_request",
        [](CyCursor& c, nb::handle cls, nb::handle cursor) {
            nb::object message = c.create_message(cls, cursor);
            as_connection(c.conn_impl).protocol().process_message(message);
            return message;
        },
        nb::arg("cursor_impl"), nb::arg("cls"), nb::arg("cursor").none());
    // A request of `cls` from the cursor's factory, not yet run: a test sets its fields
    // and runs it with exchange().
    m.def(
        "cursor_message",
        [](CyCursor& c, nb::handle cls, nb::handle cursor) {
            return c.create_message(cls, cursor);
        },
        nb::arg("cursor_impl"), nb::arg("cls"), nb::arg("cursor").none());
    // The bytes of a request of `cls` from the cursor's factory with `send_data`, built
    // without sending; the statement id the cursor holds is set first.
    m.def(
        "build_cursor_request",
        [](CyCursor& c, nb::handle cls, std::int32_t stmt_id, nb::object send_data) {
            c.stmt_id = stmt_id;
            nb::object message = c.create_message(cls, nb::none());
            as_message(message).send_data = std::move(send_data);
            nb::object buf = nb::type<SendBuffer>()();
            as_message(message).build_packet_data(nb::cast<SendBuffer&>(buf));
            return nb::cast<SendBuffer&>(buf).get_data();
        },
        nb::arg("cursor_impl"), nb::arg("cls"), nb::arg("stmt_id"), nb::arg("send_data").none());
}

}  // namespace nivradb::testing
