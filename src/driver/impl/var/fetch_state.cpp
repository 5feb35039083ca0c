#include "impl/var/fetch_state.hpp"

#include <utility>

#include "impl/instance_checks.hpp"
#include "impl/module/defaults.hpp"
#include "impl/module_state.hpp"
#include "impl/sqli/describe.hpp"
#include "impl/sqltype/datetime_api.hpp"
#include "impl/sqltype/db_type.hpp"
#include "impl/sqltype/sqltype.hpp"
#include "impl/utils.hpp"
#include "impl/var/column_metadata.hpp"
#include "impl/var/conversions.hpp"
#include "impl/var/var.hpp"

namespace nivradb {

namespace {

[[noreturn]] void invalid_reply(const char* detail) {
    raise_error("ERR_INVALID_REPLY", {{"detail", nb::str(detail)}});
}

// Which name of a string table does not decode: "the name of column N" for the first
// name that fails alone, else the table as a whole.
nb::object undecodable_name(std::string_view table, const std::string& encoding) {
    std::size_t column = 1;
    for (std::size_t start = 0; start <= table.size(); ++column) {
        std::size_t end = table.find('\0', start);
        if (end == std::string_view::npos) end = table.size();
        PyObject* name = decoded_or_null(table.data() + start, static_cast<Py_ssize_t>(end - start),
                                         encoding.c_str(), "strict");
        if (!name) {
            PyErr_Clear();
            return checked(PyUnicode_FromFormat("the name of column %zu", column));
        }
        Py_DECREF(name);
        start = end + 1;
    }
    return nb::str("the column names");
}

// The column names of a describe token: its string table, decoded, split at zero bytes. A
// table that does not decode in `encoding` raises the DataError ERR_UNDECODABLE_TEXT naming
// the column: the reply was read whole, so the session goes on.
nb::list column_names(nb::handle string_table, const std::string& encoding) {
    if (string_table.is_none()) return nb::list();
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(string_table.ptr(), &data, &size) != 0) throw nb::python_error();
    PyObject* decoded = decoded_or_null(data, size, encoding.c_str(), "strict");
    if (!decoded) {
        nb::python_error error;
        if (!error.matches(PyExc_UnicodeDecodeError)) throw error;
        raise_undecodable_text(
            error, undecodable_name({data, static_cast<std::size_t>(size)}, encoding), encoding);
    }
    nb::object text = nb::steal(decoded);
    nb::object separator = checked(PyUnicode_FromOrdinal(0));
    return nb::steal<nb::list>(checked(PyUnicode_Split(text.ptr(), separator.ptr(), -1)).release());
}

const OutputField& output_field(nb::handle obj) {
    return cast_or_type_error<OutputField>(obj, "OutputField");
}

std::uint8_t internal_type_of(nb::handle dbtype) {
    return as_db_type(dbtype).internal_type;
}

// A handler's result must be a package Var holding at least `arraysize` elements.
void verify_var(nb::handle handler, nb::handle result, std::uint32_t arraysize) {
    const nb::object& var_class = state().py_type_var;
    if (!is_instance_of(result, var_class)) raise_expecting_var("output", handler, result);
    nb::object count = result.attr("num_elements");
    nb::int_ required(arraysize);
    const int too_small = PyObject_RichCompareBool(required.ptr(), count.ptr(), Py_GT);
    if (too_small < 0) throw nb::python_error();
    if (too_small)
        raise_error("ERR_INCORRECT_VAR_ARRAYSIZE",
                    {{"var_arraysize", count}, {"required_arraysize", required}});
}

// Stores into one of the per-column lists, which Python code (a type handler) can reach and
// change while the description is handled: a list that lost the position raises.
void set_item(nb::handle list, std::size_t i, nb::handle value) {
    if (PyObject_SetItem(list.ptr(), nb::int_(i).ptr(), value.ptr()) != 0) throw nb::python_error();
}

// The row of `count` decoded values, taken from `values`. A row holding no object that the
// cycle collector tracks can be in no cycle. The interpreter stops tracking such a tuple at
// its first collection; untracking it at once spares every collection that runs while rows
// pile up the walk over them. With `untracked_values` the column types tell so already, and
// no value is looked at (each would be a load from memory the decoding left long ago).
nb::object row_tuple(nb::object* values, std::size_t count, bool untracked_values) {
    nb::object row = checked(PyTuple_New(static_cast<Py_ssize_t>(count)));
    bool holds_only_atoms = true;
    for (std::size_t i = 0; i < count; ++i) {
        PyObject* value = values[i].release().ptr();
        if (!untracked_values && PyType_IS_GC(Py_TYPE(value))) holds_only_atoms = false;
        PyTuple_SET_ITEM(row.ptr(), static_cast<Py_ssize_t>(i), value);
    }
    if (holds_only_atoms) PyObject_GC_UnTrack(row.ptr());
    return row;
}

nb::object list_of_none(std::size_t n) {
    nb::object list = checked(PyList_New(static_cast<Py_ssize_t>(n)));
    for (std::size_t i = 0; i < n; ++i)
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(Py_None));
    return list;
}

}  // namespace

