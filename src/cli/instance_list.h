#pragma once

#include <string>

#include "core/locations.h"

namespace ombrelyte::cli {

// The block of `status` that names the further instances below `base`, one line each with
// the host name of its configuration and its daemon's last cycle; the empty text while there
// is none. Only reads.
std::string instanceList(const Locations& base);

}  // namespace ombrelyte::cli
