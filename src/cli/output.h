#pragma once

#include <string_view>

namespace ombrelyte::cli {

// Write errors on the two streams are ignored everywhere: there is nobody left to tell.
void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

}  // namespace ombrelyte::cli
