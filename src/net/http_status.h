#pragma once

#include <string_view>

namespace ombrelyte::net {

// The standard reason phrase of an HTTP status code, or "" for codes without one.
std::string_view standardReasonPhrase(long status);

}  // namespace ombrelyte::net
