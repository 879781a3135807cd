#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ombrelyte::net {

// The scheme of an absolute URL, in lower case, or nothing when the text does not parse as
// an absolute URL. Schemes the HTTP client does not speak are returned like any other.
std::optional<std::string> urlScheme(std::string_view url);

// The host of an absolute URL, in lower case and without a trailing dot (an address literal
// as written, IPv6 in brackets), or nothing when the text does not parse or names no host.
std::optional<std::string> urlHost(std::string_view url);

}  // namespace ombrelyte::net