nb::object get_output_type_handler(nb::handle cursor_handler, nb::handle conn_handler,
                                   bool& metadata_form) {
    nb::object handler = nb::borrow(cursor_handler.is_none() ? conn_handler : cursor_handler);
    if (handler.is_none()) return handler;

    // An object whose __call__ is a bound method is called through that method, so that its
    // parameters are counted without `self`.
    PyObject* call = PyObject_GetAttrString(handler.ptr(), "__call__");
    if (!call) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
    } else {
        nb::object bound = nb::steal(call);
        if (PyMethod_Check(call)) handler = bound;
    }

    nb::object signature = module_attr("inspect").attr("signature");
    nb::object sig;
    try {
        sig = call_foreign(signature, {handler}, ExitWait::none);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        metadata_form = false;
        return handler;
    }
    nb::object parameters = sig.attr("parameters");
    metadata_form = nb::len(parameters) == 2;
    return handler;
}

void FetchState::init_fetch_vars(std::uint32_t count) {
    column_metadata_impls = list_of_none(count);
    fetch_vars = list_of_none(count);
    fetch_var_impls = list_of_none(count);
}

void FetchState::handle_describe(nb::handle describe_info, const DescribeContext& context) {
    const SQ_DESCRIBE& describe = cast_or_type_error<SQ_DESCRIBE>(describe_info, "SQ_DESCRIBE");
    described_ = false;
    columns_.clear();
    decoder_.reset();
    rows_as_tuples_ = false;
    row_tuples_.clear();
    row_tuples_stored_ = 0;

    has_more_rows = true;
    column_count = describe.column_count;
    init_fetch_vars(describe.column_count);
    bool metadata_form = false;
    nb::object handler =
        get_output_type_handler(context.cursor_handler, context.conn_handler, metadata_form);
    output_fields = describe.output_fields;

    const std::size_t field_count = nb::len(output_fields);
    if (field_count == 0 || !context.is_query) {
        build_decoder();
        return;
    }

    nb::list names = column_names(describe.string_table, context.encoding);
    const std::size_t name_count = nb::len(names);
    const auto count = static_cast<std::size_t>(column_count);
    std::vector<nb::object> metadata(count), vars(count);
    // Every column is described before any variable is made: a description that fails
    // raises its own error before an output type handler runs (whose error would take its
    // place), and a handler that reads the cursor's description sees all of it.
    for (std::size_t i = 0; i < count; ++i) {
        if (i >= name_count) invalid_reply("the description names fewer columns than it has");
        if (i >= field_count) invalid_reply("the description describes fewer columns than it has");
        metadata[i] = make_column_metadata(names[i], output_field(output_fields[i]));
        set_item(column_metadata_impls, i, metadata[i]);
    }
    for (std::size_t i = 0; i < count; ++i)
        vars[i] = create_fetch_var(context, handler, metadata_form, i, metadata[i]);
    columns_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        Column c;
        c.var_obj = vars[i];
        c.var = &as_var(c.var_obj);
        c.column_type = as_column_metadata(metadata[i]).dbtype;
        c.kind = column_value_kind(c.column_type);
        c.decimal_col = output_field(output_fields[i]).col_type == SQL_TYPE_DECIMAL;
        columns_.push_back(std::move(c));
    }
    resolve_columns();
    build_decoder();
    // A handler's variable is the handler's to read and change: its rows go through it.
    rows_as_tuples_ = handler.is_none() && plain_columns_only();
    described_ = true;
}

