/*
 * Reads single parts of an absolute URL with libcurl's URL parser: both public functions go
 * through lowerUrlPart, which gives nothing when any step fails.
 */
#include "net/url.h"

#include <curl/curl.h>

#include <memory>

#include "base/text.h"

namespace ombrelyte::net {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// One part of an absolute URL, in lower case.
std::optional<std::string> lowerUrlPart(std::string_view url, CURLUPart part) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return std::nullopt;
  const std::string text(url);
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  char* raw = nullptr;
  if (curl_url_get(parsed.get(), part, &raw, 0) != CURLUE_OK) return std::nullopt;
  // curl_url_get hands over allocated text that must go back through curl_free, so it gets an
  // owner before it is copied.
  std::unique_ptr<char, CurlStringDeleter> value(raw);
  return toLowerAscii(value.get());
}

}  // namespace

std::optional<std::string> urlScheme(std::string_view url) {
  return lowerUrlPart(url, CURLUPART_SCHEME);
}

std::optional<std::string> urlHost(std::string_view url) {
  std::optional<std::string> host = lowerUrlPart(url, CURLUPART_HOST);
  // One dot at most is taken off: "Example.ORG." ends as "example.org". A host left empty by this
  // counts as none.
  if (host && host->ends_with('.')) host->pop_back();
  if (host && host->empty()) return std::nullopt;
  return host;
}

}  // namespace ombrelyte::net
