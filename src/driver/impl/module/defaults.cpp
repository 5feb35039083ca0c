/*
 * Exposes CyDefaults to Python and keeps one instance shared by the module state and the DEFAULTS
 * attribute, so a change made through Python is what driver_defaults() reads. bind_defaults_class
 * must run before setup_defaults, which looks the class up on the module.
 */
#include "impl/module/defaults.hpp"

#include "impl/bindings.hpp"
#include "impl/module/attributes.hpp"
#include "impl/module/pickling.hpp"
#include "impl/module_state.hpp"
#include "impl/utils.hpp"

namespace nivradb {

CyDefaults& driver_defaults() {
    // Refers to the instance inside the Python object, not a copy; setup_defaults must have stored
    // it first.
    return nb::cast<CyDefaults&>(state().c_defaults);
}

void bind_defaults_class(nb::module_& m) {
    nb::class_<CyDefaults> cls(m, "CyDefaults");
    cls.def(nb::init<>());
    // The conversion runs before the assignment, so a value it rejects by throwing leaves the old
    // setting in place.
    define_attribute(
        cls, "arraysize", [](const CyDefaults& d) { return d.arraysize; },
        [](CyDefaults& d, nb::handle v) { d.arraysize = to_uint32(v); });
    define_attribute(
        cls, "fetch_lobs", [](const CyDefaults& d) { return d.fetch_lobs; },
        [](CyDefaults& d, nb::handle v) { d.fetch_lobs = truth_of(v); });
    define_attribute(
        cls, "fetch_decimals", [](const CyDefaults& d) { return d.fetch_decimals; },
        [](CyDefaults& d, nb::handle v) { d.fetch_decimals = truth_of(v); });
    define_attribute(
        cls, "prefetchrows", [](const CyDefaults& d) { return d.prefetchrows; },
        [](CyDefaults& d, nb::handle v) { d.prefetchrows = to_uint32(v); });

    register_state_pickling<CyDefaults>(
        cls, {
                 pickle_member("arraysize", &CyDefaults::arraysize),
                 pickle_member("fetch_decimals", &CyDefaults::fetch_decimals),
                 pickle_member("fetch_lobs", &CyDefaults::fetch_lobs),
                 pickle_member("prefetchrows", &CyDefaults::prefetchrows),
             });
}

void setup_defaults(nb::module_& m) {
    ModuleState& st = state();
    st.c_defaults = m.attr("CyDefaults")();
    // Rebinding DEFAULTS from Python does not replace the instance held in the state; only changes
    // to its attributes reach the driver.
    m.attr("DEFAULTS") = st.c_defaults;
}

}  // namespace nivradb
