/*
 * Turns the update service's text answer into a code and an optional address, and such a result
 * into one line fit for logs. parseUpdateResponse leaves httpStatus at 0, so a caller that knows
 * the status must fill it in before answerForDisplay can quote it. updateCodeForHttpStatus is the
 * separate way to a code when there is no text to classify.
 */
#include "core/update_response.h"

#include <algorithm>
#include <utility>

#include "base/text.h"
#include "core/ip_address.h"

namespace ombrelyte {
namespace {

// A page title longer than this is cut; a title is a heading, not a paragraph.
constexpr std::size_t kTitleCharacters = 120;

// Expects lower-case text with "<" as its very first byte, so an answer that merely mentions a tag
// later on is still quoted as it is.
bool looksLikeHtml(std::string_view lowered) {
  return lowered.starts_with("<") && (lowered.find("<html") != std::string_view::npos ||
                                      lowered.find("<title") != std::string_view::npos);
}

// The title's text: white space runs folded to one blank, the five entities of plain markup
// decoded, cut after kTitleCharacters characters with "…".
std::string foldTitle(std::string_view title) {
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}};
  std::string out;
  std::size_t characters = 0;
  bool blank = false;
  for (std::size_t i = 0; i < title.size();) {
    if (std::string_view(" \t\n\r\f\v").find(title[i]) != std::string_view::npos) {
      // White space is only noted here and written before the next piece, so leading and trailing
      // blanks vanish.
      blank = !out.empty();
      ++i;
      continue;
    }
    std::string_view piece;
    for (const auto& [entity, text] : kEntities) {
      // An entity is decoded once and its result not scanned again: "&amp;lt;" gives "&lt;", not
      // "<".
      if (title.substr(i).starts_with(entity)) {
        piece = text;
        i += entity.size();
        break;
      }
    }
    if (piece.empty()) {
      // The minimum of one byte keeps the loop moving should the sequence length come back as 0.
      piece = title.substr(i, std::max<std::size_t>(utf8SequenceLength(title, i), 1));
      i += piece.size();
    }
    // The pending blank counts too: after 119 characters, a blank and a letter would make 121, so
    // the title ends there without the blank. Exactly 120 characters pass uncut.
    if (characters + (blank ? 2 : 1) > kTitleCharacters) return out + "…";
    if (blank) {
      out += ' ';
      ++characters;
      blank = false;
    }
    out += piece;
    ++characters;
  }
  return out;
}

}  // namespace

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
  // A new code must join this list as well as updateCodeName, or its word stays unknown.
  for (UpdateCode code :
       {UpdateCode::kGood, UpdateCode::kNochg, UpdateCode::kBadauth, UpdateCode::kNotfqdn,
        UpdateCode::kNohost, UpdateCode::kAbuse, UpdateCode::kBadparam, UpdateCode::k911}) {
    if (first == updateCodeName(code)) response.code = code;
  }
  if (first == "dnserr") response.code = UpdateCode::k911;
  if (words.size() >= 2) response.reportedIp = normalizeIp(words[1]);
  return response;
}

std::string answerForDisplay(const UpdateResponse& response) {
  const std::string lowered = toLowerAscii(response.raw);
  if (!looksLikeHtml(lowered)) return escapeControl(response.raw);
  const std::string page = response.httpStatus != 0
                               ? "HTTP " + std::to_string(response.httpStatus) + ", HTML-Seite"
                               : "HTML-Seite";
  // Positions found in the lowered copy are used on raw, which works because ASCII lowering keeps
  // the bytes in place. For "<title>Oops</title>" open is 6 and close 11, so 11 - 6 - 1 = 4 bytes
  // are taken.
  const std::size_t tag = lowered.find("<title");
  const std::size_t open = tag == std::string::npos ? tag : lowered.find('>', tag);
  if (open == std::string::npos) return page + " ohne Titel";
  const std::size_t close = lowered.find("</title", open);
  // Without a closing tag the rest of the answer counts as the title.
  const std::string title = foldTitle(
      std::string_view(response.raw)
          .substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1));
  if (title.empty()) return page + " ohne Titel";
  return page + ": " + escapeControl(title);
}

UpdateCode updateCodeForHttpStatus(long status) {
  if (status == 401) return UpdateCode::kBadauth;
  if (status == 403) return UpdateCode::kAbuse;
  if (status == 400) return UpdateCode::kBadparam;
  if (status >= 500) return UpdateCode::k911;
  return UpdateCode::kUnknown;
}

}  // namespace ombrelyte
