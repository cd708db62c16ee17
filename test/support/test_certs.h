// Certificates made at test time with OpenSSL: roots, intermediates and server certificates
// with their private keys (EC P-256), as PEM. Nothing is stored in the source tree.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kestrovan {

class TestCert {
 public:
  // A self-signed CA.
  static TestCert Root(const std::string& common_name);
  // A CA signed by issuer.
  static TestCert Intermediate(const std::string& common_name, const TestCert& issuer);
  // A server certificate for names (DNS names or IP addresses), valid from an hour ago until
  // `valid` from now, signed by issuer.
  static TestCert Leaf(const std::string& common_name, const std::vector<std::string>& names,
                       const TestCert& issuer,
                       std::chrono::seconds valid = std::chrono::hours(24 * 30));
  // A self-signed server certificate (not a CA).
  static TestCert SelfSigned(const std::string& common_name, const std::vector<std::string>& names);

  std::string CertPEM() const;
  std::string KeyPEM() const;
  // "sha256/" + Base64 of the SHA-256 of the certificate's SubjectPublicKeyInfo.
  std::string Pin() const;
  // The end of validity in RFC 3339, UTC ("2026-12-18T09:00:00Z").
  std::string NotAfter() const;
  X509* cert() const { return cert_.get(); }

  // Writes the certificate followed by the given chain (a hub's certificate file) to cert_path
  // and the key to key_path. Returns false when a file cannot be written.
  bool WriteServerFiles(const std::string& cert_path, const std::string& key_path,
                        const std::vector<const TestCert*>& chain = {}) const;

 private:
  static TestCert Make(const std::string& common_name, const std::vector<std::string>& names,
                       bool ca, const TestCert* issuer, std::chrono::seconds valid);
  std::shared_ptr<X509> cert_;
  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace kestrovan
