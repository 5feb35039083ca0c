// The driver-wide defaults object: new cursors copy arraysize and prefetchrows from it,
// fetch variables consult fetch_lobs and fetch_decimals.
#pragma once

#include <cstdint>

#include "impl/common.hpp"

namespace nivradb {

struct CyDefaults {
    std::uint32_t arraysize = 1;
    bool fetch_lobs = true;
    bool fetch_decimals = false;
    std::uint32_t prefetchrows = 2;
};

// The one defaults object the driver reads (state().c_defaults, published as DEFAULTS).
CyDefaults& driver_defaults();

}  // namespace nivradb
