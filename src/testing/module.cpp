// nivradb._testing: reaches the core's internal operations that Python cannot reach
// through nivradb.driver, so that tests can drive buffers, tokens and codecs directly.
// Built only with NIVRADB_TESTING=ON; never shipped in a release wheel.
#include "impl/module_state.hpp"
#include "testing/bindings.hpp"

NB_MODULE(_testing, m) {
    nb::module_::import_("nivradb.driver");
    nivradb::attach_state();
    nivradb::testing::bind_packet(m);
    nivradb::testing::bind_tokens(m);
    nivradb::testing::bind_codecs(m);
    nivradb::testing::bind_codecs_temporal(m);
    nivradb::testing::bind_reply_tokens(m);
    nivradb::testing::bind_binding(m);
    nivradb::testing::bind_module_state(m);
    nivradb::testing::bind_vars(m);
    nivradb::testing::bind_login(m);
    nivradb::testing::bind_messages(m);
    nivradb::testing::bind_connection_readers(m);
    nivradb::testing::bind_lob_structs(m);
    nivradb::testing::bind_lobs(m);
    nivradb::testing::bind_cursor(m);
}
