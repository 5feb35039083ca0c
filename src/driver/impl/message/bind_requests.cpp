#include "impl/message/bind_requests.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "impl/message/statement_requests.hpp"
#include "impl/sqli/batch.hpp"
#include "impl/sqli/bind.hpp"
#include "impl/sqli/control_tokens.hpp"
#include "impl/sqli/describe.hpp"
#include "impl/sqli/sqli_writer.hpp"
#include "impl/sqli/statement.hpp"
#include "impl/sqltype/type_codes.hpp"
#include "impl/utils.hpp"
#include "impl/var/conversions.hpp"
#include "impl/wire/packet.hpp"
#include "impl/wire/sqli_trace.hpp"

namespace nivradb {

namespace {

constexpr std::uint16_t kPutBatchType = 2;
constexpr std::uint16_t kNewBatchBindType = 1;
constexpr std::uint16_t kFixedSizeRows = 1;
constexpr std::uint16_t kVariableSizeRows = 2;

template <typename T, typename... Args>
nb::object make_token(Args&&... args) {
    return nb::cast(new T(std::forward<Args>(args)...), nb::rv_policy::take_ownership);
}

void write_list(SendBuffer& buf, std::initializer_list<nb::handle> tokens) {
    nb::list list;
    for (nb::handle t : tokens) list.append(t);
    write_sqlis_to_buffer(list, buf);
}

void write_code(SendBuffer& buf, MsgType code) {
    buf.write_uint16(static_cast<std::uint16_t>(code));
}

BindCursor& bind_cursor_of(const Message& message, const char* request) {
    ReplyCursor* reply_side = message.reply_cursor();
    BindCursor* cursor = reply_side ? reply_side->bind_side() : nullptr;
    if (!cursor) {
        PyErr_Format(PyExc_TypeError, "%s needs a cursor with bind variables", request);
        throw nb::python_error();
    }
    return *cursor;
}

const InputField& input_field_at(nb::handle fields, std::size_t i) {
    return nb::cast<const InputField&>(nb::handle(PyList_GET_ITEM(fields.ptr(), i)));
}

// One parameter position of a request: how its values are typed and where they are.
struct Parameter {
    ParamCodec codec;
    bool returns_values = false;  // the server sends values back into this parameter
    nb::object values;            // the variable's value list, or None
    nb::object field;             // the InputField
};

// The parameters of the cursor's statement, paired with its bind variables. A statement
// whose number of bind variables differs from its number of parameters would send values
// in the wrong places: ERR_VAR_COUNT before anything is written.
std::vector<Parameter> parameters_of(BindCursor& cursor) {
    nb::handle fields = cursor.parameter_fields();
    const std::size_t n = cursor.bind_variable_count();
    if (!PyList_Check(fields.ptr()) || static_cast<std::size_t>(PyList_GET_SIZE(fields.ptr())) != n)
        raise_error("ERR_VAR_COUNT");
    std::vector<Parameter> params;
    params.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        nb::handle field = PyList_GET_ITEM(fields.ptr(), i);
        BoundParameter bound = cursor.bound_parameter(i);
        // A position that never got a variable sends NULL, whatever the type says.
        nb::object dbtype = bound.dbtype.is_none() ? module_attr("DB_TYPE_VARCHAR") : bound.dbtype;
        std::optional<ParamField> described = read_input_field(field);
        if (!described) raise_expected_type(field, "InputField");
        params.push_back(Parameter{ParamCodec(dbtype, std::move(*described)),
                                   input_field_at(fields, i).direction != 0, bound.values,
                                   nb::borrow(field)});
    }
    return params;
}

// Element `row` of a parameter's values; IndexError "position out of range" past its end.
nb::handle value_at(const Parameter& p, std::uint32_t row) {
    if (p.values.is_none()) return nb::none();
    if (static_cast<Py_ssize_t>(row) >= PyList_GET_SIZE(p.values.ptr())) {
        PyErr_SetString(PyExc_IndexError, "position out of range");
        throw nb::python_error();
    }
    return PyList_GET_ITEM(p.values.ptr(), row);
}

// A parameter that receives values binds NULL; its element of `row` becomes a new list
// for the values the server returns for that row. Row 0 starts the value list again.
void start_returned_row(BindCursor& cursor, std::size_t pos, Parameter& p, std::uint32_t row) {
    if (row == 0) {
        cursor.restart_returned_values(pos);
        p.values = cursor.bound_parameter(pos).values;
    }
    if (p.values.is_none()) return;
    nb::list fresh;
    if (static_cast<Py_ssize_t>(row) < PyList_GET_SIZE(p.values.ptr())) {
        if (PyList_SetItem(p.values.ptr(), row, fresh.release().ptr()) < 0)
            throw nb::python_error();
    } else if (PyList_Append(p.values.ptr(), fresh.ptr()) < 0) {
        throw nb::python_error();
    }
}

bool any_temp_lob(const std::vector<Parameter>& params) {
    return std::any_of(params.begin(), params.end(),
                       [](const Parameter& p) { return p.codec.may_need_temp_lob(); });
}

// The pieces of one blob value, in order, each handed to `sink`.
template <typename Sink>
void for_each_piece(const BlobData& blob, Sink&& sink) {
    BlobPieces pieces(blob, SQ_BLOB::kPieceSize);
    while (std::optional<nb::bytes> piece = pieces.next()) sink(*piece);
}

// SQ_BBIND and the pieces of every blob value of a row, each list traced on its own.
void write_blobs_traced(SendBuffer& buf, const std::vector<BlobData>& blobs) {
    if (blobs.empty()) return;
    write_list(buf, {make_token<SQ_BBIND>(static_cast<std::uint16_t>(blobs.size()))});
    for (const BlobData& blob : blobs) {
        for_each_piece(blob, [&](const nb::bytes& piece) {
            nb::object token = make_token<SQ_BLOB>();
            SQ_BLOB& t = nb::cast<SQ_BLOB&>(token);
            t.size = static_cast<std::uint16_t>(PyBytes_GET_SIZE(piece.ptr()));
            t.data = piece;
            write_list(buf, {token});
        });
        write_list(buf, {make_token<SQ_BLOB>()});
    }
}

// The same bytes, written straight into the buffer.
void write_blobs_direct(SendBuffer& buf, const std::vector<BlobData>& blobs) {
    if (blobs.empty()) return;
    write_code(buf, MsgType::bbind);
    buf.write_uint16(static_cast<std::uint16_t>(blobs.size()));
    for (const BlobData& blob : blobs) {
        for_each_piece(blob, [&](const nb::bytes& piece) {
            write_code(buf, MsgType::blob);
            buf.write_bytes_with_length16(checked_bytes_view(piece));
        });
        write_code(buf, MsgType::blob);
        buf.write_uint16(0);
    }
}

// One row typed into an SQ_BIND token with the row's blob values.
struct PreparedRow {
    nb::object bind;  // SQ_BIND, or None for a statement without parameters
    std::vector<BlobData> blobs;
};

// The value a parameter sends for a row: NULL for one that receives returned values (its
// row of results is started here), else the row's bound value.
nb::handle row_value(BindCursor& cursor, std::size_t index, Parameter& p, std::uint32_t row) {
    if (!p.returns_values) return value_at(p, row);
    start_returned_row(cursor, index, p, row);
    return nb::none();
}

PreparedRow prepare_row(BindCursor& cursor, std::vector<Parameter>& params, std::uint32_t row,
                        const BindTypingContext& ctx) {
    PreparedRow prepared{nb::none(), {}};
    if (params.empty()) return prepared;
    prepared.bind = make_token<SQ_BIND>(static_cast<std::uint16_t>(params.size()));
    SQ_BIND& bind = nb::cast<SQ_BIND&>(prepared.bind);
    for (std::size_t i = 0; i < params.size(); ++i) {
        Parameter& p = params[i];
        nb::handle value = row_value(cursor, i, p, row);
        std::optional<BlobData> blob;
        bind.values.append(p.codec.make_codec(value, ctx, blob));
        if (blob) prepared.blobs.push_back(std::move(*blob));
    }
    return prepared;
}

// SQ_BIND of one row written straight into the buffer, with its blob values.
void write_row_direct(SendBuffer& buf, BindCursor& cursor, std::vector<Parameter>& params,
                      std::uint32_t row, const BindTypingContext& ctx,
                      std::vector<BlobData>& blobs) {
    blobs.clear();
    write_code(buf, MsgType::bind);
    buf.write_uint16(static_cast<std::uint16_t>(params.size()));
    std::optional<BlobData> blob;
    for (std::size_t i = 0; i < params.size(); ++i) {
        Parameter& p = params[i];
        nb::handle value = row_value(cursor, i, p, row);
        p.codec.write(value, ctx, buf, blob);
        if (blob) blobs.push_back(std::move(*blob));
    }
    write_blobs_direct(buf, blobs);
}

std::uint32_t row_count_of(std::int32_t row_num) {
    if (row_num < 0) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative value to uint32_t");
        throw nb::python_error();
    }
    return static_cast<std::uint32_t>(row_num);
}

}  // namespace

