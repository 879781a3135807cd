#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ombrelyte {

// The classified answer of the update service.
enum class UpdateCode {
  kGood,
  kNochg,
  kBadauth,
  kNotfqdn,
  kNohost,
  kAbuse,
  kBadparam,
  k911,
  kUnknown,
};

// The code's lower-case word: "good", "nochg", ..., "911", "unknown".
std::string_view updateCodeName(UpdateCode code);

struct UpdateResponse {
  UpdateCode code;
  // The answer as sent (at most 4096 bytes), trimmed of white space; for an empty answer
  // the untrimmed body.
  std::string raw;
  // The address named after the code word, in canonical form.
  std::optional<std::string> reportedIp;
  // The HTTP status the answer came with; 0 where none is known.
  long httpStatus = 0;

  // "good" or "nochg".
  bool isSuccess() const;
  // A permanent refusal: "badauth", "notfqdn", "nohost", "abuse" or "badparam". Neither
  // this nor isSuccess ("911", "unknown") is a transient failure.
  bool isFatal() const;
};

// Classifies an answer by its first word (any letter case; "dnserr" counts as "911",
// anything unrecognised or no word at all as "unknown") and takes a valid address from the
// second word.
UpdateResponse parseUpdateResponse(std::string_view answer);

// The answer as log lines and messages quote it, on one line with control characters escaped:
// the answer text itself, but for an HTML page (a proxy's or a server's error page, never the
// service's own words) "HTTP <status>, HTML-Seite: <title>" with the title's white space
// folded and cut after 120 characters, or "HTTP <status>, HTML-Seite ohne Titel".
std::string answerForDisplay(const UpdateResponse& response);

// The code for an empty answer: 401 badauth, 403 abuse, 400 badparam, 500 and above 911,
// anything else unknown.
UpdateCode updateCodeForHttpStatus(long status);

}  // namespace ombrelyte
