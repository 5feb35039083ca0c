// The result side of a cursor: the description of its result columns, one fetch variable
// per column, and the row buffer held in those variables.
//
// A cursor embeds one FetchState. Its life, and who calls what:
//
//   cursor, after a query was prepared and executed:
//       handle_describe(describe_info, context)       column metadata and fetch variables,
//                                                      codecs resolved once for the result
//   request layer, sending a fetch request:
//       set_fetch_array_size(the rows the request asks for)
//   cursor, before sending a fetch request (and when a new execution starts):
//       empty_buffer()
//   request layer, for each row of the fetch reply, with its own row index 0, 1, ...:
//       store_row(image, row_index, encoding, resolver)
//       (then the request's row index + 1 and the cursor's scroll position + 1)
//   cursor, handing rows to the application:
//       fetch_one(rowfactory, rowcount, refill)        fetchone / iteration
//       fetch_rows(max, rowfactory, rowcount, refill)  fetchmany / fetchall: many rows in
//                                                      one call, refilling the buffer with
//                                                      `refill` (the cursor's fetch request)
//       get_fetch_vars()                               the package Var of every column
//
// The fields carry the names that the rest of the driver knows them by; the cursor's
// Python attributes read them directly. Only the operations below replace the per-column
// lists.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "impl/common.hpp"
#include "impl/module/gc_slots.hpp"
#include "impl/sqltype/rows.hpp"
#include "impl/var/column_value.hpp"

namespace nivradb {

class CyVar;
class ValueCheck;

// What describe handling needs of the cursor and its connection.
struct DescribeContext {
    nb::handle cursor;     // the package cursor: handed to output type handlers
    nb::handle conn_impl;  // the cursor's connection: owner of new fetch variables
    // CyCursor.outputtypehandler (None: the connection's applies) and
    // CyConnection.outputtypehandler, held for the whole handling: a handler may replace
    // either attribute, and so may another thread meanwhile.
    nb::object cursor_handler = nb::none();
    nb::object conn_handler = nb::none();
    std::uint32_t arraysize = 1;     // the cursor's arraysize: a handler's Var must hold as many
    bool is_query = false;           // the statement type is a query
    std::string encoding = "utf-8";  // the connection's client_locale: decodes column names
    // The value check of conn_impl, handed to new fetch variables with their owner.
    ValueCheck* value_check = nullptr;
};

// The output type handler that applies (the cursor's, else the connection's), or None. A
// handler object whose __call__ is a bound method is replaced by that method. Sets
// `metadata_form` (only when there is a handler): true when the handler takes exactly two
// parameters, (cursor, metadata); false for the six-parameter form (cursor, name, dbtype,
// size, precision, scale) and for a handler whose signature cannot be inspected.
nb::object get_output_type_handler(nb::handle cursor_handler, nb::handle conn_handler,
                                   bool& metadata_form);

class FetchState {
public:
    // Per result: set by handle_describe.
    std::int32_t column_count = 0;
    nb::list output_fields;                         // of OutputField, the describe token's list
    nb::object column_metadata_impls = nb::none();  // list of CyColumnMetaData per column
    nb::object fetch_vars = nb::none();       // list of package Var per column, made on demand
    nb::object fetch_var_impls = nb::none();  // list of CyVar per column

    // Row buffer: the elements buffer_pos .. buffer_pos + rows_in_buffer - 1 of every fetch
    // variable hold rows received and not yet handed out.
    std::uint32_t fetch_array_size = 0;  // elements every fetch variable holds at least
    std::uint32_t rows_in_buffer = 0;
    std::uint32_t buffer_pos = 0;
    std::int32_t last_row_index = 0;  // element of the last row stored
    bool has_more_rows = false;       // a fetch request may still bring rows

    // Builds the column metadata and a fetch variable per column from the describe token
    // (SQ_DESCRIBE). For a statement that is not a query, or a result without columns,
    // the three lists hold None only. Handler errors, ERR_DATATYPE_NOT_SUPPORTED and
    // ERR_INCONSISTENT_DATATYPES propagate; the columns before a failing one are complete.
    void handle_describe(nb::handle describe_info, const DescribeContext& context);

    // Every fetch variable holds at least `n` elements from now on (grown in place).
    void set_fetch_array_size(std::uint32_t n);

    // Empties the row buffer (before a fetch request, or when a new execution starts).
    void empty_buffer() noexcept { rows_in_buffer = buffer_pos = 0; }
    // Passes over the next `n` buffered rows (fewer than rows_in_buffer) without handing
    // them out: a scroll cursor moved ahead inside its buffer.
    void skip_rows(std::uint32_t n) noexcept {
        buffer_pos += n;
        rows_in_buffer -= n;
    }

    // Decodes one row image and stores its values as element `row_index` of the fetch
    // variables (growing them when the row index reaches fetch_array_size): references go
    // through `resolver`, then each variable's conversion and outconverter apply. Then
    // rows_in_buffer = row_index + 1 and last_row_index = row_index. An error stops at the
    // failing column and moves no counter.
    void store_row(ByteView image, std::uint32_t row_index, const std::string& encoding,
                   ColumnValueResolver* resolver);

