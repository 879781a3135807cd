#pragma once

#include <string_view>

#include "base/result.h"

namespace ombrelyte {

// The longest host name the DNS can carry, in its text form without a final dot.
inline constexpr std::size_t kMaxHostnameLength = 253;
// The longest label between two dots.
inline constexpr std::size_t kMaxLabelLength = 63;

// Whether `name`, exactly as given, is a host name the update service can be asked about: at
// least two labels of letters, digits and hyphens (so IDNA A-labels like "xn--mnchen-3ya" too)
// of 1 to 63 characters each, none beginning or ending with a hyphen, the last not all digits,
// at most 253 characters, no final dot.
//
// Contract: on a refusal one German sentence naming the fault. Where the text holds a usable
// name (a pasted URL, "user@host", "host:port", "host/path", a final dot, blanks around it),
// the sentence ends by offering it ("… — meinten Sie 'home.example.net'?"); otherwise it says
// what is expected. The empty text is refused too; callers that word a missing name
// themselves test for it first.
Status checkHostname(std::string_view name);

}  // namespace ombrelyte
