#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ombrelyte {

// The scheme of an absolute URL, in lower case, or nothing when the text does not parse as
// an absolute URL. Schemes the HTTP client does not speak are returned like any other.
std::optional<std::string> urlScheme(std::string_view url);

}  // namespace ombrelyte
