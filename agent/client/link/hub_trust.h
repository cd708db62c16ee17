// Which hub the satellite trusts: a private CA (or the system's roots), the name the hub's
// certificate must carry, pinned public keys, and whether a hub may be reached in clear text.
//
// A HubTrust is built once from the settings and checked as it is built (the start,
// -check-config and a reload all build it the same way), then applied to the TLS context and
// connection of every dial. OpenSSL does the verification; the pins are checked by a verify
// callback over the chain OpenSSL verified (or, with insecure_skip_verify, over the hub's own
// certificate alone).
//
// The CA file is read once, when the HubTrust is built: trust changes only at the start and at a
// reload that is accepted, never behind the operator's back. A file rotated on disk takes effect
// at the next reload (and a reload refused for another reason leaves the old certificates in
// force).
//
// Thread safety: a HubTrust does not change once built; every method may be called from any
// thread.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/error.h"

namespace kestrovan {

struct HubTrustSettings {
  std::string ca_file{};                     // PEM CA certificates; empty: the system's roots
  std::optional<std::string> server_name{};  // none: the host of each hub URL
  std::vector<std::string> pins{};  // "sha256/" + Base64 of a SubjectPublicKeyInfo's SHA-256
  bool allow_cleartext = false;     // ws:// to a host that is not loopback
};

// Where settings came from, for the names in error texts ("config field 'tls_pins'" or
// "-tls-pin").
enum class SettingsSource { kConfigFile, kFlags };

// One certificate of the hub, as operators see it.
struct CertificateInfo {
  std::string subject;  // "CN=hub.example.com,O=Example"
  std::string issuer;
  std::string not_after;  // RFC 3339, UTC
  int64_t not_after_unix = 0;
  std::string pin;  // "sha256/..."
};

// What one TLS handshake showed of the hub: its chain as presented, leaf first (empty when the
// hub sent none, or for ws://).
struct TlsPeer {
  std::vector<CertificateInfo> chain;
};

// The pin of a certificate: "sha256/" + Base64 of the SHA-256 of its DER SubjectPublicKeyInfo.
std::string CertificatePin(X509* cert);
// The operator's view of a certificate.
CertificateInfo DescribeCertificate(X509* cert);

class HubTrust {
 public:
  // Checks the settings and reads the CA file. Errors name the setting as the source calls it:
  // "config field 'tls_ca_file': open ca.pem: no such file or directory",
  // "-tls-pin: invalid pin \"sha1/...\": a pin begins with \"sha256/\"".
  static Expected<std::shared_ptr<HubTrust>> New(HubTrustSettings settings, SettingsSource source);
  // No CA file, no server name, no pins, no cleartext to remote hosts.
  static std::shared_ptr<HubTrust> Default();

  ~HubTrust();
  HubTrust(const HubTrust&) = delete;
  HubTrust& operator=(const HubTrust&) = delete;

  const HubTrustSettings& settings() const { return settings_; }
  bool allow_cleartext() const { return settings_.allow_cleartext; }
  // Certificates of the CA file in force (0 without a CA file).
  size_t CertificateCount() const;
  // The name the hub's certificate must carry when the URL's host is url_host.
  std::string NameFor(const std::string& url_host) const;

  // The configuration keys whose values differ from running's: "tls_ca_file" (another file, or
  // the same file holding other certificates), "tls_server_name", "tls_pins", "allow_cleartext".
  std::vector<std::string> ChangesFrom(const HubTrust& running) const;

  // The resolved settings, one "key  value" line each, for -check-config.
  std::string Describe(bool insecure_skip_verify) const;

  // Applied to each dial's TLS context: the CA file's certificates as the only roots, or the
  // system's roots. Without verification no roots are loaded.
  void PrepareContext(SSL_CTX* ctx, bool insecure_skip_verify) const;
  // Applied to the connection before its handshake: the name sent (SNI, for names only) and
  // checked, the verification mode, and the pins' check.
  void PrepareConnection(SSL* ssl, const std::string& url_host, bool insecure_skip_verify) const;
  // After the handshake: success, or the error that says why the hub is not trusted. When the
  // handshake failed for another reason, that error (handshake_error) is returned.
  Status Verdict(SSL* ssl, const std::string& url_host, bool insecure_skip_verify,
                 bool handshake_failed, const Error& handshake_error) const;
  // The chain the hub presented.
  static TlsPeer PeerOf(SSL* ssl);

 private:
  HubTrust(HubTrustSettings settings, std::vector<std::string> pin_digests,
           std::vector<std::shared_ptr<X509>> ca_certs);

  const HubTrustSettings settings_;
  const std::vector<std::string> pin_digests_;         // the pins' 32-byte digests
  const std::vector<std::shared_ptr<X509>> ca_certs_;  // of the CA file; none without one
};

}  // namespace kestrovan
