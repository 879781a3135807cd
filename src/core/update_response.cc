#include "core/update_response.h"

#include "base/text.h"
#include "core/ip_address.h"

namespace ombrelyte {

std::string_view responseCodeName(ResponseCode code) {
  switch (code) {
    case ResponseCode::kGood:
      return "good";
    case ResponseCode::kNochg:
      return "nochg";
    case ResponseCode::kBadauth:
      return "badauth";
    case ResponseCode::kNotfqdn:
      return "notfqdn";
    case ResponseCode::kNohost:
      return "nohost";
    case ResponseCode::kAbuse:
      return "abuse";
    case ResponseCode::kBadparam:
      return "badparam";
    case ResponseCode::k911:
      return "911";
    case ResponseCode::kUnknown:
      break;
  }
  return "unknown";
}

bool Response::isSuccess() const {
  return code == ResponseCode::kGood || code == ResponseCode::kNochg;
}

bool Response::isFatal() const {
  switch (code) {
    case ResponseCode::kBadauth:
    case ResponseCode::kNotfqdn:
    case ResponseCode::kNohost:
    case ResponseCode::kAbuse:
    case ResponseCode::kBadparam:
      return true;
    case ResponseCode::kGood:
    case ResponseCode::kNochg:
    case ResponseCode::k911:
    case ResponseCode::kUnknown:
      break;
  }
  return false;
}

Response parseResponse(std::string_view answer) {
  Response response;
  response.raw = std::string(trimSpace(answer));
  const auto words = splitFields(response.raw);
  const std::string first = words.empty() ? std::string() : toLowerAscii(words[0]);
  response.code = ResponseCode::kUnknown;
  for (ResponseCode code :
       {ResponseCode::kGood, ResponseCode::kNochg, ResponseCode::kBadauth, ResponseCode::kNotfqdn,
        ResponseCode::kNohost, ResponseCode::kAbuse, ResponseCode::kBadparam, ResponseCode::k911}) {
    if (first == responseCodeName(code)) response.code = code;
  }
  if (first == "dnserr") response.code = ResponseCode::k911;
  if (words.size() >= 2) response.reportedIp = normalizeIp(words[1]);
  return response;
}

ResponseCode mapByHttpStatus(long status) {
  if (status == 401) return ResponseCode::kBadauth;
  if (status == 403) return ResponseCode::kAbuse;
  if (status == 400) return ResponseCode::kBadparam;
  if (status >= 500) return ResponseCode::k911;
  return ResponseCode::kUnknown;
}

}  // namespace ombrelyte
