// Readies the date, decimal, date-time and interval codec classes at their places in the
// codec readying order.
#include "impl/sqltype/interval.hpp"
#include "impl/sqltype/timestamp_tz.hpp"

namespace nivradb {

void bind_date_codecs(nb::module_& m) {
    bind_codec<SQLDATE, SQLINT>(m, "SQLDATE");
}

void bind_decimal_codecs(nb::module_& m) {
    bind_codec<SQLDECIMAL, SQLType>(m, "SQLDECIMAL");
    bind_codec<SQLDTIME, SQLDECIMAL>(m, "SQLDTIME");
    bind_codec<SQLTIMESTAMP_TZ, SQLDTIME>(m, "SQLTIMESTAMP_TZ");
    bind_codec<SQLINTERVAL, SQLDECIMAL>(m, "SQLINTERVAL");
}

}  // namespace nivradb
