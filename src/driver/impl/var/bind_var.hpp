// Bind variables: one BindVar per parameter position of a cursor's statement, holding the
// variable (CyVar) whose elements are the values bound at that position, one per row.
//
// The functions below fill a cursor's list of bind variables (its `bind_vars` field, a
// list or None) from rows of Python values. A position keeps its variable across rows and
// executions while the variable's type accepts the first value of each bind pass; a value
// it refuses replaces the variable by one typed from the value (through the input type
// handler first). Within the rest of a pass every value must fit the type the pass
// settled, or, where the driver chose that type from a value, go with the rows before it
// (var/later_row_value.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "impl/common.hpp"
#include "impl/module/gc_slots.hpp"

namespace nivradb {

class CyVar;
class ValueCheck;
struct BindPass;

class BindVar {
public:
    BindVar() = default;
    BindVar(const BindVar&) = delete;
    BindVar& operator=(const BindVar&) = delete;
    virtual ~BindVar() = default;

    // Makes a one-element variable of type `typ` (a DbType, an ApiType or a Python type)
    // belonging to `conn_impl`, whose value check is `value_check`; `var` stays as it was.
    virtual void _create_var_from_type(nb::handle conn_impl, ValueCheck* value_check,
                                       nb::handle typ);
    // A package Var is used as it is; None leaves the position without a variable; any
    // other object is taken as a type.
    virtual void _set_by_type(nb::handle conn_impl, ValueCheck* value_check, nb::handle typ);
    // Makes a variable of `num_elements` elements typed from `value`.
    virtual void _create_var_from_value(nb::handle conn_impl, ValueCheck* value_check,
                                        nb::handle value, std::uint32_t num_elements);
    // Stores `value` at element `row_num` of this position, making or replacing the
    // variable where needed.
    virtual void _set_by_value(const BindPass& pass, nb::handle value, std::uint32_t row_num,
                               bool defer);

    // The value of this position's variable at `element`; None without a variable.
    nb::object get_value(std::uint32_t element) const;

    // Replaces the variable (a CyVar, or None).
    void set_var_impl(nb::object impl);

    // Cycle collection (module/gc_slots.hpp): the variable and its package Var, whose values
    // and converters may lead back; clearing leaves the position without a variable.
    int traverse(const GcVisit& visit) const { return visit(var, var_impl); }
    void clear_references() noexcept {
        var_ptr_ = nullptr;
        var = nb::none();
        var_impl = nb::none();
    }
    CyVar* var_ptr() const { return var_ptr_; }

    nb::object var = nb::none();       // the package Var of this position, or None
    nb::object var_impl = nb::none();  // the CyVar holding the values, or None
    nb::object name = nb::none();      // never set by positional binding
    std::int64_t pos = 0;              // 1-based parameter position
    bool has_value = false;            // a value was stored in the current bind pass

private:
    // Who typed the variable.
    enum class TypedBy {
        caller,  // setinputsizes, a type handler, or a Var given as the value
        value,   // the driver, from a value: a later row of a batch may widen its type, or
                 // have its value converted, to go with the rows before it
        none,    // the driver, for a None: it carries no type, and the next pass's first
                 // value that is not None types the position afresh
    };

    CyVar* var_ptr_ = nullptr;  // the C++ object behind var_impl
    TypedBy typed_by_ = TypedBy::caller;
};

// One bind pass: what binding needs of the cursor and the rows.
struct BindPass {
    nb::handle cursor;                  // the package cursor, handed to the input type handler
    nb::handle conn_impl;               // the cursor's CyConnection: new variables belong to it
    ValueCheck* value_check = nullptr;  // conn_impl's value check, handed to new variables
    // The input type handler, or None: held for the whole pass, which the handler itself
    // or another thread may end by replacing the cursor's or connection's handler.
    nb::object type_handler = nb::none();
    std::uint32_t num_elements = 1;  // rows in the pass: the size of new variables
    // The number of parameters of the statement, when known: a row with another number
    // of values is refused before anything is stored.
    std::optional<std::size_t> param_count;
    // The statement's parameter descriptions (a list of InputField, or unset), which an
    // error about a value names with its parameter; in a batch (`batch`) also its row.
    nb::handle input_fields;
    bool batch = false;
    // The statement's text (or unset), held for the pass like the handler: a row of values
    // for a statement without markers is refused with a hint when the text marks them in
    // another style.
    nb::object statement;
};

// Raises ERR_WRONG_PARAMETER_COUNT for `given` values where the statement has `expected`
// parameters. When it has none and its text holds %s or :name, the error says that
// markers are written as ? (its details then hold other_markers=True).
[[noreturn]] void raise_wrong_parameter_count(std::size_t expected, std::size_t given,
                                              nb::handle statement);

// The input type handler of a cursor: its own when it has one, else the connection's.
nb::object input_type_handler(nb::handle cursor_handler, nb::handle connection_handler);

// Begins a bind pass of `num_rows` rows: every variable grows to at least that many
// elements and every position is marked as having no value yet.
void reset_bind_vars(nb::handle bind_vars, std::uint32_t num_rows);

// Binds one row by position as row `row_num` of the pass; `defer` (every row of a batch
// but the last) leaves a position without a variable while its values are None, so that
// the first real value types it. Makes `bind_vars` a list when it is None. The list ends
// up exactly as long as the row: positions beyond it are dropped, so no value of an
// earlier execution can be sent for them.
void bind_values(nb::object& bind_vars, const BindPass& pass, nb::handle row, std::uint32_t row_num,
                 bool defer);

// Binds one row as a whole pass (a single execution).
void bind_one(nb::object& bind_vars, const BindPass& pass, nb::handle row);

// Binds every row of `rows` (a list) as one pass; the first failing row stops it, the
// rows before it stay bound. `pass.num_elements` is set from the row count.
void bind_many(nb::object& bind_vars, BindPass pass, nb::handle rows);

// Declares the parameter types before an execution: `bind_vars` becomes a new list with
// one bind variable per entry of `args` (a tuple), `input_sizes_set` becomes true; returns
// get_bind_vars().
nb::list setinputsizes(nb::object& bind_vars, bool& input_sizes_set, nb::handle conn_impl,
                       ValueCheck* value_check, nb::handle args);

// The package Var of every position (None for a position without a variable); wrappers
// made here are kept, so later calls return the same objects.
nb::list get_bind_vars(nb::handle bind_vars);

}  // namespace nivradb
