#include "impl/module/constants.hpp"

#include <array>
#include <utility>

#include "impl/bindings.hpp"
#include "impl/module_state.hpp"

namespace nivradb {
namespace {

// DB_TYPE_MAPPING in the order its entries are made: column key -> database type number.
constexpr std::pair<std::int32_t, std::int32_t> kDbTypeMapping[] = {
    {1, 2009},    {2, 2009},    {17, 2009},   {52, 2009}, {6, 2009},  {18, 2009},
    {53, 2009},   {4, 2007},    {3, 2007},    {5, 2010},  {0, 2003},  {15, 2004},
    {13, 2001},   {16, 2002},   {63, 2001},   {64, 2002}, {43, 2031}, {2004, 2027},
    {2005, 2026}, {2007, 2024}, {2008, 2006}, {7, 2011},  {10, 2012}, {65, 2013},
    {14, 2015},  // the text key "INTERVAL_YM" follows here
    {2000, 2019}, {2001, 2017}, {2002, 2018}, {11, 2034}, {12, 2035}, {45, 2022},
    {2003, 2021},
};
constexpr std::size_t kIntervalYmPosition = 25;  // entries made before the text key
constexpr std::int32_t kIntervalYmNumber = 2016;

constexpr std::int64_t kVarDatatypes[] = {13, 16, 63, 64, 40};
constexpr std::int64_t kAutocommitStmts[] = {14, 15, 29};
constexpr std::int64_t kAutobeginStmts[] = {55};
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

template <std::size_t N>
nb::tuple int_tuple(const std::int64_t (&values)[N]) {
    nb::list items;
    for (std::int64_t v : values) items.append(nb::int_(v));
    return nb::tuple(items);
}

}  // namespace

void setup_builtin_tables(nb::module_& m) {
    nb::list var_datatypes;
    for (std::int64_t code : kVarDatatypes) var_datatypes.append(nb::int_(code));
    m.attr("VAR_DATATYPES") = var_datatypes;

    ModuleState& st = state();
    st.autocommit_stmts = int_tuple(kAutocommitStmts);
    st.autobegin_stmts = int_tuple(kAutobeginStmts);
    st.not_autocommit_autobegin_stmts = int_tuple(kNotAutocommitAutobeginStmts);

    for (const auto& [name, value] : kLimits) m.attr(name) = nb::int_(value);

    nb::dict mapping;
    for (std::size_t i = 0; i < std::size(kDbTypeMapping); ++i) {
        if (i == kIntervalYmPosition) mapping[kIntervalYmKey] = nb::int_(kIntervalYmNumber);
        mapping[nb::int_(kDbTypeMapping[i].first)] = nb::int_(kDbTypeMapping[i].second);
    }
    m.attr("DB_TYPE_MAPPING") = mapping;
}

void setup_login_constants(nb::module_& m) {
    m.attr("ASF_AMBIG_SEOL") = nb::int_(kAsfAmbigSeol);
    m.attr("SLTYPE_CONREJ") = nb::int_(kSltypeConrej);
    m.attr("SLTYPE_REDIRECT") = nb::int_(kSltypeRedirect);
}

}  // namespace nivradb
