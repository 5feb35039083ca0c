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
#include "impl/sqli/value_codec.hpp"
#include "impl/sqltype/type_codes.hpp"
#include "impl/utils.hpp"
#include "impl/var/conversions.hpp"
#include "impl/wire/field_limit.hpp"
#include "impl/wire/packet.hpp"
#include "impl/wire/sqli_trace.hpp"

namespace nivradb {

namespace {

constexpr std::uint16_t kPutBatchType = 2;
constexpr std::uint16_t kNewBatchBindType = 1;
constexpr std::uint16_t kFixedSizeRows = 1;
constexpr std::uint16_t kVariableSizeRows = 2;
constexpr std::uint64_t kCodeSize = 2;         // a token code alone (SQ_EXECUTE)
constexpr std::uint64_t kPieceHeaderSize = 4;  // SQ_BLOB's code and length word
constexpr std::uint64_t kBlobCountSize = 4;    // SQ_BBIND with its count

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
// in the wrong places: ERR_VAR_COUNT, naming both numbers, before anything is written.
std::vector<Parameter> parameters_of(BindCursor& cursor) {
    nb::handle fields = cursor.parameter_fields();
    const std::size_t n = cursor.bind_variable_count();
    const Py_ssize_t field_count = PyList_Check(fields.ptr()) ? PyList_GET_SIZE(fields.ptr()) : 0;
    if (!PyList_Check(fields.ptr()) || static_cast<std::size_t>(field_count) != n)
        raise_error("ERR_VAR_COUNT",
                    {{"variables", nb::int_(n)}, {"parameters", nb::int_(field_count)}});
    std::vector<Parameter> params;
    params.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        nb::handle field = PyList_GET_ITEM(fields.ptr(), i);
        BoundParameter bound = cursor.bound_parameter(i);
        // A position that never got a variable sends NULL, whatever the type says.
        nb::object dbtype = bound.dbtype.is_none() ? module_attr("DB_TYPE_VARCHAR") : bound.dbtype;
        std::optional<ParamField> described = read_input_field(field);
        if (!described) raise_expected_type(field, "InputField");
        params.push_back(Parameter{ParamCodec(dbtype, std::move(*described), i + 1),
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

// The pieces of one blob value, in order, each handed to `sink`.
template <typename Sink>
void for_each_piece(const BlobData& blob, Sink&& sink) {
    BlobPieces pieces(blob, SQ_BLOB::kPieceSize);
    while (std::optional<nb::bytes> piece = pieces.next()) sink(*piece);
}

// SQ_BBIND and the pieces of every blob value of a row, each value closed by an empty
// piece. The trace shows each token as a list of its own. With a `send_limit`, the bytes
// held are sent before a piece that would take the buffer past it, so that the buffer
// never grows beyond it for the pieces (without one, the buffer's own flush sends them
// once it has passed MAX_BUFFER_SIZE).
void write_blobs(SendBuffer& buf, const std::vector<BlobData>& blobs, HeldTraceRecords& records,
                 std::uint64_t send_limit = 0) {
    if (blobs.empty()) return;
    // At most one blob value per parameter, whose count bind_value_count checked.
    const auto count = static_cast<std::uint16_t>(blobs.size());
    write_code(buf, MsgType::bbind);
    buf.write_uint16(count);
    if (records.on()) records.add(buf, {make_token<SQ_BBIND>(count)});
    for (const BlobData& blob : blobs) {
        for_each_piece(blob, [&](const nb::bytes& piece) {
            const std::uint64_t piece_bytes =
                kPieceHeaderSize + static_cast<std::uint64_t>(PyBytes_GET_SIZE(piece.ptr())) + 1;
            if (send_limit != 0 && buf.length() + piece_bytes > send_limit) buf.send_packet();
            write_code(buf, MsgType::blob);
            buf.write_bytes_with_length16(checked_bytes_view(piece));
            if (!records.on()) return;
            nb::object token = make_token<SQ_BLOB>();
            SQ_BLOB& t = nb::cast<SQ_BLOB&>(token);
            // A piece holds at most SQ_BLOB::kPieceSize bytes.
            t.size = static_cast<std::uint16_t>(PyBytes_GET_SIZE(piece.ptr()));
            t.data = piece;
            records.add(buf, {token});
        });
        write_code(buf, MsgType::blob);
        buf.write_uint16(0);
        if (records.on()) records.add(buf, {make_token<SQ_BLOB>()});
    }
}

// The value a parameter sends for a row: NULL for one that receives returned values (its
// row of results is started here), else the row's bound value.
nb::handle row_value(BindCursor& cursor, std::size_t index, Parameter& p, std::uint32_t row) {
    if (!p.returns_values) return value_at(p, row);
    start_returned_row(cursor, index, p, row);
    return nb::none();
}

// The values of the parameters that may go through a temporary large object, typed into
// codec objects before a request writes its first byte: making such an object runs
// exchanges of its own on the connection, with the one send buffer. Every other value is
// typed as it is written.
class TypedAhead {
public:
    TypedAhead(const std::vector<Parameter>& params, std::uint32_t first_row, std::uint32_t rows,
               const BindTypingContext& ctx, bool name_rows)
        : params_(params.size()), first_row_(first_row) {
        std::vector<std::size_t> ahead;
        for (std::size_t i = 0; i < params.size(); ++i)
            if (!params[i].returns_values && params[i].codec.may_need_temp_lob())
                ahead.push_back(i);
        if (ahead.empty()) return;
        values_.resize(static_cast<std::size_t>(rows) * params_);
        for (std::uint32_t r = 0; r < rows; ++r) {
            for (std::size_t i : ahead) {
                Value& typed = values_[r * params_ + i];
                const std::uint32_t row = first_row + r;
                // Held while it is typed, which may read a file and run exchanges.
                const nb::object value = nb::borrow(value_at(params[i], row));
                typed.codec = params[i].codec.make_codec(value, ctx, typed.blob,
                                                         name_rows ? row : ValuePlace::kNoRow);
            }
        }
    }

    struct Value {
        nb::object codec;  // unset: typed as it is written
        std::optional<BlobData> blob;
    };
    // True when no value was typed ahead.
    bool empty() const noexcept { return values_.empty(); }
    // The value of parameter `pos` at row `row` when it was typed ahead, else nullptr.
    const Value* at(std::size_t pos, std::uint32_t row) const {
        if (values_.empty()) return nullptr;
        const Value& typed = values_[(row - first_row_) * params_ + pos];
        return typed.codec.is_valid() ? &typed : nullptr;
    }

private:
    std::size_t params_;
    std::uint32_t first_row_;
    std::vector<Value> values_;
};

// The number of values of a row, as a bind token (and the return types of a PUT batch)
// carry it: in 16 bits.
std::uint16_t bind_value_count(const std::vector<Parameter>& params) {
    return checked_field<std::uint16_t>("bind value count", params.size());
}

// SQ_BIND of one row written straight into the buffer: each value through the codec worked
// out once for its parameter, or as typed ahead; `blobs` receives the row's blob values.
// While the trace is on (kShown), `shown` receives the SQ_BIND token the trace shows,
// holding the values as they were written; without it, no token object is made.
template <bool kShown>
void write_bind(SendBuffer& buf, BindCursor& cursor, std::vector<Parameter>& params,
                std::uint32_t row, bool name_row, const BindTypingContext& ctx,
                const TypedAhead& ahead, std::vector<BlobData>& blobs, nb::object& shown) {
    const auto count = static_cast<std::uint16_t>(params.size());  // bind_value_count checked
    blobs.clear();
    write_code(buf, MsgType::bind);
    buf.write_uint16(count);
    SQ_BIND* bind = nullptr;
    if constexpr (kShown) {
        shown = make_token<SQ_BIND>(count);
        bind = &nb::cast<SQ_BIND&>(shown);
        bind->set_write_buf(buf);
    }
    std::optional<BlobData> blob;
    nb::object value_shown;
    const bool any_typed_ahead = !ahead.empty();
    // The list of parameters stays as it is while values are written: read it once.
    Parameter* const parameters = params.data();
    const std::size_t n = params.size();
    for (std::size_t i = 0; i < n; ++i) {
        const TypedAhead::Value* typed = any_typed_ahead ? ahead.at(i, row) : nullptr;
        if (typed) {
            pack_bind_value(typed->codec, buf);
            blob = typed->blob;
            value_shown = typed->codec;
        } else {
            Parameter& p = parameters[i];
            // Held while it is written: its own methods may run, and change the variable.
            const nb::object value = nb::borrow(row_value(cursor, i, p, row));
            p.codec.write(value, ctx, buf, blob, kShown ? &value_shown : nullptr,
                          name_row ? row : ValuePlace::kNoRow);
        }
        if constexpr (kShown) bind->values.append(value_shown);
        if (blob) blobs.push_back(std::move(*blob));
    }
}

// The same, with the trace asked through `records`.
void write_bind(SendBuffer& buf, BindCursor& cursor, std::vector<Parameter>& params,
                std::uint32_t row, bool name_row, const BindTypingContext& ctx,
                const TypedAhead& ahead, std::vector<BlobData>& blobs,
                const HeldTraceRecords& records, nb::object& shown) {
    if (records.on())
        write_bind<true>(buf, cursor, params, row, name_row, ctx, ahead, blobs, shown);
    else
        write_bind<false>(buf, cursor, params, row, name_row, ctx, ahead, blobs, shown);
}

}  // namespace

// ---- BindOneMessage ----

void BindOneMessage::build_packet_data(SendBuffer& buf) {
    BindCursor& bind_cursor = bind_cursor_of(*this, "BindOneMessage");
    std::vector<Parameter> params = parameters_of(bind_cursor);
    bind_value_count(params);
    const std::uint16_t stmt_id = wire_statement_id(statement_cursor_of(*this, "BindOneMessage"));
    const std::uint32_t row = checked_field<std::uint32_t>("row number", row_num);
    const BindTypingContext ctx = bind_cursor.typing_context();
    const TypedAhead ahead(params, row, 1, ctx, batch_row);
    HeldTraceRecords records;
    std::vector<BlobData> blobs;
    {
        // Each value is typed as it is written; nothing leaves before the last one is, so a
        // value that fails to type costs the request, not the session.
        FlushDeferral deferral(buf);
        RequestTokens head;
        head.add<SQ_ID>(stmt_id);
        nb::list record = head.write_untraced(buf, records.on());
        nb::object bind;
        write_bind(buf, bind_cursor, params, row, batch_row, ctx, ahead, blobs, records, bind);
        if (records.on()) {
            record.append(bind);
            records.add(std::move(record));
        }
    }
    records.emit();
    write_blobs(buf, blobs, records);
    RequestTokens end;
    end.add<SQ_EOT>();
    end.write(buf);
    buf.send_packet();
}

// ---- BindBatchWithBindMessage ----

namespace {

// The bytes that SQ_BBIND and the pieces of a row's blob values take on the wire, at most:
// per value its pieces (header, data and a pad byte) and the empty piece that closes it.
std::uint64_t blob_wire_size(const std::vector<BlobData>& blobs) {
    if (blobs.empty()) return 0;
    std::uint64_t total = kBlobCountSize;
    for (const BlobData& blob : blobs) {
        const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(blob.size, 0));
        const std::uint64_t pieces = (size + SQ_BLOB::kPieceSize - 1) / SQ_BLOB::kPieceSize;
        total += size + pieces * (kPieceHeaderSize + 1) + kPieceHeaderSize;
    }
    return total;
}

// The rows of a NEW-BATCH request, each its SQ_BIND (when the statement has parameters),
// the pieces of its blob values and SQ_EXECUTE.
class NewBatchRows {
public:
    NewBatchRows(SendBuffer& buf, BindCursor& cursor, std::vector<Parameter>& params,
                 const BindTypingContext& ctx, const TypedAhead& ahead, HeldTraceRecords& records)
        : buf_(buf),
          cursor_(cursor),
          params_(params),
          ctx_(ctx),
          ahead_(ahead),
          records_(records) {}

    // Writes rows 0 .. rows - 1 while the request fits `held_limit` bytes; returns how many
    // it wrote (the row that would not fit leaves nothing in the buffer).
    std::uint32_t write_held(std::uint32_t rows, std::uint64_t held_limit) {
        for (std::uint32_t r = 0; r < rows; ++r) {
            const std::uint64_t row_start = buf_.length();
            write_row_bind(r);
            if (buf_.length() + blob_wire_size(blobs_) + kCodeSize > held_limit) {
                buf_.truncate(row_start);
                return r;
            }
            finish_row();
        }
        return rows;
    }

    // Types the values of rows first .. rows - 1 to check them, leaving nothing written.
    void check(std::uint32_t first, std::uint32_t rows) {
        if (params_.empty()) return;
        std::vector<BlobData> unused;
        nb::object none;
        for (std::uint32_t r = first; r < rows; ++r) {
            const std::uint64_t row_start = buf_.length();
            write_bind<false>(buf_, cursor_, params_, r, true, ctx_, ahead_, unused, none);
            buf_.truncate(row_start);
        }
    }

    // Writes rows first .. rows - 1 as the request streams out: the blob pieces are sent
    // before they take the buffer past `send_limit`, and the buffer is flushed after each row.
    void stream(std::uint32_t first, std::uint32_t rows, std::uint64_t send_limit) {
        send_limit_ = send_limit;
        for (std::uint32_t r = first; r < rows; ++r) {
            write_row_bind(r);
            finish_row();
            buf_.check_and_flush();
        }
    }

private:
    // SQ_BIND of row r when the statement has parameters; `blobs_` receives its blob values.
    void write_row_bind(std::uint32_t r) {
        blobs_.clear();
        if (params_.empty()) return;
        write_bind(buf_, cursor_, params_, r, true, ctx_, ahead_, blobs_, records_, bind_);
    }

    // The rest of a row once its SQ_BIND is written: the blob pieces, then SQ_EXECUTE.
    void finish_row() {
        if (!params_.empty() && records_.on()) records_.add(buf_, {bind_});
        write_blobs(buf_, blobs_, records_, send_limit_);
        write_code(buf_, MsgType::execute);
        if (records_.on()) records_.add(buf_, {make_token<SQ_EXECUTE>()});
    }

    SendBuffer& buf_;
    BindCursor& cursor_;
    std::vector<Parameter>& params_;
    const BindTypingContext& ctx_;
    const TypedAhead& ahead_;
    HeldTraceRecords& records_;
    std::vector<BlobData> blobs_;
    nb::object bind_;
    std::uint64_t send_limit_ = 0;
};

}  // namespace

void BindBatchWithBindMessage::build_packet_data(SendBuffer& buf) {
    BindCursor& bind_cursor = bind_cursor_of(*this, "BindBatchWithBindMessage");
    std::vector<Parameter> params = parameters_of(bind_cursor);
    bind_value_count(params);
    const std::uint16_t stmt_id =
        wire_statement_id(statement_cursor_of(*this, "BindBatchWithBindMessage"));
    const std::uint32_t rows = checked_field<std::uint32_t>("batch row count", row_num);
    const BindTypingContext ctx = bind_cursor.typing_context();
    const TypedAhead ahead(params, 0, rows, ctx, true);
    HeldTraceRecords records;
    NewBatchRows writer(buf, bind_cursor, params, ctx, ahead, records);

    // Every row is typed before the first byte leaves, so a row that fails to type costs
    // the request, not the session. The request is not held whole for that: rows are kept
    // in the buffer only while the request fits one flush of it (then it is typed once and
    // leaves in one send); the rows past that point are typed only to check them, and
    // written again, as the request streams out, once the last one has passed. Blob values
    // are read piece by piece as they are written, never all at once.
    const std::uint64_t held_limit = max_buffer_size();
    std::uint32_t held_rows = 0;  // rows 0 .. held_rows - 1 are written in the buffer
    {
        FlushDeferral deferral(buf);
        RequestTokens head;
        head.add<SQ_ID>(stmt_id);
        SQ_NEWBATCH& batch = head.add<SQ_NEWBATCH>();
        batch.row_count = rows;
        batch.batch_type = kNewBatchBindType;
        records.add(head.write_untraced(buf, records.on()));
        held_rows = writer.write_held(rows, held_limit);
        writer.check(held_rows + 1, rows);
    }
    records.emit();
    if (held_rows < rows) {
        // Every row is typed: the rest of the request goes out as it is written, in sends
        // of at most about MAX_BUFFER_SIZE bytes. A failure from here on (a file that ends
        // early, a broken socket) may leave the request half sent, which ends the session.
        FlushLimitHold hold(buf);
        writer.stream(held_rows, rows, held_limit);
    }
    write_list(buf, {make_token<SQ_EOT>()});
    buf.send_packet();
}

// ---- BindBatchWithPutMessage ----

namespace {

// How the rows of a PUT batch travel: their return-type descriptors, whether any parameter
// is a UDT (the descriptors are then sent), and whether every row image has the same size.
struct PutRowForm {
    nb::list cols_desc;
    bool udt = false;
    bool fixed_size = true;
};

PutRowForm put_row_form(const std::vector<Parameter>& params) {
    nb::object var_types = module_attr("VAR_DATATYPES");
    PutRowForm form;
    for (const Parameter& p : params) {
        const InputField& f = nb::cast<const InputField&>(p.field);
        form.udt = form.udt || f.data_type == SQL_TYPE_UDTVAR || f.data_type == SQL_TYPE_UDTFIXED;
        nb::int_ code(f.data_type);
        const int variable = PySequence_Contains(var_types.ptr(), code.ptr());
        if (variable < 0) throw nb::python_error();
        if (variable) form.fixed_size = false;
        form.cols_desc.append(nb::cast(
            new ColDesc(f.data_type, f.extended_id, f.owner_name, f.extended_name, f.length),
            nb::rv_policy::take_ownership));
    }
    return form;
}

// The SQ_PUT tokens of the rows first_row .. first_row + count - 1 of the bind variables:
// one token holding them all by column when the rows have one size or the connection has
// new batches, else one token per row.
class PutRows {
public:
    PutRows(const std::vector<Parameter>& params, nb::handle fields, BindTypingContext ctx,
            std::uint32_t first_row, bool fixed_size, bool newbatch)
        : params_(params),
          fields_(fields),
          ctx_(std::move(ctx)),
          first_row_(first_row),
          fixed_size_(fixed_size),
          newbatch_(newbatch) {}

    void append_to(nb::list& tokens, std::uint32_t count) const {
        if (fixed_size_ || newbatch_) {
            tokens.append(by_column(count));
            return;
        }
        for (std::uint32_t r = 0; r < count; ++r) {
            nb::object put = new_put();
            SQ_PUT& t = nb::cast<SQ_PUT&>(put);
            t.rows.append(row_at(r));
            t.first_row = first_row_ + r;
            tokens.append(put);
        }
    }

private:
    // The value of parameter p at row r as the row image holds it: the bound value as the
    // bind path would send it, converted to the parameter's column type.
    nb::object value_at_row(const Parameter& p, std::uint32_t r) const {
        const std::uint32_t row = first_row_ + r;
        // Held while it is converted: a zone's utcoffset, say, is code of the application's
        // that may replace the list's element.
        const nb::object value = nb::borrow(value_at(p, row));
        return p.codec.put_value(value, ctx_, row);
    }

    // Row r: the values of every bind variable at element first_row + r.
    nb::object row_at(std::uint32_t r) const {
        nb::object row = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(params_.size())));
        if (!row.is_valid()) throw nb::python_error();
        for (std::size_t i = 0; i < params_.size(); ++i)
            PyTuple_SET_ITEM(row.ptr(), i, value_at_row(params_[i], r).release().ptr());
        return row;
    }

    // One token with the rows by column: each parameter's values of the batch's rows as
    // they are held now, without a tuple per row.
    nb::object by_column(std::uint32_t count) const {
        SQ_PUT::Columns columns;
        columns.count = count;
        if (count > 0)
            for (const Parameter& p : params_) value_at(p, first_row_ + count - 1);  // IndexError
        for (const Parameter& p : params_) {
            if (p.values.is_none()) {
                columns.values.push_back(nb::none());
                continue;
            }
            nb::object values = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(count)));
            if (!values.is_valid()) throw nb::python_error();
            for (std::uint32_t r = 0; r < count; ++r)
                PyTuple_SET_ITEM(values.ptr(), r, value_at_row(p, r).release().ptr());
            columns.values.push_back(std::move(values));
        }
        nb::object put = new_put();
        nb::cast<SQ_PUT&>(put).set_columns(std::move(columns));
        return put;
    }

