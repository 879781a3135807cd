/*
 * Makes keys and signatures in minisign's text format from a random Ed25519 key pair. The
 * constructor draws the secret and derives the public half, which publicKeyLine() and publicKey()
 * hand to a verifier, while sign() writes a complete signature file. The caller's key ID goes into
 * both sides, so a test decides whether they match.
 */
#include "support/test_signer.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace ombrelyte::test {
namespace {

std::string ed25519Sign(const std::array<unsigned char, 32>& secret, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  // The digest argument is null because Ed25519 does its own hashing; it also takes the message in
  // a single call, with no separate updates.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    throw std::runtime_error("Ed25519 signing failed");
  }
  return std::string(reinterpret_cast<const char*>(signature), length);
}

std::string keyIdBytes(const selfupdate::KeyId& id) {
  return std::string(reinterpret_cast<const char*>(id.data()), id.size());
}

}  // namespace

std::string encodeBase64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus the terminating null that
  // EVP_EncodeBlock writes: 5 bytes need 8 + 1. The returned count leaves the null out, so the
  // resize below drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TestSigner::TestSigner(const selfupdate::KeyId& keyId) : keyId_(keyId) {
  // Any 32 bytes are a valid Ed25519 private key, so random ones need no further check.
  if (RAND_bytes(secret_.data(), static_cast<int>(secret_.size())) != 1) {
    throw std::runtime_error("no random bytes");
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret_.data(), secret_.size()),
      EVP_PKEY_free);
  std::size_t length = public_.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), public_.data(), &length) != 1) {
    throw std::runtime_error("no Ed25519 key");
  }
}

std::string TestSigner::publicKeyLine() const {
  // Algorithm tag, key ID and raw key are joined before encoding. The tag is "Ed" here even when
  // sign() marks its signature "ED".
  return encodeBase64("Ed" + keyIdBytes(keyId_) +
                      std::string(reinterpret_cast<const char*>(public_.data()), public_.size()));
}

selfupdate::PublicKey TestSigner::publicKey() const {
  return selfupdate::PublicKey{.keyId = keyId_, .key = public_};
}

std::string TestSigner::sign(std::string_view message, std::string_view trustedComment,
                             bool legacy) const {
  std::string covered;
  if (legacy) {
    covered = std::string(message);
  } else {
    // Outside legacy mode the signature covers the 64-byte BLAKE2b-512 digest, not the message
    // itself.
    unsigned char digest[64];
    unsigned int length = 0;
    EVP_Digest(message.data(), message.size(), digest, &length, EVP_blake2b512(), nullptr);
    covered = std::string(reinterpret_cast<const char*>(digest), length);
  }
  const std::string signature = ed25519Sign(secret_, covered);
  // The second signature covers the raw bytes of the first, without tag or key ID, followed by the
  // comment text without its "trusted comment: " prefix or newline. Changing either part makes it
  // fail to verify.
  const std::string global = ed25519Sign(secret_, signature + std::string(trustedComment));
  // Four lines: a free comment, the tagged signature, the trusted comment and the global
  // signature. The tag has to agree with what was signed above: "Ed" for the message, "ED" for its
  // digest.
  return "untrusted comment: signature from minisign secret key\n" +
         encodeBase64(std::string(legacy ? "Ed" : "ED") + keyIdBytes(keyId_) + signature) +
         "\ntrusted comment: " + std::string(trustedComment) + "\n" + encodeBase64(global) + "\n";
}

}  // namespace ombrelyte::test
