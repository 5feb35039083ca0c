// Test access to the SQLI tokens: pack into and unpack from buffers, read a reply token by
// its code, and read or set the fields that only the core can reach.
#include <nanobind/stl/string.h>

#include "impl/module_state.hpp"
#include "impl/sqli/batch.hpp"
#include "impl/sqli/bind.hpp"
#include "impl/sqli/control_tokens.hpp"
#include "impl/sqli/statement.hpp"
#include "impl/wire/protocol_header.hpp"
#include "testing/bindings.hpp"

namespace nivradb::testing {

namespace {

// Gives Python tests direct access to single tokens. A token is either packed into a buffer the
// test supplies, or built from the code at the front of a receive buffer and then unpacked from
// what follows. Its fields are read into a dict by trying one concrete class after another with a
// checked cast, and written through a fixed list that ties a field name to a member of one class.
// bind_tokens registers these helpers on the module it is given.
template <typename T>
T* as(Sqli& token) {
    // The pointer form of dynamic_cast gives null for a token of another class and does not throw,
    // which lets callers use the result as their test.
    return dynamic_cast<T*>(&token);
}

// The first two entries are filled for any token; the rest come from the first branch whose cast
// succeeds. If one of these classes derives from another, the derived one has to be tested first,
// or its own fields would be left out. A token with no branch here yields just msg_type and
// encoding.
nb::dict token_fields(nb::handle obj) {
    Sqli& t = as_token(obj);
    nb::dict d;
    d["msg_type"] = t.msg_type;
    d["encoding"] = t.encoding;
    if (auto* p = as<SQ_COMMAND>(t)) {
        d["command"] = p->command;
        d["reserved"] = p->reserved;
        return d;
    }
    if (auto* p = as<SQ_PREPARE>(t)) {
        d["inputs_count"] = p->inputs_count;
        d["statement"] = p->statement;
        return d;
    }
    if (auto* p = as<SQ_CURNAME>(t)) {
        d["name"] = p->name;
        return d;
    }
    if (auto* p = as<SQ_ID>(t)) {
        d["stmt_id"] = p->stmt_id;
        return d;
    }
    if (auto* p = as<SQ_NFETCH>(t)) {
        d["tuple_buffer_size"] = p->tuple_buffer_size;
        d["fetch_array_size"] = p->fetch_array_size;
        return d;
    }
    if (auto* p = as<SQ_SFETCH>(t)) {
        d["tuple_buffer_size"] = p->tuple_buffer_size;
        d["scrolltype"] = p->scrolltype;
        d["offset"] = p->offset;
        return d;
    }
    if (auto* p = as<SQ_CURID>(t)) {
        d["cur_id"] = p->cur_id;
        return d;
    }
    if (auto* p = as<SQ_ROLLBACK>(t)) {
        d["reserved"] = p->reserved;
        return d;
    }
    if (auto* p = as<SQ_DBOPEN>(t)) {
        d["dbname"] = p->dbname;
        d["reserved"] = p->reserved;
        return d;
    }
    if (auto* p = as<SQ_TXSTATE>(t)) {
        d["tx_state"] = p->tx_state;
        return d;
    }
    if (auto* p = as<SQ_PROTOCOLS>(t)) {
        d["protocols"] = p->protocols;
        return d;
    }
    if (auto* p = as<SQ_BIND>(t)) {
        d["count"] = p->count;
        d["values"] = p->values;
        return d;
    }
    if (auto* p = as<SQ_BBIND>(t)) {
        d["count"] = p->count;
        return d;
    }
    if (auto* p = as<SQ_BLOB>(t)) {
        d["size"] = p->size;
        d["data"] = p->data;
        return d;
    }
    if (auto* p = as<SQ_FETCHBLOB>(t)) {
        d["blob_descriptor"] = p->blob_descriptor;
        return d;
    }
    // Of these fields, set_token_fields can write rows, fixed_size and support_newbatch; the
    // others can only be read through this dict.
    if (auto* p = as<SQ_PUT>(t)) {
        d["tuplesize"] = p->tuplesize;
        d["count"] = p->count;
        d["row_data"] = p->row_data;
        d["rows"] = p->rows;
        d["input_fields"] = p->input_fields;
        d["fixed_size"] = p->fixed_size;
        d["support_newbatch"] = p->support_newbatch;
        return d;
    }
    if (auto* p = as<SQ_NEWBATCH>(t)) {
        d["row_count"] = p->row_count;
        d["data_type"] = p->data_type;
        d["batch_type"] = p->batch_type;
        return d;
    }
    if (auto* p = as<SQ_NEWBATCH_DONE>(t)) {
        d["batch_count"] = p->batch_count;
        d["rowcount"] = p->rowcount;
        return d;
    }
    if (auto* p = as<SQ_PUTERR>(t)) {
        d["rows_inserted"] = p->rows_inserted;
        d["code"] = p->code;
        d["isam_code"] = p->isam_code;
        d["offset"] = p->offset;
        d["error_info"] = p->error_info;
        d["sql_state"] = p->sql_state;
        d["mi_error_msg"] = p->mi_error_msg;
        return d;
    }
    // As the last class tested, this branch has no return of its own and falls through to the
    // shared one.
    if (auto* p = as<SQ_RET_TYPE>(t)) {
        d["direction"] = p->direction;
        d["count"] = p->count;
        d["cols_desc"] = p->cols_desc;
    }
    return d;
}

// token.<field> = value, when `token` is a Token and `name` names the field.
template <typename Token, typename Field>
bool set_field(Sqli& token, const std::string& name, nb::handle value, const char* field_name,
               Field Token::*field) {
    // Token is deduced from the member pointer, so the name alone is not enough: "rows" on an
    // SQ_BIND token gives a null pointer here and the result false.
    auto* typed = as<Token>(token);
    if (!typed || name != field_name) return false;
    // A value of the wrong type makes nb::cast throw before the assignment, so the field keeps its
    // old value and the error does not look like an unknown name.
    typed->*field = nb::cast<Field>(value);
    return true;
}

// Sets one of the fields that requests set after construction; false for any other.
bool set_token_field(Sqli& t, const std::string& name, nb::handle value) {
    // The chain stops at the first pair where both class and name fit. Setting "row_count" on an
    // SQ_NEWBATCH token fails eight pairs and is stored by the ninth. "encoding" is a member
    // reached through Sqli, so it fits any token. A field that is missing from this list, such as
    // "count", is refused even though token_fields reports it.
    return set_field(t, name, value, "encoding", &Sqli::encoding) ||
           set_field(t, name, value, "inputs_count", &SQ_PREPARE::inputs_count) ||
           set_field(t, name, value, "values", &SQ_BIND::values) ||
           set_field(t, name, value, "data", &SQ_BLOB::data) ||
           set_field(t, name, value, "blob_descriptor", &SQ_FETCHBLOB::blob_descriptor) ||
           set_field(t, name, value, "rows", &SQ_PUT::rows) ||
           set_field(t, name, value, "fixed_size", &SQ_PUT::fixed_size) ||
           set_field(t, name, value, "support_newbatch", &SQ_PUT::support_newbatch) ||
           set_field(t, name, value, "row_count", &SQ_NEWBATCH::row_count) ||
           set_field(t, name, value, "data_type", &SQ_NEWBATCH::data_type) ||
           set_field(t, name, value, "batch_type", &SQ_NEWBATCH::batch_type) ||
           set_field(t, name, value, "direction", &SQ_RET_TYPE::direction);
}

// Sets the fields that requests set after construction.
void set_token_fields(nb::handle obj, nb::kwargs kw) {
    Sqli& t = as_token(obj);
    // Fields are stored one by one, with no rollback. For an SQ_BIND token given encoding and then
    // count, encoding is already changed when count raises the error.
    for (auto [key, value] : kw) {
        const std::string name = nb::cast<std::string>(key);
        if (!set_token_field(t, name, value))
            throw nb::attribute_error(("cannot set field " + name).c_str());
    }
}

nb::dict col_desc_fields(ColDesc& c) {
    nb::dict d;
    d["coltype"] = c.coltype;
    d["type"] = c.type;
    d["extended_id"] = c.extended_id;
    d["owner_name"] = c.owner_name;
    d["extend_type_name"] = c.extend_type_name;
    d["length"] = c.length;
    return d;
}

}  // namespace

void bind_tokens(nb::module_& m) {
    m.def("pack_token", [](nb::handle token, nb::handle buf) {
        Sqli& t = as_token(token);
        // pack() takes no argument, so the token must have its target buffer before the call.
        t.set_write_buf(buf);
        t.pack();
    });
    // Reads one reply token: its code, a fresh token of the class the table names, its body.
    m.def("read_token", [](nb::handle buf) {
        // The cast yields a reference to the caller's own buffer, not a copy, so reading the code
        // here also moves the position from which the token later reads its body.
        RecvBuffer& in = nb::cast<RecvBuffer&>(buf);
        nb::object token = new_reply_token(in.read_uint16());
        Sqli& t = as_token(token);
        t.set_read_buf(buf);
        t.unpack();
        return token;
    });
    m.def("token_fields", &token_fields);
    m.def("set_token_fields", &set_token_fields);
    // The mapping is looked up on each call, not at registration, so the result follows the module
    // state of that moment.
    m.def("message_type_mapping", [] { return state().sqli_message_type_mapping; });
    m.def("col_desc_fields", &col_desc_fields);
    m.def("pack_col_desc", [](ColDesc& c, SendBuffer& buf) {
        // The description also has to know its output before pack(); each call points it at that
        // call's buffer.
        c.out = &buf;
        c.pack();
    });
    // The reader of agreed features, for a feature given by its bit.
    m.def(
        "feature_agreed",
        [](nb::handle features, std::uint8_t bit) {
            // The std::uint8_t parameter limits the bit to 0 through 255; nanobind raises a
            // TypeError for other numbers before this line runs.
            return feature_agreed(features, static_cast<Feature>(bit));
        },
        nb::arg("features").none(), nb::arg("bit"));
}

}  // namespace nivradb::testing
