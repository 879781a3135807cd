/*
 * Checks the reading of minisign key lines and the verification of signature files, with
 * signatures made in the process by TestSigner and, in the last test, by the minisign program
 * itself. The tests start from a good signature, change one part and compare the error text. Two
 * signatures have to hold, one over the message and one that covers the trusted comment. The last
 * test needs minisign on the PATH and its keys below OMBRELYTE_TEST_KEYS_DIR.
 */
#include "selfupdate/signature.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"
#include "support/test_signer.h"

namespace ombrelyte::selfupdate {
namespace {

using test::TestSigner;
using ::testing::StartsWith;

constexpr std::string_view kMessage = R"({"version":"0.11.0"})";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(SignatureTest, KeyIdsReadAsMinisignPrintsThem) {
  // The eight bytes are read as a little-endian number: the last one, 0x9d, gives the leading
  // digits 9D, and the first, 0x7b, the closing 7B.
  EXPECT_EQ(keyIdText({0x7b, 0xcc, 0xfc, 0x77, 0xca, 0x01, 0x38, 0x9d}), "9D3801CA77FCCC7B");
  // As minisign's own printf: no leading zeros.
  EXPECT_EQ(keyIdText({0xc2, 0x47, 0xb4, 0x0c, 0xc3, 0xec, 0x32, 0x05}), "532ECC30CB447C2");
  // Dropping leading zeros stops at the last digit, so a zero id does not become an empty text.
  EXPECT_EQ(keyIdText({0, 0, 0, 0, 0, 0, 0, 0}), "0");
}

TEST(SignatureTest, PublicKeysAreBlankSeparatedKeyLines) {
  const TestSigner a({1, 1, 1, 1, 1, 1, 1, 1});
  const TestSigner b({2, 2, 2, 2, 2, 2, 2, 2});
  const auto keys = parsePublicKeys(" " + a.publicKeyLine() + "\n\t" + b.publicKeyLine() + " ");
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[1].keyId, b.publicKey().keyId);
  EXPECT_EQ((*keys)[1].key, b.publicKey().key);
  // An empty list parses, giving no keys; it is trustedKeysFrom that turns emptiness into an
  // error.
  EXPECT_TRUE(parsePublicKeys("")->empty());

