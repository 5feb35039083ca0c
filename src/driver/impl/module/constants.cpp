/*
 * Publishes fixed numbers on the module: the statement-type sets go into the module state as
 * tuples for the driver's own use, while limits and login constants become module attributes.
 */
#include "impl/module/constants.hpp"

#include <cstddef>
#include <utility>

#include "impl/bindings.hpp"
#include "impl/module_state.hpp"

namespace nivradb {
namespace {

constexpr std::int64_t kAutocommitStmts[] = {14, 15, 29};
constexpr std::int64_t kAutobeginStmts[] = {55};
// 55 is also in kAutobeginStmts, so the sets overlap and membership in one does not rule out the
// other.
constexpr std::int64_t kNotAutocommitAutobeginStmts[] = {6, 4, 33, 5, 32, 159, 56, 2, 3, 55};

constexpr std::pair<const char*, std::int64_t> kLimits[] = {
    {"INIT_BUFFER_SIZE", kInitBufferSize},
    {"MAX_BUFFER_SIZE", kMaxBufferSize},
    {"MAX_SQLCHAR_SIZE", kMaxSqlcharSize},
    {"MIN_SQLINT", kMinSqlint},
    {"MAX_SQLINT", kMaxSqlint},
    {"MIN_SQLBIGINT", kMinSqlbigint},
    {"MAX_SQLBIGINT", kMaxSqlbigint},
};

// N is deduced from the array, so a table can grow without other edits. The list collects the
// items in table order because a tuple is fixed once made.
template <std::size_t N>
nb::tuple int_tuple(const std::int64_t (&values)[N]) {
    nb::list items;
    for (std::int64_t v : values) items.append(nb::int_(v));
    return nb::tuple(items);
}

}  // namespace

void setup_statement_sets_and_limits(nb::module_& m) {
    ModuleState& st = state();
    st.autocommit_stmts = int_tuple(kAutocommitStmts);
    st.autobegin_stmts = int_tuple(kAutobeginStmts);
    st.not_autocommit_autobegin_stmts = int_tuple(kNotAutocommitAutobeginStmts);

    for (const auto& [name, value] : kLimits) m.attr(name) = nb::int_(value);
}

void setup_login_constants(nb::module_& m) {
    m.attr("ASF_AMBIG_SEOL") = nb::int_(kAsfAmbigSeol);
    m.attr("SLTYPE_CONREJ") = nb::int_(kSltypeConrej);
    m.attr("SLTYPE_REDIRECT") = nb::int_(kSltypeRedirect);
}

}  // namespace nivradb
