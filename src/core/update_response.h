#pragma once

#include <string>
#include <string_view>

namespace ombrelyte {

// The classified answer of the update service; compared as exact lower-case text.
using ResponseCode = std::string;

inline constexpr std::string_view kCodeGood = "good";
inline constexpr std::string_view kCodeNochg = "nochg";
inline constexpr std::string_view kCodeBadauth = "badauth";
inline constexpr std::string_view kCodeNotfqdn = "notfqdn";
inline constexpr std::string_view kCodeNohost = "nohost";
inline constexpr std::string_view kCodeAbuse = "abuse";
inline constexpr std::string_view kCodeBadparam = "badparam";
inline constexpr std::string_view kCode911 = "911";
inline constexpr std::string_view kCodeUnknown = "unknown";

struct Response {
  ResponseCode code;
  // The answer as sent (at most 4096 bytes), trimmed of white space; for an empty answer
  // the untrimmed body.
  std::string raw;
  // The address named after the code word in canonical form, or "".
  std::string reportedIp;

  // "good" or "nochg".
  bool isSuccess() const;
  // A permanent refusal: "badauth", "notfqdn", "nohost", "abuse" or "badparam". Neither
  // this nor isSuccess ("911", "unknown") is a transient failure.
  bool isFatal() const;
};

// Classifies an answer by its first word (any letter case; "dnserr" counts as "911",
// anything unrecognised or no word at all as "unknown") and takes a valid address from the
// second word.
Response parseResponse(std::string_view answer);

// The code for an empty answer: 401 badauth, 403 abuse, 400 badparam, 500 and above 911,
// anything else unknown.
ResponseCode mapByHttpStatus(long status);

}  // namespace ombrelyte
