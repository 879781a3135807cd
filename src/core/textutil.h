#pragma once

// The white-space helpers live in core/text.h; this header keeps the names the update
// protocol code uses.
#include "core/text.h"

namespace ombrelyte {

// The text with ASCII letters in lower case; other bytes unchanged.
inline std::string asciiLower(std::string_view text) { return toLowerASCII(text); }

}  // namespace ombrelyte