bool FetchState::plain_columns_only() const {
    if (!decoder_ || decoder_->column_count() != columns_.size()) return false;
    if (PyList_Check(fetch_vars.ptr())) {
        for (nb::handle var : fetch_vars)
            if (!var.is_none()) return false;
    }
    for (const Column& c : columns_) {
        if (c.kind != ColumnValueKind::plain || !c.var->outconverter.is_none()) return false;
        if (!c.decimal_as_float && !c.var->conv_func.is_none()) return false;
    }
    return true;
}

nb::object FetchState::create_fetch_var(const DescribeContext& context, nb::handle handler,
                                        bool metadata_form, std::size_t pos, nb::handle metadata) {
    const CyColumnMetaData& meta = as_column_metadata(metadata);

    nb::object result = nb::none();
    if (!handler.is_none()) {
        if (metadata_form) {
            nb::object wrapped = call_foreign_method(
                state().py_type_fetchinfo, "_create_with_cyobj", {metadata}, ExitWait::none);
            result = call_foreign(handler, {context.cursor, wrapped}, ExitWait::none);
        } else {
            result = call_foreign(handler,
                                  {context.cursor, meta.name, meta.dbtype, nb::int_(meta.size),
                                   nb::int_(meta.precision), nb::int_(meta.scale)},
                                  ExitWait::none);
        }
    }

    nb::object var_obj;
    CyVar* var = nullptr;
    if (!result.is_none()) {
        verify_var(handler, result, context.arraysize);
        var_obj = result.attr("_cyobj");
        var = &as_var(var_obj);
        var->column_metadata = nb::borrow(metadata);
        if (var->num_elements < fetch_array_size) {
            var->num_elements = fetch_array_size;
            var->finalize_init();
        }
        set_item(fetch_vars, pos, result);
    } else {
        auto made = new_var(context.conn_impl, context.value_check);
        var_obj = std::move(made.first);
        var = made.second;
        var->num_elements = fetch_array_size;
        nb::object type = meta.dbtype;
        const CyDefaults& defaults = driver_defaults();
        const std::uint16_t num = as_db_type(type).num;
        if (num == DB_TYPE_NUM_NUMBER) {
            if (!defaults.fetch_decimals) type = module_attr("DB_TYPE_BINARY_FLOAT");
        } else if (!defaults.fetch_lobs && (num == DB_TYPE_NUM_CLOB || num == DB_TYPE_NUM_NCLOB ||
                                            num == DB_TYPE_NUM_BLOB)) {
            type = module_attr("DB_TYPE_VARCHAR");
        }
        var->dbtype = type;
        var->column_metadata = nb::borrow(metadata);
        var->finalize_init();
    }
    set_item(fetch_var_impls, pos, var_obj);

    if (internal_type_of(meta.dbtype) != internal_type_of(var->dbtype))
        conversion_helper(var->dbtype, var->conv_func, meta.dbtype);
    return var_obj;
}

void FetchState::resolve_columns() {
    PyObject* converter = PyDict_GetItemWithError(
        state().converter_dict.ptr(), nb::make_tuple(static_cast<int>(INTERNAL_TYPE_NUMBER),
                                                     static_cast<int>(INTERNAL_TYPE_BINARY_FLOAT))
                                          .ptr());
    if (!converter && PyErr_Occurred()) throw nb::python_error();
    number_to_float_ = converter ? nb::borrow(converter) : nb::none();
    for (Column& c : columns_)
        c.decimal_as_float = c.decimal_col && c.kind == ColumnValueKind::plain &&
                             !number_to_float_.is_none() && c.var->conv_func.is(number_to_float_);
}

