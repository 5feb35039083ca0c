// Variables: typed arrays of values. All elements of a variable share one database type
// (a DbType); each element holds one Python object, None for NULL and for an element that
// never received a value.
//
// One class serves both owners:
//   - bind variables: one per parameter position, one element per row to bind; values
//     enter through check_and_set_value (the connection's value check) and leave through
//     get_scalar_value;
//   - fetch variables: one per result column, one element per row of a fetch batch; the
//     row store (impl/var/fetch_state.hpp) writes decoded values straight into `values`.
//
// The package wraps a variable in its Var class (`_create_with_cyobj`, `_cyobj`).
#pragma once

#include <cstdint>
#include <utility>

#include "impl/common.hpp"
#include "impl/module/gc_slots.hpp"

namespace nivradb {

class DbType;
class ValueCheck;

class CyVar {
public:
    // Applied by the row store to each fetched value that is not None (and to None when
    // convert_nulls is set), after conv_func, before the value is stored.
    nb::object outconverter = nb::none();
    // Applied to each value given to check_and_set_value, before the value check.
    nb::object inconverter = nb::none();
    std::uint32_t num_elements = 0;  // at least 1 once `values` exists
    bool convert_nulls = false;
    nb::object dbtype = nb::none();           // DbType or None; set once when the variable is typed
    nb::object column_metadata = nb::none();  // _column_metadata: fetch side only
    nb::object values = nb::none();           // _values: list of num_elements entries
    nb::object conv_func = nb::none();        // _conv_func: column class -> variable class
    // Elements at or past this one hold None: nothing was stored there since `values` was
    // made or last cleared (it only ever grows in between).
    std::uint32_t stored_end = 0;

    // A new list of num_elements None entries (num_elements 0 becomes 1) replaces `values`.
    void finalize_init();
    // Makes the variable hold at least `num_rows` elements for a bind pass; growing drops
    // every stored value, a large enough variable keeps them.
    void on_reset_bind(std::uint32_t num_rows);
    // Grows the variable in place to `n` elements, keeping the stored values (None for the
    // new ones); a variable that holds as many already is left alone.
    void grow_to(std::uint32_t n);

    // Records a store into element `pos` by code that writes `values` in place.
    void note_stored(std::uint32_t pos) noexcept {
        if (pos >= stored_end) stored_end = pos + 1;
    }
    // Sets every element stored since the last clear back to None; the others hold None
    // already, so a long variable of which few rows were used costs only those rows.
    void clear_stored_values();

    // values[pos] = value, unchecked. TypeError without a value array, IndexError beyond it.
    void set_scalar_value(std::uint32_t pos, nb::handle value);
    // values[pos], shared with the array; the same errors as set_scalar_value.
    nb::object get_scalar_value(std::uint32_t pos) const;
    // _conn_impl: the owner whose value check applies (the connection, or None).
    const nb::object& conn_impl() const noexcept { return conn_impl_; }
    // Ties the variable to `conn_impl` and the value check it has (nullptr for none).
    void set_owner(nb::handle conn_impl, ValueCheck* value_check);

    // The checked store: inconverter, then the owner's value check, then the store.
    // Given `was_set` (which the caller set to true), a value the check refuses clears the
    // flag and stores nothing instead of raising.
    void check_and_set_value(std::uint32_t pos, nb::handle value, bool* was_set = nullptr);

    // Types the variable from a DbType, an ApiType (its first member) or one of the Python
    // types int, float, Decimal, str, bytes, bool, date, datetime and timedelta.
    void set_type_info_from_type(nb::handle typ);
    // Types the variable from a value; a variable typed already must get the same type.
    void set_type_info_from_value(nb::handle value);

    // A new list of all num_elements values.
    nb::list get_all_values() const;

    // Cycle collection (module/gc_slots.hpp): the converters, the values and the owner, which
    // may lead back to the variable. Clearing drops the converters and the owner (the
    // variable then stores values unchecked, as one without an owner does); the list of
    // values stays, since it clears itself.
    int traverse(const GcVisit& visit) const;
    void clear_references() noexcept;

private:
    // True when the owner's value check would store `value` as it stands: no inconverter,
    // a check that stores kept values, a DbType, and a value that check_keeps_value says
    // the type keeps. Every value of a batch asks, so the type is verified once and
    // remembered while `dbtype` holds it.
    bool check_keeps(nb::handle value);

    nb::object conn_impl_ = nb::none();
    ValueCheck* value_check_ = nullptr;  // conn_impl_'s check; it lives while conn_impl_ does
    nb::object verified_dbtype_;         // dbtype when it was found to be a DbType
    const DbType* verified_type_ = nullptr;
};

// The variable behind a handle; TypeError for anything else.
CyVar& as_var(nb::handle obj);

// A new variable (its Python object) with every field at its initial value except its
// owner: `conn_impl` and that object's value check (nullptr for none).
std::pair<nb::object, CyVar*> new_var(nb::handle conn_impl, ValueCheck* value_check);

// CyCursor.create_var: a new variable of type `typ` with `num_elements` elements, tied to
// the cursor's connection `conn_impl` and its value check, wrapped in the package's Var
// class. Argument conversions run first, so a refused argument makes nothing.
nb::object create_var(nb::handle conn_impl, ValueCheck* value_check, nb::handle typ,
                      nb::handle num_elements, nb::handle inconverter, nb::handle outconverter,
                      nb::handle convert_nulls);

}  // namespace nivradb
