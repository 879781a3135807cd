#pragma once

// Test certificates made in memory when a test first needs them: a test CA and a server
// certificate it signed for 127.0.0.1, ::1, localhost and sub.localhost (curl resolves both
// names to loopback itself), plus a second, unrelated CA with a server certificate of its
// own, for tests that need a certificate nobody trusts.
//
//   ombrelyte::test::trustTestCa();           // SSL_CERT_FILE -> the test CA, for this process
//   const auto& pki = ombrelyte::test::TestPki::trusted();
//   pki.caFile;                               // PEM file of the CA (also for child processes)
//
// Files live in a temporary directory that is removed when the process exits.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace ombrelyte::test {

struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct PKeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

struct TestPki {
  std::unique_ptr<EVP_PKEY, PKeyDeleter> caKey;
  std::unique_ptr<X509, X509Deleter> caCert;
  std::unique_ptr<EVP_PKEY, PKeyDeleter> serverKey;
  std::unique_ptr<X509, X509Deleter> serverCert;
  // The CA certificate as a PEM file.
  std::string caFile;

  // The CA that trustTestCa() makes trusted; made once per process.
  static const TestPki& trusted();
  // A CA that nothing trusts; made once per process.
  static const TestPki& untrusted();
};

// Points SSL_CERT_FILE of this process at the trusted test CA (and unsets SSL_CERT_DIR),
// so that the HTTP client trusts the test servers and nothing else.
void trustTestCa();

}  // namespace ombrelyte::test