void FetchState::build_decoder() {
    std::vector<ColumnDesc> descs;
    std::vector<nb::object> names;
    const std::size_t field_count = nb::len(output_fields);
    descs.reserve(field_count);
    for (std::size_t i = 0; i < field_count; ++i) {
        ColumnDesc desc = column_desc_of(output_field(output_fields[i]));
        if (i < columns_.size()) desc.decimal_as_binary_float = columns_[i].decimal_as_float;
        descs.push_back(desc);
    }
    // The column names, for the errors that name a column.
    if (PyList_Check(column_metadata_impls.ptr())) {
        for (nb::handle meta : nb::borrow<nb::list>(column_metadata_impls))
            names.push_back(meta.is_none() ? nb::object() : as_column_metadata(meta).name);
    }
    decoder_.emplace(descs, std::move(names));
}

void FetchState::set_fetch_array_size(std::uint32_t n) {
    fetch_array_size = n;
    if (!PyList_Check(fetch_var_impls.ptr())) return;
    // Growing a variable drops the values it replaces, which may run Python code.
    for (nb::handle entry : snapshot(fetch_var_impls)) {
        if (entry.is_none()) continue;
        as_var(entry).grow_to(n);
    }
}

void FetchState::store_row(ByteView image, std::uint32_t row_index, const std::string& encoding,
                           ColumnValueResolver* resolver) {
    if (!can_decode_rows()) invalid_reply("a row arrived for a result that is not described");
    scratch_.resize(row_width());
    decode_row(image, encoding, scratch_.data());
    store_decoded_row(scratch_.data(), row_index, resolver);
}

void FetchState::decode_row(ByteView image, const std::string& encoding, nb::object* out) {
    if (rows_as_tuples_) {
        decoder_->decode_to(image, encoding, out);
        return;
    }
    // A handler's variable serves each cursor that gets it: when another description gave it
    // another conversion since, the decoder must stop converting for it.
    for (const Column& c : columns_) {
        if (c.decimal_as_float && !c.var->conv_func.is(number_to_float_)) {
            resolve_columns();
            build_decoder();
            break;
        }
    }
    decoder_->decode_to(image, encoding, out);
}

void FetchState::store_decoded_row(nb::object* values, std::uint32_t row_index,
                                   ColumnValueResolver* resolver) {
    if (row_index >= fetch_array_size) set_fetch_array_size(row_index + 1);
    if (rows_as_tuples_) {
        nb::object row = row_tuple(values, columns_.size(), decoder_->makes_untracked_values());
        if (row_tuples_.size() <= row_index) row_tuples_.resize(row_index + 1);
        // The tuple it replaces is a row handed out already or one of an earlier fetch.
        row_tuples_[row_index] = std::move(row);
        if (row_index >= row_tuples_stored_) row_tuples_stored_ = row_index + 1;
        last_row_index = static_cast<std::int32_t>(row_index);
        rows_in_buffer = row_index + 1;
        return;
    }
    if (row_width() < columns_.size()) invalid_reply("a row has fewer values than columns");

    for (std::size_t i = 0; i < columns_.size(); ++i) {
        const Column& c = columns_[i];
        CyVar& var = *c.var;
        // Most columns store the decoded value as it is: no reference to resolve, no
        // conversion, no outconverter. It goes into its element in place.
        PyObject* list = var.values.ptr();
        if (c.kind == ColumnValueKind::plain && (c.decimal_as_float || var.conv_func.is_none()) &&
            var.outconverter.is_none() && PyList_CheckExact(list) &&
            row_index < static_cast<std::size_t>(PyList_GET_SIZE(list))) {
            PyObject* replaced = PyList_GET_ITEM(list, static_cast<Py_ssize_t>(row_index));
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(row_index), values[i].release().ptr());
            var.note_stored(row_index);
            Py_XDECREF(replaced);
            continue;
        }
        nb::object value = std::move(values[i]);
        if (!value.is_none()) {
            if (c.kind != ColumnValueKind::plain) {
                if (!resolver)
                    raise_error("ERR_FEATURE_NOT_AVAILABLE",
                                {{"feature", nb::str("fetching values kept on the server")}});
                value = resolver->resolve(c.kind, c.column_type, std::move(value), var);
            }
            if (!value.is_none() && !c.decimal_as_float && !var.conv_func.is_none()) {
                const nb::object convert = var.conv_func;  // held for the call
                value = call_foreign(convert, {value}, ExitWait::none);
            }
        }
        value = apply_outconverter(var, std::move(value), true);
        var.set_scalar_value(row_index, value);
    }
    last_row_index = static_cast<std::int32_t>(row_index);
    rows_in_buffer = row_index + 1;
}

