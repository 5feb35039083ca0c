// ValueCheck: the check that a variable's owner applies to every value stored through
// CyVar::check_and_set_value.
//
// The connection owns the variables and implements the check; the variables sit a layer
// below it and reach it only through this interface. Whoever makes a variable hands it its
// owner object together with the owner's check (new_var, BindPass, DescribeContext); a
// variable restored from a pickle has its check looked up by the resolver that the module
// root hands to bind_var_class (ValueCheckResolver).
#pragma once

#include "impl/common.hpp"

namespace nivradb {

class ValueCheck {
public:
    // `stores_kept_values` promises that check_value returns a value of a DbType unchanged
    // whenever check_keeps_value(type, value) holds: variables then store such values
    // without the call, so that binding a batch costs no call per value.
    explicit ValueCheck(bool stores_kept_values) : stores_kept_values_(stores_kept_values) {}
    virtual ~ValueCheck() = default;
    ValueCheck(const ValueCheck&) = delete;
    ValueCheck& operator=(const ValueCheck&) = delete;

    // Returns the object to store for `value` in a variable of `dbtype`, converted where
    // the type needs it. A value that does not suit the type raises, or, given `was_set`,
    // clears *was_set and returns (the caller sets it to true before the call).
    virtual nb::object check_value(nb::handle dbtype, nb::handle value, bool* was_set) = 0;

    bool stores_kept_values() const noexcept { return stores_kept_values_; }

private:
    const bool stores_kept_values_;
};

}  // namespace nivradb
