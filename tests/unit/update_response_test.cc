/*
 * Checks how the text an update service answers with becomes a code, a kept raw text, an optional
 * address and a line for display. Each test walks a table of inputs and expected results, and a
 * failure names its row. parseUpdateResponse sees just the body, so the status is either mapped on
 * its own by updateCodeForHttpStatus or set on the parsed response before answerForDisplay reads
 * it. The last test covers the success and fatal verdicts.
 */
#include "core/update_response.h"

#include <gtest/gtest.h>

namespace ombrelyte {
namespace {

TEST(ResponseTest, ParsesAnswers) {
  struct Case {
    std::string answer;
    std::string code;
    std::string raw;
    std::string reportedIp;
  };
  const std::string html = "<html><body>Bad Gateway</body></html>";
  // The first word picks the code regardless of case and has to match whole, so goodbye is
  // unknown. Outer blanks go, while raw keeps its case and inner line breaks. A second word is
  // reported if it reads as an address: GOOD 2001:DB8::7 gives 2001:db8::7, but banana or an
  // address with a zone gives none. dnserr shares the code named 911.
  const Case cases[] = {
      {"good 192.0.2.7", "good", "good 192.0.2.7", "192.0.2.7"},
      {"GOOD 2001:DB8::7\n", "good", "GOOD 2001:DB8::7", "2001:db8::7"},
      {"Nochg", "nochg", "Nochg", ""},
      {"good banana", "good", "good banana", ""},
      {"good\n198.51.100.1 extra", "good", "good\n198.51.100.1 extra", "198.51.100.1"},
      {"good\nsecond line", "good", "good\nsecond line", ""},
      {"badauth", "badauth", "badauth", ""},
      {"notfqdn", "notfqdn", "notfqdn", ""},
      {"nohost", "nohost", "nohost", ""},
      {"abuse", "abuse", "abuse", ""},
      {"badparam", "badparam", "badparam", ""},
      {"911", "911", "911", ""},
      {"dnserr", "911", "dnserr", ""},
      {"goodbye", "unknown", "goodbye", ""},
      {" \t\r\n", "unknown", "", ""},
      {"  " + html + "\n", "unknown", html, ""},
      {"nochg fe80::1%eth0", "nochg", "nochg fe80::1%eth0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const UpdateResponse r = parseUpdateResponse(c.answer);
    EXPECT_EQ(updateCodeName(r.code), c.code);
    EXPECT_EQ(r.raw, c.raw);
    // An empty expectation means no address at all: an optional holding an empty string would fail
    // against "(none)".
    EXPECT_EQ(r.reportedIp.value_or("(none)"), c.reportedIp.empty() ? "(none)" : c.reportedIp);
  }
}

TEST(ResponseTest, MapsStatusOfEmptyAnswers) {
  // The rows 499, 500 and 599 pin both ends of the range that maps to 911.
  const std::pair<long, const char*> cases[] = {
      {401, "badauth"}, {403, "abuse"},   {400, "badparam"}, {500, "911"},     {502, "911"},
      {599, "911"},     {200, "unknown"}, {404, "unknown"},  {302, "unknown"}, {499, "unknown"},
  };
  for (const auto& [status, code] : cases) {
    EXPECT_EQ(updateCodeName(updateCodeForHttpStatus(status)), code) << status;
  }
}

TEST(ResponseTest, HtmlPagesAreShownByStatusAndTitle) {
  const std::string longTitle(200, 'x');
  struct Case {
    const char* name;
    std::string answer;
    long status;
    std::string shown;
  };
  // A run of white space in a title shrinks to one blank, entities are decoded and a control byte
  // is spelled out as \x1b. Of the 200 characters in longTitle 120 stay, followed by an ellipsis.
  const Case cases[] = {
      {"proxy page",
       "<!DOCTYPE html>\n<html><head>\n<title>503 Service\r\n   Unavailable</title>\n</head>"
       "<body><h1>Service Unavailable</h1><p>The server is temporarily unable to service your "
       "request.</p></body></html>",
       503, "HTTP 503, HTML-Seite: 503 Service Unavailable"},
      {"upper-case tags, entities", "<HTML><TITLE lang=de>Wartung &amp; Pflege &lt;1h&gt;</TITLE>",
       502, "HTTP 502, HTML-Seite: Wartung & Pflege <1h>"},
      {"no title", "<html><body>Bad Gateway</body></html>", 502, "HTTP 502, HTML-Seite ohne Titel"},
      {"empty title", "<html><title> </title></html>", 200, "HTTP 200, HTML-Seite ohne Titel"},
      {"control characters in the title", "<html><title>a\x1b[2Jb</title>", 500,
       "HTTP 500, HTML-Seite: a\\x1b[2Jb"},
      {"long title is cut", "<html><title>" + longTitle + "</title>", 503,
       "HTTP 503, HTML-Seite: " + longTitle.substr(0, 120) + "…"},
      {"title cut off by the body limit", "<html><title>Gateway Time", 504,
       "HTTP 504, HTML-Seite: Gateway Time"},
      // The service's own words are never HTML, whatever they contain.
      {"plain answer", "911 <html>", 500, "911 <html>"},
      {"plain lines", "good\n192.0.2.1", 200, "good\\n192.0.2.1"},
  };
  for (const Case& c : cases) {
    UpdateResponse r = parseUpdateResponse(c.answer);
    r.httpStatus = c.status;
    EXPECT_EQ(answerForDisplay(r), c.shown) << c.name;
  }
}

TEST(ResponseTest, ClassifiesCodes) {
  struct Case {
    UpdateCode code;
    bool success;
    bool fatal;
  };
  // 911 and unknown are neither success nor fatal, so one flag can't be derived from the other.
  const Case cases[] = {
      {UpdateCode::kGood, true, false},     {UpdateCode::kNochg, true, false},
      {UpdateCode::kBadauth, false, true},  {UpdateCode::kNotfqdn, false, true},
      {UpdateCode::kNohost, false, true},   {UpdateCode::kAbuse, false, true},
      {UpdateCode::kBadparam, false, true}, {UpdateCode::k911, false, false},
      {UpdateCode::kUnknown, false, false},
  };
  for (const Case& c : cases) {
    const UpdateResponse r{.code = c.code, .raw = "", .reportedIp = std::nullopt};
    EXPECT_EQ(r.isSuccess(), c.success) << updateCodeName(c.code);
    EXPECT_EQ(r.isFatal(), c.fatal) << updateCodeName(c.code);
  }
}

}  // namespace
}  // namespace ombrelyte