void FetchState::store_returning_row(ByteView image, std::uint32_t row_index,
                                     const std::string& encoding,
                                     const std::vector<nb::object>& out_vars,
                                     ColumnValueResolver* resolver) {
    const std::size_t field_count = nb::len(output_fields);
    if (field_count == 0 || !decoder_) raise_error("ERR_DML_RETURNING_NO_COLUMN");
    if (out_vars.size() > field_count)
        invalid_reply("a returned row has fewer values than the statement has output parameters");
    decoder_->decode_into(image, encoding, scratch_);
    nb::str column_name("return_col");
    for (std::size_t i = 0; i < out_vars.size(); ++i) {
        CyVar& var = as_var(out_vars[i]);
        nb::object metadata = make_column_metadata(column_name, output_field(output_fields[i]));
        var.column_metadata = metadata;
        const nb::object& column_type = as_column_metadata(metadata).dbtype;
        if (internal_type_of(column_type) != internal_type_of(var.dbtype))
            conversion_helper(var.dbtype, var.conv_func, column_type);
        nb::object value = process_column_data(std::move(scratch_[i]), var, resolver);
        value = apply_outconverter(var, std::move(value), false);
        nb::object element = var.get_scalar_value(row_index);
        call_foreign_method(element, "append", {value}, ExitWait::none);
    }
}

nb::object FetchState::next_row(nb::handle rowfactory) {
    if (!described_) invalid_reply("rows are buffered for a result that is not described");
    if (rows_as_tuples_) {
        if (buffer_pos >= row_tuples_.size() || !row_tuples_[buffer_pos].is_valid())
            invalid_reply("a buffered row is missing");
        // The tuple stays in the buffer, as values stay in their variables, until a later
        // row takes its place.
        nb::object row = row_tuples_[buffer_pos];
        if (!rowfactory.is_none())
            row = call_foreign(rowfactory, row, nb::handle(), ExitWait::none);
        ++buffer_pos;
        --rows_in_buffer;
        return row;
    }
    const std::size_t n = columns_.size();
    nb::object row = checked(PyTuple_New(static_cast<Py_ssize_t>(n)));
    // A row holding no object that the cycle collector tracks can be in no cycle. The
    // interpreter stops tracking such a tuple at its first collection; untracking it at
    // once spares every collection that runs while rows pile up the walk over them.
    bool holds_only_atoms = true;
    for (std::size_t i = 0; i < n; ++i) {
        const CyVar& var = *columns_[i].var;
        PyObject* list = var.values.ptr();
        const auto pos = static_cast<Py_ssize_t>(buffer_pos);
        PyObject* value = PyList_CheckExact(list) && pos < PyList_GET_SIZE(list)
                              ? Py_NewRef(PyList_GET_ITEM(list, pos))
                              : var.get_scalar_value(buffer_pos).release().ptr();
        if (PyType_IS_GC(Py_TYPE(value))) holds_only_atoms = false;
        PyTuple_SET_ITEM(row.ptr(), static_cast<Py_ssize_t>(i), value);
    }
    if (holds_only_atoms) PyObject_GC_UnTrack(row.ptr());
    if (!rowfactory.is_none()) row = call_foreign(rowfactory, row, nb::handle(), ExitWait::none);
    ++buffer_pos;
    --rows_in_buffer;
    return row;
}