// ---- BindOneMessage ----

void BindOneMessage::build_packet_data(SendBuffer& buf) {
    BindCursor& cursor = bind_cursor_of(*this, "BindOneMessage");
    std::vector<Parameter> params = parameters_of(cursor);
    if (params.size() > 0xFFFF) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to uint16_t");
        throw nb::python_error();
    }
    const std::uint16_t stmt_id = wire_statement_id(statement_cursor_of(*this, "BindOneMessage"));
    const BindTypingContext ctx = cursor.typing_context();
    if (!trace_enabled() && !any_temp_lob(params)) {
        // Each value goes from its variable straight into the buffer through its codec, as
        // a batch row does. Nothing leaves before the last value is typed: a value that
        // fails to type costs the request, not the session.
        const std::uint32_t row = row_count_of(row_num);
        FlushDeferral deferral(buf);
        write_code(buf, MsgType::id);
        buf.write_uint16(stmt_id);
        std::vector<BlobData> blobs;
        write_row_direct(buf, cursor, params, row, ctx, blobs);
        write_code(buf, MsgType::eot);
        buf.send_packet();
        return;
    }
    // Every value is typed before the first token is written: typing may run exchanges of
    // its own (temporary large objects), which use the same send buffer.
    PreparedRow row = prepare_row(cursor, params, row_count_of(row_num), ctx);
    RequestTokens head;
    head.add<SQ_ID>(stmt_id);
    if (row.bind.is_none())
        head.add<SQ_BIND>(0);
    else
        head.add_object(std::move(row.bind));
    head.write(buf);
    write_blobs_traced(buf, row.blobs);
    RequestTokens end;
    end.add<SQ_EOT>();
    end.write(buf);
    buf.send_packet();
}

