#include "core/update_response.h"

#include <array>

#include "base/text.h"
#include "core/ip_address.h"

namespace ombrelyte {

bool Response::IsSuccess() const { return Code == CodeGood || Code == CodeNochg; }

bool Response::IsFatal() const {
  return Code == CodeBadauth || Code == CodeNotfqdn || Code == CodeNohost || Code == CodeAbuse ||
         Code == CodeBadparam;
}

Response ParseResponse(std::string_view answer) {
  Response response;
  response.Raw = std::string(trimSpace(answer));
  const auto words = splitFields(response.Raw);
  const std::string first = words.empty() ? std::string() : toLowerASCII(words[0]);
  static constexpr std::array<std::string_view, 7> kSelf = {
      CodeGood, CodeNochg, CodeBadauth, CodeNotfqdn, CodeNohost, CodeAbuse, CodeBadparam};
  response.Code = std::string(CodeUnknown);
  for (std::string_view code : kSelf) {
    if (first == code) response.Code = std::string(code);
  }
  if (first == "911" || first == "dnserr") response.Code = std::string(Code911);
  if (words.size() >= 2) {
    if (auto ip = NormalizeIP(words[1])) response.ReportedIP = std::move(*ip);
  }
  return response;
}

ResponseCode mapByHTTPStatus(long status) {
  if (status == 401) return std::string(CodeBadauth);
  if (status == 403) return std::string(CodeAbuse);
  if (status == 400) return std::string(CodeBadparam);
  if (status >= 500) return std::string(Code911);
  return std::string(CodeUnknown);
}

}  // namespace ombrelyte
