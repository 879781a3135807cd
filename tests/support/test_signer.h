#pragma once

// A throwaway Ed25519 key that signs in minisign's format, for the tests that serve signed
// release manifests without running minisign.

#include <array>
#include <string>
#include <string_view>

#include "selfupdate/signature.h"

namespace ombrelyte::test {

class TestSigner {
 public:
  // A fresh key whose id is `keyId`.
  explicit TestSigner(const selfupdate::KeyId& keyId = {1, 2, 3, 4, 5, 6, 7, 8});

  // The public key line of a minisign .pub file.
  std::string publicKeyLine() const;
  selfupdate::PublicKey publicKey() const;

  // A complete .minisig file for `message`: "ED" over its BLAKE2b-512 digest, or legacy "Ed"
  // over the message itself.
  std::string sign(std::string_view message, std::string_view trustedComment = "timestamp:1",
                   bool legacy = false) const;

 private:
  selfupdate::KeyId keyId_;
  std::array<unsigned char, 32> secret_{};
  std::array<unsigned char, 32> public_{};
};

std::string encodeBase64(std::string_view bytes);

}  // namespace ombrelyte::test