// ---- BindBatchWithBindMessage ----

void BindBatchWithBindMessage::build_packet_data(SendBuffer& buf) {
    BindCursor& cursor = bind_cursor_of(*this, "BindBatchWithBindMessage");
    std::vector<Parameter> params = parameters_of(cursor);
    const std::uint16_t stmt_id =
        wire_statement_id(statement_cursor_of(*this, "BindBatchWithBindMessage"));
    const std::uint32_t rows = row_count_of(row_num);
    const BindTypingContext ctx = cursor.typing_context();

    nb::object header = make_token<SQ_NEWBATCH>();
    SQ_NEWBATCH& batch = nb::cast<SQ_NEWBATCH&>(header);
    batch.row_count = rows;
    batch.batch_type = kNewBatchBindType;

    if (trace_enabled() || any_temp_lob(params)) {
        // Every row is typed before the first token is written (temporary large objects
        // take exchanges of their own), and each list is traced.
        std::vector<PreparedRow> prepared;
        prepared.reserve(rows);
        for (std::uint32_t r = 0; r < rows; ++r)
            prepared.push_back(prepare_row(cursor, params, r, ctx));
        write_list(buf, {make_token<SQ_ID>(stmt_id), header});
        for (const PreparedRow& row : prepared) {
            if (!row.bind.is_none()) {
                write_list(buf, {row.bind});
                write_blobs_traced(buf, row.blobs);
            }
            write_list(buf, {make_token<SQ_EXECUTE>()});
        }
    } else {
        // Each value goes from the variable straight into the buffer through the codec
        // worked out once for its parameter. Nothing leaves before the last row is typed:
        // a row that fails to type then costs the request, not the session.
        FlushDeferral deferral(buf);
        write_list(buf, {make_token<SQ_ID>(stmt_id), header});
        std::vector<BlobData> blobs;
        for (std::uint32_t r = 0; r < rows; ++r) {
            if (!params.empty()) write_row_direct(buf, cursor, params, r, ctx, blobs);
            write_code(buf, MsgType::execute);
        }
    }
    write_list(buf, {make_token<SQ_EOT>()});
    buf.send_packet();
}

