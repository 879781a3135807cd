#pragma once

#include <string>
#include <string_view>

namespace ombrelyte {

// The classified answer of the update service; compared as exact lower-case text.
using ResponseCode = std::string;

inline constexpr std::string_view CodeGood = "good";
inline constexpr std::string_view CodeNochg = "nochg";
inline constexpr std::string_view CodeBadauth = "badauth";
inline constexpr std::string_view CodeNotfqdn = "notfqdn";
inline constexpr std::string_view CodeNohost = "nohost";
inline constexpr std::string_view CodeAbuse = "abuse";
inline constexpr std::string_view CodeBadparam = "badparam";
inline constexpr std::string_view Code911 = "911";
inline constexpr std::string_view CodeUnknown = "unknown";

struct Response {
  ResponseCode Code;
  // The answer as sent (at most 4096 bytes), trimmed of white space; for an empty answer
  // the untrimmed body.
  std::string Raw;
  // The address named after the code word in canonical form, or "".
  std::string ReportedIP;

  // "good" or "nochg".
  bool IsSuccess() const;
  // A permanent refusal: "badauth", "notfqdn", "nohost", "abuse" or "badparam". Neither
  // this nor IsSuccess ("911", "unknown") is a transient failure.
  bool IsFatal() const;
};

// Classifies an answer by its first word (any letter case; "dnserr" counts as "911",
// anything unrecognised or no word at all as "unknown") and takes a valid address from the
// second word.
Response ParseResponse(std::string_view answer);

// The code for an empty answer: 401 badauth, 403 abuse, 400 badparam, 500 and above 911,
// anything else unknown.
ResponseCode mapByHTTPStatus(long status);

}  // namespace ombrelyte
