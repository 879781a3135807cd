/*
 * Creates throwaway certificate chains with OpenSSL. makePki() generates a CA key, self-signs the
 * CA certificate, issues a server certificate under it and writes the CA to a PEM file in a shared
 * temporary directory. trusted() and untrusted() each run it once, on first use, under different
 * names so that their files do not collide. trustTestCa() only changes the environment, so it has
 * to run before a client loads its default certificates.
 */
#include "support/test_pki.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace ombrelyte::test {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

std::unique_ptr<EVP_PKEY, PKeyDeleter> generateKey() {
  std::unique_ptr<EVP_PKEY, PKeyDeleter> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void addExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy at the end of the list (-1), so the extension made here still has
  // to be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` with common name `cn`, signed by `issuerKey`; self-signed when
// `issuer` is null.
std::unique_ptr<X509, X509Deleter> issueCert(EVP_PKEY* key, const char* cn, X509* issuer,
                                             EVP_PKEY* issuerKey, long serial) {
  std::unique_ptr<X509, X509Deleter> cert(X509_new());
  check(cert != nullptr, "certificate");
  X509* c = cert.get();
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Valid from an hour ago, so small clock differences do no harm, until 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 60L * 60 * 24 * 30);
  X509_set_pubkey(c, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Copies the name, so for a self-signed certificate the subject has to be filled in before this.
  X509_set_issuer_name(c, X509_get_subject_name(issuer != nullptr ? issuer : c));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Tells the extension code which certificates to draw on: "hash" below is computed from the
  // subject's public key, which must therefore be set already, and "keyid" is taken from the
  // issuer.
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : c, c, nullptr, nullptr, 0);
  addExtension(c, &ctx, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    addExtension(c, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(c, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Copies the issuer's subject key identifier; this works because every certificate made here,
    // the CA included, gets one above.
    addExtension(c, &ctx, NID_authority_key_identifier, "keyid:always");
    addExtension(c, &ctx, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(c, &ctx, NID_ext_key_usage, "serverAuth");
    addExtension(c, &ctx, NID_subject_alt_name,
                 "IP:127.0.0.1,IP:::1,DNS:localhost,DNS:sub.localhost");
  }
  // Signing comes last because the signature covers all the fields and extensions above. X509_sign
  // returns the signature's size, hence the comparison with 0.
  check(X509_sign(c, issuerKey, EVP_sha256()) > 0, "signing");
  return cert;
}

const std::filesystem::path& tempDir() {
  // Removed at exit by the static's destructor.
  static const struct Dir {
    std::filesystem::path path;
    Dir() {
      // Held in a std::string because mkdtemp writes the final name into the buffer.
      std::string pattern = (std::filesystem::temp_directory_path() / "ombrelyte-pki-XXXXXX");
      check(mkdtemp(pattern.data()) != nullptr, "temporary directory");
      path = pattern;
    }
    ~Dir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } kDir;
  return kDir.path;
}

TestPki makePki(const char* name) {
  TestPki pki;
  pki.caKey = generateKey();
  // No issuer and its own key make this the self-signed root; serials 1 and 2 stay distinct under
  // the one CA.
  pki.caCert = issueCert(pki.caKey.get(), name, nullptr, pki.caKey.get(), 1);
  pki.serverKey = generateKey();
  pki.serverCert =
      issueCert(pki.serverKey.get(), "localhost", pki.caCert.get(), pki.caKey.get(), 2);
  pki.caFile = tempDir() / (std::string(name) + ".pem");
  FILE* f = std::fopen(pki.caFile.c_str(), "w");
  check(f != nullptr, "writing the CA file");
  const bool written = PEM_write_X509(f, pki.caCert.get()) == 1;
  // fclose stands first so that the file is closed even after a failed write; its result also
  // reveals errors in flushing buffered data.
  check(std::fclose(f) == 0 && written, "writing the CA file");
  return pki;
}

}  // namespace

const TestPki& TestPki::trusted() {
  // makePki() finishes constructing the directory before this object is complete, so at exit the
  // directory is destroyed after it.
  static const TestPki kPki = makePki("ombrelyte-test-ca");
  return kPki;
}

const TestPki& TestPki::untrusted() {
  static const TestPki kPki = makePki("ombrelyte-untrusted-ca");
  return kPki;
}

void trustTestCa() {
  setenv("SSL_CERT_FILE", TestPki::trusted().caFile.c_str(), 1);
  unsetenv("SSL_CERT_DIR");
}

}  // namespace ombrelyte::test
