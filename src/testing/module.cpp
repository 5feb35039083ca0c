// nivradb._testing: reaches the core's internal operations that Python cannot reach
// through nivradb.driver, so that tests can drive buffers, tokens and codecs directly.
// Compiled into nivradb.driver itself, and only in a build with NIVRADB_TESTING=ON (never
// a release wheel): the tests work on the one core, state and type registry of the
// process, not on a second copy of them.
#include "testing/bindings.hpp"

namespace {

constexpr const char* kModuleName = "nivradb._testing";
constexpr const char* kPackageName = "nivradb";

}  // namespace

// The functions of every file of src/testing, bound into the module `m`.
static void bind_testing_functions(nb::module_& m);

void nivradb::testing::add_testing_module() {
    nb::module_ m = nb::steal<nb::module_>(PyModule_New(kModuleName));
    if (!m.is_valid()) throw nb::python_error();
    m.doc() = "Test-only access to the internals of nivradb.driver.";
    bind_testing_functions(m);
    // Imported by its name as any submodule of the package is: the import system finds
    // it in sys.modules, and the package, which is importing the driver right now,
    // gets it as an attribute.
    nb::dict modules = nb::borrow<nb::dict>(nb::module_::import_("sys").attr("modules"));
    modules[kModuleName] = m;
    if (modules.contains(kPackageName)) modules[kPackageName].attr("_testing") = m;
}

static void bind_testing_functions(nb::module_& m) {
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