// ---- BindBatchWithPutMessage ----

void BindBatchWithPutMessage::build_packet_data(SendBuffer& buf) {
    BindCursor& cursor = bind_cursor_of(*this, "BindBatchWithPutMessage");
    std::vector<Parameter> params = parameters_of(cursor);
    if (count > kMaxRows)
        raise_error("ERR_TOO_MANY_BATCH_ROWS",
                    {{"count", nb::int_(count)}, {"limit", nb::int_(kMaxRows)}});
    const std::uint16_t stmt_id =
        wire_statement_id(statement_cursor_of(*this, "BindBatchWithPutMessage"));
    nb::handle fields = cursor.parameter_fields();
    const bool newbatch = connection().support_newbatch;

    nb::object var_types = module_attr("VAR_DATATYPES");
    bool udt = false;
    bool fixed_size = true;
    nb::list cols_desc;
    for (const Parameter& p : params) {
        const InputField& f = nb::cast<const InputField&>(p.field);
        udt = udt || f.data_type == SQL_TYPE_UDTVAR || f.data_type == SQL_TYPE_UDTFIXED;
        nb::int_ code(f.data_type);
        const int variable = PySequence_Contains(var_types.ptr(), code.ptr());
        if (variable < 0) throw nb::python_error();
        if (variable) fixed_size = false;
        cols_desc.append(nb::cast(
            new ColDesc(f.data_type, f.extended_id, f.owner_name, f.extended_name, f.length),
            nb::rv_policy::take_ownership));
    }

    nb::list tokens;
    tokens.append(make_token<SQ_ID>(stmt_id));
    tokens.append(make_token<SQ_OPEN>());
    if (udt) {
        nb::object ret_type = make_token<SQ_RET_TYPE>(cols_desc);
        nb::cast<SQ_RET_TYPE&>(ret_type).direction = 0;
        tokens.append(ret_type);
    }
    if (newbatch) {
        nb::object header = make_token<SQ_NEWBATCH>();
        SQ_NEWBATCH& batch = nb::cast<SQ_NEWBATCH&>(header);
        batch.row_count = count;
        batch.data_type = fixed_size ? kFixedSizeRows : kVariableSizeRows;
        batch.batch_type = kPutBatchType;
        tokens.append(header);
    }

    // Row r: the values of every bind variable at element first_row + r, as they are held.
    auto row_at = [&](std::uint32_t r) {
        nb::object row = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(params.size())));
        if (!row.is_valid()) throw nb::python_error();
        for (std::size_t i = 0; i < params.size(); ++i) {
            nb::handle value = value_at(params[i], first_row + r);
            PyTuple_SET_ITEM(row.ptr(), i, nb::borrow(value).release().ptr());
        }
        return row;
    };
    auto new_put = [&]() {
        nb::object put = make_token<SQ_PUT>(nb::borrow(fields));
        SQ_PUT& t = nb::cast<SQ_PUT&>(put);
        t.fixed_size = fixed_size;
        t.support_newbatch = newbatch;
        return put;
    };
    if (fixed_size || newbatch) {
        // The rows go to the token by column: each parameter's values of the batch's rows
        // as they are held now, without a tuple per row.
        SQ_PUT::Columns columns;
        columns.count = count;
        if (count > 0)
            for (const Parameter& p : params) value_at(p, first_row + count - 1);  // IndexError
        for (const Parameter& p : params) {
            if (p.values.is_none()) {
                columns.values.push_back(nb::none());
                continue;
            }
            nb::object values = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(count)));
            if (!values.is_valid()) throw nb::python_error();
            for (std::uint32_t r = 0; r < count; ++r)
                PyTuple_SET_ITEM(values.ptr(), r, Py_NewRef(value_at(p, first_row + r).ptr()));
            columns.values.push_back(std::move(values));
        }
        nb::object put = new_put();
        nb::cast<SQ_PUT&>(put).set_columns(std::move(columns));
        tokens.append(put);
    } else {
        for (std::uint32_t r = 0; r < count; ++r) {
            nb::object put = new_put();
            nb::cast<SQ_PUT&>(put).rows.append(row_at(r));
            tokens.append(put);
        }
    }
    tokens.append(make_token<SQ_EOT>());
    FlushLimitHold hold(buf);
    write_sqlis_to_buffer(tokens, buf);
}

}  // namespace nivradb