    nb::object new_put() const {
        nb::object put = make_token<SQ_PUT>(nb::borrow(fields_));
        SQ_PUT& t = nb::cast<SQ_PUT&>(put);
        t.fixed_size = fixed_size_;
        t.support_newbatch = newbatch_;
        t.first_row = first_row_;
        return put;
    }

    const std::vector<Parameter>& params_;
    nb::handle fields_;
    BindTypingContext ctx_;
    std::uint32_t first_row_;
    bool fixed_size_;
    bool newbatch_;
};

}  // namespace

void BindBatchWithPutMessage::build_packet_data(SendBuffer& buf) {
    BindCursor& bind_cursor = bind_cursor_of(*this, "BindBatchWithPutMessage");
    std::vector<Parameter> params = parameters_of(bind_cursor);
    bind_value_count(params);  // the count of SQ_RET_TYPE
    if (count > kMaxRows)
        raise_error("ERR_TOO_MANY_BATCH_ROWS",
                    {{"count", nb::int_(count)}, {"limit", nb::int_(kMaxRows)}});
    const std::uint16_t stmt_id =
        wire_statement_id(statement_cursor_of(*this, "BindBatchWithPutMessage"));
    const bool newbatch = connection().support_newbatch;
    PutRowForm form = put_row_form(params);

    nb::list tokens;
    tokens.append(make_token<SQ_ID>(stmt_id));
    tokens.append(make_token<SQ_OPEN>());
    if (form.udt) {
        nb::object ret_type = make_token<SQ_RET_TYPE>(std::move(form.cols_desc));
        nb::cast<SQ_RET_TYPE&>(ret_type).direction = 0;
        tokens.append(ret_type);
    }
    if (newbatch) {
        nb::object header = make_token<SQ_NEWBATCH>();
        SQ_NEWBATCH& batch = nb::cast<SQ_NEWBATCH&>(header);
        batch.row_count = count;
        batch.data_type = form.fixed_size ? kFixedSizeRows : kVariableSizeRows;
        batch.batch_type = kPutBatchType;
        tokens.append(header);
    }
    PutRows(params, bind_cursor.parameter_fields(), bind_cursor.typing_context(), first_row,
            form.fixed_size, newbatch)
        .append_to(tokens, count);
    tokens.append(make_token<SQ_EOT>());
    FlushLimitHold hold(buf);
    write_sqlis_to_buffer(tokens, buf);
}

}  // namespace nivradb
