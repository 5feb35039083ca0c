// nivradb._testing: reaches the core's internal operations that Python cannot reach
// through nivradb.driver, so that tests can drive buffers, tokens and codecs directly.
// Compiled into nivradb.driver itself, and only in a build with NIVRADB_TESTING=ON (never
// a release wheel): the tests work on the one core, state and type registry of the
// process, not on a second copy of them.
#include "impl/module_state.hpp"
#include "testing/bindings.hpp"

namespace nivradb::testing {

namespace {

constexpr const char* kModuleName = "nivradb._testing";
constexpr const char* kPackageName = "nivradb";

}  // namespace

void add_testing_module() {
    nb::module_ m = nb::steal<nb::module_>(PyModule_New(kModuleName));
    if (!m.is_valid()) throw nb::python_error();
    m.doc() = "Test-only access to the internals of nivradb.driver.";
    bind_packet(m);
    bind_tokens(m);
    bind_codecs(m);
    bind_codecs_temporal(m);
    bind_reply_tokens(m);
    bind_binding(m);
    bind_module_state(m);
    bind_vars(m);
    bind_login(m);
    bind_messages(m);
    bind_connection_readers(m);
    bind_lob_structs(m);
    bind_lobs(m);
    bind_cursor(m);
    // Imported by its name as any submodule of the package is: the import system finds
    // it in sys.modules, and the package, which is importing the driver right now,
    // gets it as an attribute.
    nb::dict modules = nb::borrow<nb::dict>(nb::module_::import_("sys").attr("modules"));
    modules[kModuleName] = m;
    if (modules.contains(kPackageName)) modules[kPackageName].attr("_testing") = m;
}

}  // namespace nivradb::testing
