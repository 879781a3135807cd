#include "selfupdate/signature.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/text.h"

namespace ombrelyte::selfupdate {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kAlgorithmBytes = 2;

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with its padding and nothing else: no white space, no line breaks, and the
// unused bits of the last group zero, so that each byte string has exactly one spelling.
std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const int value = base64Value(text[i]);
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      out += static_cast<char>((bits >> 16) & 0xff);
      out += static_cast<char>((bits >> 8) & 0xff);
      out += static_cast<char>(bits & 0xff);
      bits = 0;
      count = 0;
    }
  }
  if (padding == 1) {
    if ((bits & 0x3) != 0) return std::nullopt;
    out += static_cast<char>((bits >> 10) & 0xff);
    out += static_cast<char>((bits >> 2) & 0xff);
  } else if (padding == 2) {
    if ((bits & 0xf) != 0) return std::nullopt;
    out += static_cast<char>((bits >> 4) & 0xff);
  }
  return out;
}

template <std::size_t N>
void copyBytes(std::string_view from, std::array<unsigned char, N>& to) {
  std::copy_n(from.begin(), N, to.begin());
}

// The next line of `rest` without its line feed; nothing when no line feed ends it.
std::optional<std::string_view> takeLine(std::string_view& rest) {
  const auto end = rest.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end + 1);
  return line;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

bool ed25519Verifies(EVP_PKEY* key, std::span<const unsigned char> signature,
                     std::string_view message) {
  const std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (key == nullptr || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_blake2b512(), nullptr) != 1) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

std::string keyIdText(const KeyId& id) {
  std::string text;
  for (auto byte = id.rbegin(); byte != id.rend(); ++byte) {
    appendHexByte(text, *byte, HexCase::kUpper);
  }
  // minisign prints the number without leading zeros, and its spelling is what users compare.
  text.erase(0, std::min(text.find_first_not_of('0'), text.size() - 1));
  return text;
}

Result<std::vector<PublicKey>> parsePublicKeys(std::string_view text) {
  std::vector<PublicKey> keys;
  for (const std::string_view word : splitFields(text)) {
    const auto raw = decodeBase64(word);
    if (!raw || raw->size() != kAlgorithmBytes + 8 + 32 || raw->substr(0, 2) != "Ed") {
      return fail("kein minisign-Schlüssel: " + escapeControl(word));
    }
    PublicKey key;
    copyBytes(std::string_view(*raw).substr(kAlgorithmBytes, 8), key.keyId);
    copyBytes(std::string_view(*raw).substr(kAlgorithmBytes + 8), key.key);
    keys.push_back(key);
  }
  return keys;
}

TrustedKeys trustedKeysFrom(std::string_view setting) {
  auto keys = parsePublicKeys(setting);
  if (!keys)
    return {.keys = {}, .problem = "OMBRELYTE_UPDATE_PUBLIC_KEYS: " + keys.error().message};
  if (keys->empty()) return {.keys = {}, .problem = "OMBRELYTE_UPDATE_PUBLIC_KEYS ist leer"};
  return {.keys = std::move(*keys), .problem = ""};
}

Result<SignatureFile> parseSignatureFile(std::string_view text) {
  if (text.size() > kMaxSignatureBytes) return fail("Signaturdatei größer als 1 KiB");
  std::string_view rest = text;
  const auto untrusted = takeLine(rest);
  if (!untrusted || !untrusted->starts_with(kUntrustedPrefix)) {
    return fail("Signaturdatei beginnt nicht mit \"untrusted comment: \"");
  }
  const auto signatureLine = takeLine(rest);
  const auto signature = signatureLine ? decodeBase64(*signatureLine) : std::nullopt;
  if (!signature || signature->size() != kAlgorithmBytes + 8 + 64) {
    return fail("Signaturdatei: Zeile 2 ist keine minisign-Signatur");
  }
  const auto trusted = takeLine(rest);
  if (!trusted || !trusted->starts_with(kTrustedPrefix)) {
    return fail("Signaturdatei: Zeile 3 ist kein \"trusted comment: \"");
  }
  const auto globalLine = takeLine(rest);
  const auto global = globalLine ? decodeBase64(*globalLine) : std::nullopt;
  if (!global || global->size() != 64) {
    return fail("Signaturdatei: Zeile 4 ist keine minisign-Signatur");
  }
  if (!rest.empty()) return fail("Signaturdatei hat Daten nach der vierten Zeile");

  SignatureFile file;
  const std::string_view raw = *signature;
  file.algorithm = std::string(raw.substr(0, kAlgorithmBytes));
  copyBytes(raw.substr(kAlgorithmBytes, 8), file.keyId);
  copyBytes(raw.substr(kAlgorithmBytes + 8), file.signature);
  file.trustedComment = std::string(trusted->substr(kTrustedPrefix.size()));
  copyBytes(*global, file.globalSignature);
  return file;
}

Status verifySignature(std::string_view message, std::string_view signatureText,
                       std::span<const PublicKey> keys) {
  auto file = parseSignatureFile(signatureText);
  if (!file) return std::unexpected(file.error());
  // The legacy algorithm signs the message itself; only the prehashed one is ours.
  if (file->algorithm != "ED") {
    return fail("Signaturverfahren \"" + escapeControl(file->algorithm) +
                "\" wird nicht angenommen (nur \"ED\")");
  }
  const auto key = std::find_if(keys.begin(), keys.end(),
                                [&](const PublicKey& k) { return k.keyId == file->keyId; });
  if (key == keys.end()) {
    return fail("Signatur von einem unbekannten Schlüssel (" + keyIdText(file->keyId) + ")");
  }
  const Pkey pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->key.data(), key->key.size()));
  const auto digest = blake2b512(message);
  if (!digest || !ed25519Verifies(pkey.get(), file->signature, *digest)) {
    return fail("Signatur passt nicht zum Manifest (Schlüssel " + keyIdText(file->keyId) + ")");
  }
  std::string covered(file->signature.begin(), file->signature.end());
  covered += file->trustedComment;
  if (!ed25519Verifies(pkey.get(), file->globalSignature, covered)) {
    return fail("Signatur des vertrauenswürdigen Kommentars ungültig (Schlüssel " +
                keyIdText(file->keyId) + ")");
  }
  return {};
}

}  // namespace ombrelyte::selfupdate
