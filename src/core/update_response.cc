#include "core/update_response.h"

#include <array>

#include "base/text.h"
#include "core/ip_address.h"

namespace ombrelyte {

bool Response::isSuccess() const { return code == kCodeGood || code == kCodeNochg; }

bool Response::isFatal() const {
  return code == kCodeBadauth || code == kCodeNotfqdn || code == kCodeNohost ||
         code == kCodeAbuse || code == kCodeBadparam;
}

Response parseResponse(std::string_view answer) {
  Response response;
  response.raw = std::string(trimSpace(answer));
  const auto words = splitFields(response.raw);
  const std::string first = words.empty() ? std::string() : toLowerAscii(words[0]);
  static constexpr std::array<std::string_view, 7> kSelf = {
      kCodeGood, kCodeNochg, kCodeBadauth, kCodeNotfqdn, kCodeNohost, kCodeAbuse, kCodeBadparam};
  response.code = std::string(kCodeUnknown);
  for (std::string_view code : kSelf) {
    if (first == code) response.code = std::string(code);
  }
  if (first == "911" || first == "dnserr") response.code = std::string(kCode911);
  if (words.size() >= 2) {
    if (auto ip = normalizeIp(words[1])) response.reportedIp = std::move(*ip);
  }
  return response;
}

ResponseCode mapByHttpStatus(long status) {
  if (status == 401) return std::string(kCodeBadauth);
  if (status == 403) return std::string(kCodeAbuse);
  if (status == 400) return std::string(kCodeBadparam);
  if (status >= 500) return std::string(kCode911);
  return std::string(kCodeUnknown);
}

}  // namespace ombrelyte
