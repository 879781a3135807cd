#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ombrelyte::selfupdate {

// The eight bytes by which a signature names the key that made it.
using KeyId = std::array<unsigned char, 8>;

// One trusted Ed25519 public key in minisign's form.
struct PublicKey {
  KeyId keyId{};
  std::array<unsigned char, 32> key{};
};

// Longest signature file read; a longer one is refused without being read further.
inline constexpr std::size_t kMaxSignatureBytes = 1024;

// The key id as minisign prints it: the eight bytes read as a little-endian number, in
// upper-case hexadecimal digits without leading zeros.
std::string keyIdText(const KeyId& id);

// The keys in `text`: minisign public key lines (the base64 line of a .pub file) separated by
// white space. Empty text gives no keys; any word that is not such a key is an error naming it.
Result<std::vector<PublicKey>> parsePublicKeys(std::string_view text);

// The keys a build trusts, from its setting OMBRELYTE_UPDATE_PUBLIC_KEYS.
struct TrustedKeys {
  std::vector<PublicKey> keys;
  // Why there are none to trust (the setting empty, or a word in it no key), naming the
  // setting; empty when there are keys.
  std::string problem;
};
TrustedKeys trustedKeysFrom(std::string_view setting);

// A minisign signature file, read strictly: four lines, each ending in a line feed, nothing
// after them.
struct SignatureFile {
  // "ED" (Ed25519 over the BLAKE2b-512 digest of the message) or "Ed" (over the message
  // itself, which verifySignature refuses).
  std::string algorithm;
  KeyId keyId{};
  std::array<unsigned char, 64> signature{};
  // The text after "trusted comment: ", which the global signature covers.
  std::string trustedComment;
  std::array<unsigned char, 64> globalSignature{};
};

// Contract: the file's parts, or an error saying which line is not in minisign's form.
// Reads nothing beyond `text`, which may hold any bytes.
Result<SignatureFile> parseSignatureFile(std::string_view text);

// Contract: succeeds only when `signatureText` parses, its algorithm is "ED", its key id is
// one of `keys`, its signature over the BLAKE2b-512 digest of `message` verifies with that key
// and its global signature over the signature and the trusted comment verifies too. The error
// says which of these failed, in a German sentence fragment.
Status verifySignature(std::string_view message, std::string_view signatureText,
                       std::span<const PublicKey> keys);

}  // namespace ombrelyte::selfupdate