  const std::string line = a.publicKeyLine();
  // In turn: the first character lost, one too many at the end, other algorithm bytes at the
  // start, and a stray character in front.
  for (const std::string& bad : {line.substr(1), line + "A", "RU" + line.substr(2), "x" + line}) {
    EXPECT_FALSE(parsePublicKeys(bad)) << bad;
  }
  EXPECT_EQ(trustedKeysFrom("").problem, "OMBRELYTE_UPDATE_PUBLIC_KEYS ist leer");
  EXPECT_THAT(trustedKeysFrom("nein").problem,
              StartsWith("OMBRELYTE_UPDATE_PUBLIC_KEYS: kein minisign-Schlüssel: nein"));
}

TEST(SignatureTest, OnlyBothSignaturesByATrustedKeyOverTheExactBytesVerify) {
  const TestSigner current({1, 1, 1, 1, 1, 1, 1, 1});
  const TestSigner next({2, 2, 2, 2, 2, 2, 2, 2});
  // Two keys are accepted side by side, and a signature by either one is enough.
  const PublicKey keys[] = {current.publicKey(), next.publicKey()};
  EXPECT_TRUE(verifySignature(kMessage, current.sign(kMessage), keys));
  EXPECT_TRUE(verifySignature(kMessage, next.sign(kMessage), keys));

  const std::string good = current.sign(kMessage, "timestamp:1\tfile:m.json");
  std::string commentChanged = good;
  // Both texts are 11 characters long, so the layout stays and only the signed content of the
  // comment differs.
  commentChanged.replace(commentChanged.find("timestamp:1"), 11, "timestamp:2");
  std::string crlf = good;
  crlf.insert(crlf.find('\n', crlf.find('\n') + 1), "\r");
  struct Case {
    const char* name;
    std::string message;
    std::string signature;
    std::string error;
  };
  // The ids in the messages follow keyIdText: eight bytes of 1 would be 0101010101010101 and lose
  // the leading zero.
  const Case cases[] = {
      {"message_changed", std::string(kMessage) + " ", good,
       "Signatur passt nicht zum Manifest (Schlüssel 101010101010101)"},
      {"trusted_comment_changed", std::string(kMessage), commentChanged,
       "Signatur des vertrauenswürdigen Kommentars ungültig (Schlüssel 101010101010101)"},
      {"unknown_key", std::string(kMessage), TestSigner({3, 3, 3, 3, 3, 3, 3, 3}).sign(kMessage),
       "Signatur von einem unbekannten Schlüssel (303030303030303)"},
      {"legacy", std::string(kMessage), current.sign(kMessage, "timestamp:1", true),
       "Signaturverfahren \"Ed\" wird nicht angenommen (nur \"ED\")"},
      {"empty", std::string(kMessage), "",
       "Signaturdatei beginnt nicht mit \"untrusted comment: \""},
      {"no_final_line_feed", std::string(kMessage), good.substr(0, good.size() - 1),
       "Signaturdatei: Zeile 4 ist keine minisign-Signatur"},
      {"extended", std::string(kMessage), good + "\n",
       "Signaturdatei hat Daten nach der vierten Zeile"},
      {"crlf", std::string(kMessage), crlf, "Signaturdatei: Zeile 2 ist keine minisign-Signatur"},
      {"comment_only", std::string(kMessage), "untrusted comment: nichts\n",
       "Signaturdatei: Zeile 2 ist keine minisign-Signatur"},
      {"oversized", std::string(kMessage), good + std::string(kMaxSignatureBytes, '\n'),
       "Signaturdatei größer als 1 KiB"},
  };
  for (const auto& c : cases) {
    const auto verified = verifySignature(c.message, c.signature, keys);
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error().message, c.error) << c.name;
  }
}

// Each byte of the signature line, flipped, breaks the signature: none of them is padding the
// reader lets through.
TEST(SignatureTest, EveryFlippedSignatureCharacterIsRefused) {
  const TestSigner signer;
  const PublicKey keys[] = {signer.publicKey()};
  const std::string good = signer.sign(kMessage);
  // The range is the second line without its line feed, so the division into lines stays intact.
  const std::size_t from = good.find('\n') + 1;
  const std::size_t to = good.find('\n', from);
  for (std::size_t i = from; i < to; ++i) {
    std::string bad = good;
    // The new character is a base64 letter too and differs from the old one in each case: A
    // becomes B, anything else becomes A.
    bad[i] = bad[i] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(verifySignature(kMessage, bad, keys)) << i;
  }
}

// The format as minisign itself writes it, with the test builds' own key.
TEST(SignatureTest, ASignatureByMinisignVerifies) {
  const std::string keysDir = OMBRELYTE_TEST_KEYS_DIR;
  test::TempDir dir;
  const std::string message = dir.write("m.json", std::string(kMessage));
  const std::string command = "minisign -S -s '" + keysDir + "/current.key' -m '" + message +
                              "' -t 'file:m.json' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string pub = slurp(keysDir + "/current.pub");
  // The first line of the .pub file is a comment, which parsePublicKeys would take for keys, so
  // reading starts after it.
  const auto keys = parsePublicKeys(pub.substr(pub.find('\n') + 1));
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  // That comment carries the key id as minisign printed it, which checks keyIdText against the
  // original.
  EXPECT_THAT(pub, ::testing::HasSubstr("minisign public key " + keyIdText((*keys)[0].keyId)));
  const std::string signature = slurp(message + ".minisig");
  EXPECT_TRUE(verifySignature(kMessage, signature, *keys));
  EXPECT_FALSE(verifySignature(std::string(kMessage) + "\n", signature, *keys));
}

}  // namespace
}  // namespace ombrelyte::selfupdate
