/*
 * Hashes a package with OpenSSL's SHA-256 and compares the result, as lower-case hexadecimal text,
 * with an expected digest that may carry separators, capitals or outer white space.
 */
#include "selfupdate/digest.h"

#include <openssl/evp.h>

#include "base/text.h"

namespace ombrelyte::selfupdate {
namespace {

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    // Without a digest nothing can match; the empty text tells the reader why.
    return "";
  }
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) appendHexByte(hex, digest[i]);
  return hex;
}

}  // namespace

DigestCheck sha256Matches(std::string_view data, std::string_view expected) {
  std::string stripped;
  for (char c : expected) {
    if (c != ':' && c != '-') stripped += c;
  }
  const std::string normalised = toLowerAscii(trimSpace(stripped));
  std::string actual = sha256Hex(data);
  // A failed computation gives an empty text, which must not match an expected digest that is
  // empty too.
  const bool match = !actual.empty() && normalised == actual;
  return {match, std::move(actual)};
}

}  // namespace ombrelyte::selfupdate
