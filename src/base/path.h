#pragma once

#include <string>
#include <string_view>

namespace ombrelyte {

// Lexical path helpers: doubled separators, "." and "name/.." removed, no trailing
// separator; "." for nothing.
std::string cleanPath(std::string_view path);
std::string joinPath(std::string_view dir, std::string_view name);
// Everything before the last separator, cleaned; "." when there is none.
std::string parentDir(std::string_view path);
// The last element.
std::string baseName(std::string_view path);

}  // namespace ombrelyte
