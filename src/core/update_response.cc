#include "core/update_response.h"

#include "base/text.h"
#include "core/ip_address.h"

namespace ombrelyte {

std::string_view updateCodeName(UpdateCode code) {
  switch (code) {
    case UpdateCode::kGood:
      return "good";
    case UpdateCode::kNochg:
      return "nochg";
    case UpdateCode::kBadauth:
      return "badauth";
    case UpdateCode::kNotfqdn:
      return "notfqdn";
    case UpdateCode::kNohost:
      return "nohost";
    case UpdateCode::kAbuse:
      return "abuse";
    case UpdateCode::kBadparam:
      return "badparam";
    case UpdateCode::k911:
      return "911";
    case UpdateCode::kUnknown:
      break;
  }
  return "unknown";
}

bool UpdateResponse::isSuccess() const {
  return code == UpdateCode::kGood || code == UpdateCode::kNochg;
}

bool UpdateResponse::isFatal() const {
  switch (code) {
    case UpdateCode::kBadauth:
    case UpdateCode::kNotfqdn:
    case UpdateCode::kNohost:
    case UpdateCode::kAbuse:
    case UpdateCode::kBadparam:
      return true;
    case UpdateCode::kGood:
    case UpdateCode::kNochg:
    case UpdateCode::k911:
    case UpdateCode::kUnknown:
      break;
  }
  return false;
}

UpdateResponse parseUpdateResponse(std::string_view answer) {
  UpdateResponse response;
  response.raw = std::string(trimSpace(answer));
  const auto words = splitFields(response.raw);
  const std::string first = words.empty() ? std::string() : toLowerAscii(words[0]);
  response.code = UpdateCode::kUnknown;
  for (UpdateCode code :
       {UpdateCode::kGood, UpdateCode::kNochg, UpdateCode::kBadauth, UpdateCode::kNotfqdn,
        UpdateCode::kNohost, UpdateCode::kAbuse, UpdateCode::kBadparam, UpdateCode::k911}) {
    if (first == updateCodeName(code)) response.code = code;
  }
  if (first == "dnserr") response.code = UpdateCode::k911;
  if (words.size() >= 2) response.reportedIp = normalizeIp(words[1]);
  return response;
}

UpdateCode updateCodeForHttpStatus(long status) {
  if (status == 401) return UpdateCode::kBadauth;
  if (status == 403) return UpdateCode::kAbuse;
  if (status == 400) return UpdateCode::kBadparam;
  if (status >= 500) return UpdateCode::k911;
  return UpdateCode::kUnknown;
}

}  // namespace ombrelyte