    // store_row in two steps, for rows decoded as their reply is read and stored when it is
    // handled. Both need can_decode_rows().
    bool can_decode_rows() const noexcept { return described_ && decoder_.has_value(); }
    // Values per decoded row.
    std::size_t row_width() const noexcept { return decoder_->column_count(); }
    // Decodes a row image into out[0 .. row_width()): no conversion, no application code.
    void decode_row(ByteView image, const std::string& encoding, nb::object* out);
    // Stores decoded values (taken from `values`) as store_row stores a row image's.
    void store_decoded_row(nb::object* values, std::uint32_t row_index,
                           ColumnValueResolver* resolver);

    // The values that a statement with a RETURNING clause gives back for one row: after a
    // describe handling of the statement (not a query), the row image is decoded with its
    // description and the i-th value is appended to the list that element `row_index` of
    // out_vars[i] holds (the variable of the i-th output parameter, a CyVar object). Each
    // variable is described as a column named "return_col" and converted when its class
    // differs from the column's; the outconverter applies to values that are not None.
    // ERR_DML_RETURNING_NO_COLUMN when the description has no columns; ERR_INVALID_REPLY
    // when the row carries fewer values than there are output parameters.
    void store_returning_row(ByteView image, std::uint32_t row_index, const std::string& encoding,
                             const std::vector<nb::object>& out_vars,
                             ColumnValueResolver* resolver);

    // The next row (a tuple, or what `rowfactory` makes of its values) or None when the
    // result has no more rows. An empty buffer is refilled by `refill` while has_more_rows
    // says rows may come. Counts the row in `rowcount`; an error (of refill or rowfactory)
    // leaves the row in the buffer.
    nb::object fetch_one(nb::handle rowfactory, std::uint64_t& rowcount,
                         const std::function<void()>& refill);
    // The next buffered row as a new reference when rows of plain columns are kept as
    // their tuples and no row factory applies; nullptr (nothing taken) otherwise, and when
    // the buffer is empty: fetch_one then serves. The cursor's iteration calls it per row.
    PyObject* take_plain_row(nb::handle rowfactory) noexcept {
        if (!rows_as_tuples_ || rows_in_buffer == 0 || !rowfactory.is_none() ||
            buffer_pos >= row_tuples_.size())
            return nullptr;
        PyObject* row = row_tuples_[buffer_pos].ptr();
        if (!row) return nullptr;
        ++buffer_pos;
        --rows_in_buffer;
        return Py_NewRef(row);
    }
    // Up to `max_rows` rows as a list, refilling the buffer as fetch_one does; fewer only at
    // the end of the result. Rows handed out before an error are counted in `rowcount`.
    nb::list fetch_rows(std::uint64_t max_rows, nb::handle rowfactory, std::uint64_t& rowcount,
                        const std::function<void()>& refill);
    // The same rows appended to `rows`.
    void append_rows(const nb::list& rows, std::uint64_t max_rows, nb::handle rowfactory,
                     std::uint64_t& rowcount, const std::function<void()>& refill);

    // The package Var of every column, made on first request and kept; None before a
    // describe handling. The rows in the buffer are in the variables from then on.
    nb::object get_fetch_vars();

    // Puts the buffered rows that went straight into tuples into their fetch variables and
    // stores every later row there too: for callers that read the variables' values.
    void keep_rows_in_vars();

    // Drops the buffered rows' values (a description is used again for a new result).
    void clear_row_values();

    // The row decoder of the current description (also for statements that are not
    // queries, whose RETURNING rows it decodes); nullptr before one.
    const RowDecoder* row_decoder() const noexcept { return decoder_ ? &*decoder_ : nullptr; }

    // Cycle collection: the variables, column metadata and buffered rows; clearing leaves
    // no description and an empty buffer.
    int traverse(const GcVisit& visit) const;
    void clear_references() noexcept;

private:
    struct Column {
        nb::object var_obj;  // keeps the variable alive while it is resolved here
        CyVar* var = nullptr;
        nb::object column_type;  // the column's DbType
        ColumnValueKind kind = ColumnValueKind::plain;
        bool decimal_col = false;  // the column is a DECIMAL
        // A DECIMAL column into a variable whose conversion is the number-to-float
        // converter: the decoder gives the converted value at once.
        bool decimal_as_float = false;
    };

    void init_fetch_vars(std::uint32_t count);
    nb::object create_fetch_var(const DescribeContext& context, nb::handle handler,
                                bool metadata_form, std::size_t pos, nb::handle metadata);
    // Decides, for each column, whether the decoder gives its converted value at once.
    void resolve_columns();
    void build_decoder();
    // Whether every column's decoded value is what the application gets: no reference to
    // resolve, no conversion, no outconverter, no variable handed out.
    bool plain_columns_only() const;
    nb::object next_row(nb::handle rowfactory);

    bool described_ = false;       // a query's description completed
    std::vector<Column> columns_;  // complete only after a successful describe handling
    std::optional<RowDecoder> decoder_;
    nb::object number_to_float_;       // the converter that decimal_as_float stands for
    std::vector<nb::object> scratch_;  // decoded values of the row being stored
    // Rows of plain columns are decoded straight into their tuples and kept here, element
    // `row_index` per row, instead of one value per fetch variable: until a variable is
    // handed out nothing but the row tuple shows the values, so none is stored in a
    // variable and read back. keep_rows_in_vars puts them there when one is.
    bool rows_as_tuples_ = false;
    std::vector<nb::object> row_tuples_;
    std::size_t row_tuples_stored_ = 0;  // elements stored since the last clear_row_values
};

}  // namespace nivradb
