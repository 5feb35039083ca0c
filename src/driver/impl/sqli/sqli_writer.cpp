/*
 * Turns a request's tokens into bytes in a send buffer and hands the same tokens to the trace.
 * Tokens come either as a Python list or as C++ objects collected in RequestTokens, which become
 * Python objects only when a record needs them. HeldTraceRecords serves requests written piece by
 * piece, holding their records back until emit().
 */
#include "impl/sqli/sqli_writer.hpp"

#include "impl/sqli/sqli.hpp"
#include "impl/utils.hpp"
#include "impl/wire/packet.hpp"
#include "impl/wire/sqli_trace.hpp"

namespace nivradb {

void write_sqlis_to_buffer(nb::handle sqlis, SendBuffer& buf) {
    if (sqlis.is_none()) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
        throw nb::python_error();
    }
    // A snapshot of the elements, so that a pack running Python code cannot change what
    // is being walked.
    const nb::tuple tokens = snapshot(sqlis);
    const Py_ssize_t count = PyTuple_GET_SIZE(tokens.ptr());
    for (Py_ssize_t i = 0; i < count; ++i) {
        Sqli& token = as_token(PyTuple_GET_ITEM(tokens.ptr(), i));
        token.set_write_buf(buf);
        token.pack();
    }
    if (trace_enabled()) trace_send(sqlis);
}

HeldTraceRecords::HeldTraceRecords() : on_(trace_enabled()) {}

void HeldTraceRecords::add(nb::object sqlis) {
    if (!on_) return;
    if (holding_)
        records_.push_back(std::move(sqlis));
    else
        trace_send(sqlis);
}

void HeldTraceRecords::add(SendBuffer& buf, std::initializer_list<nb::handle> tokens) {
    if (!on_) return;
    nb::list list;
    for (nb::handle token : tokens) {
        as_token(token).set_write_buf(buf);
        list.append(token);
    }
    add(std::move(list));
}

void HeldTraceRecords::emit() {
    holding_ = false;
    // The records move to a local first, so an add() made while tracing runs cannot alter the
    // vector being walked.
    std::vector<nb::object> records = std::move(records_);
    records_.clear();
    for (const nb::object& record : records) trace_send(record);
}

RequestTokens::RequestTokens() {
    entries_.reserve(kUsualCount);
}

RequestTokens::~RequestTokens() = default;

void RequestTokens::add_object(nb::object token) {
    Entry entry;
    // Taken before the object is moved away; the pointer stays valid because the entry keeps the
    // Python object alive.
    entry.token = &as_token(token);
    entry.object = std::move(token);
    entries_.push_back(std::move(entry));
}

void RequestTokens::pack(SendBuffer& buf) {
    const nb::object owner = nb::find(&buf);
    for (Entry& entry : entries_) {
        entry.token->set_write_buf(buf, owner);
        entry.token->pack();
    }
}

nb::list RequestTokens::to_list() {
    nb::list sqlis;
    // Converting an owned token releases it to Python, so this can be done only once per entry.
    // Afterwards the raw `token` pointer is good only while something, such as the returned list,
    // keeps that object alive.
    for (Entry& entry : entries_)
        sqlis.append(entry.object.is_valid() ? entry.object : entry.to_python(entry.owned));
    return sqlis;
}

void RequestTokens::write(SendBuffer& buf) {
    // Packing uses the raw pointers, so it comes before to_list() gives the tokens away.
    pack(buf);
    if (trace_enabled()) trace_send(to_list());
}

nb::list RequestTokens::write_untraced(SendBuffer& buf, bool listed) {
    pack(buf);
    return listed ? to_list() : nb::list();
}

}  // namespace nivradb