nb::object FetchState::fetch_one(nb::handle rowfactory, std::uint64_t& rowcount,
                                 const std::function<void()>& refill) {
    if (rows_in_buffer == 0) {
        if (!has_more_rows || !refill) return nb::none();
        empty_buffer();
        refill();
        if (rows_in_buffer == 0) return nb::none();
    }
    nb::object row = next_row(rowfactory);
    ++rowcount;
    return row;
}

nb::list FetchState::fetch_rows(std::uint64_t max_rows, nb::handle rowfactory,
                                std::uint64_t& rowcount, const std::function<void()>& refill) {
    nb::list rows;
    append_rows(rows, max_rows, rowfactory, rowcount, refill);
    return rows;
}

void FetchState::append_rows(const nb::list& rows, std::uint64_t max_rows, nb::handle rowfactory,
                             std::uint64_t& rowcount, const std::function<void()>& refill) {
    std::uint64_t taken = 0;
    while (taken < max_rows) {
        if (rows_in_buffer == 0) {
            if (!has_more_rows || !refill) break;
            empty_buffer();
            refill();
            if (rows_in_buffer == 0) break;
        }
        while (rows_in_buffer > 0 && taken < max_rows) {
            PyObject* plain = take_plain_row(rowfactory);
            const nb::object row = plain ? nb::steal(plain) : next_row(rowfactory);
            if (PyList_Append(rows.ptr(), row.ptr()) != 0) throw nb::python_error();
            ++rowcount;
            ++taken;
        }
    }
}

void FetchState::keep_rows_in_vars() {
    if (!rows_as_tuples_) return;
    // Every element holds the last row stored there, handed out or not, as a variable does.
    for (std::uint32_t row = 0; row < row_tuples_.size(); ++row) {
        nb::handle tuple = row_tuples_[row];
        if (!tuple.is_valid()) continue;
        for (std::size_t i = 0; i < columns_.size(); ++i)
            columns_[i].var->set_scalar_value(
                row, nb::borrow(PyTuple_GET_ITEM(tuple.ptr(), static_cast<Py_ssize_t>(i))));
    }
    rows_as_tuples_ = false;
    row_tuples_.clear();
    row_tuples_stored_ = 0;
}

void FetchState::clear_row_values() {
    // Only the rows stored since the last clear, the vector kept at its size: a short
    // result of a statement run again and again costs only its own rows.
    for (std::size_t i = 0; i < row_tuples_stored_ && i < row_tuples_.size(); ++i)
        row_tuples_[i].reset();
    row_tuples_stored_ = 0;
}

nb::object FetchState::get_fetch_vars() {
    if (fetch_vars.is_none()) return fetch_vars;
    keep_rows_in_vars();
    const std::size_t n = nb::len(fetch_vars);
    for (std::size_t i = 0; i < n; ++i) {
        if (!fetch_vars[i].is_none()) continue;
        nb::object impl = fetch_var_impls[i];
        if (impl.is_none()) continue;  // a column whose description failed
        fetch_vars[i] =
            call_foreign_method(state().py_type_var, "_create_with_cyobj", {impl}, ExitWait::none);
    }
    return fetch_vars;
}

int FetchState::traverse(const GcVisit& visit) const {
    if (int result = visit(fetch_vars, fetch_var_impls, column_metadata_impls)) return result;
    for (const Column& column : columns_)
        if (int result = visit(column.var_obj)) return result;
    return visit.each(row_tuples_);
}

void FetchState::clear_references() noexcept {
    described_ = false;
    rows_as_tuples_ = false;
    has_more_rows = false;
    column_count = 0;
    empty_buffer();
    decoder_.reset();
    // Moved out first: the objects they drop may run code, which then finds them empty.
    std::vector<Column> columns = std::move(columns_);
    columns_.clear();
    std::vector<nb::object> rows = std::move(row_tuples_);
    row_tuples_.clear();
    row_tuples_stored_ = 0;
    fetch_vars = nb::none();
    fetch_var_impls = nb::none();
    column_metadata_impls = nb::none();
}

}  // namespace nivradb
