/*
 * Decides which hub a TLS connection may trust, from a CA file, a server name override and pinned
 * public keys. New turns the settings into parsed certificates and raw digests, so bad input fails
 * there and not during a connection. PrepareContext loads the trust anchors into the SSL_CTX, then
 * PrepareConnection sets the name and pin checks on each SSL before its handshake. During the
 * handshake VerifyPins records its outcome in a PinCheck attached to the SSL, and Verdict reads
 * that record afterwards to accept the connection or word the error.
 */
#include "agent/client/link/hub_trust.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>

#include "agent/client/link/url.h"
#include "common/base/text.h"
#include "common/crypto/keys.h"
#include "common/platform/files.h"

namespace kestrovan {
namespace {

constexpr char kPinPrefix[] = "sha256/";
// The size of a SHA-256 output. PinDigest refuses other sizes, so the empty string DigestOf
// returns on failure can never equal a pinned digest.
constexpr size_t kDigestBytes = 32;

// How error messages name each setting, so that the user is pointed at the config field or the
// flag they actually wrote.
struct Names {
  const char* ca_file;
  const char* server_name;
  const char* pins;
};

Names NamesOf(SettingsSource source) {
  if (source == SettingsSource::kConfigFile) {
    return {"config field 'tls_ca_file'", "config field 'tls_server_name'",
            "config field 'tls_pins'"};
  }
  return {"-tls-ca-file", "-tls-server-name", "-tls-pin"};
}

// Takes over the caller's reference: X509_free runs when the last copy goes, so the caller must
// not free cert itself.
std::shared_ptr<X509> Shared(X509* cert) { return std::shared_ptr<X509>(cert, X509_free); }

std::string NameText(const X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return "";
  // RFC 2253 order and escaping, except that bytes above 0x7f are left as they are, so that
  // non-ASCII names stay readable.
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, so the text has to be copied before BIO_free.
  std::string text(data, n > 0 ? static_cast<size_t>(n) : 0);
  BIO_free(bio);
  return text;
}

// The 32-byte digest a pin names, or why it names none.
Expected<std::string> PinDigest(const std::string& pin) {
  auto bad = [&](const std::string& why) {
    return Error(ErrorKind::kInvalid, "invalid pin " + Quote(pin) + ": " + why);
  };
  // With a start position of 0, rfind matches at the beginning or not at all.
  if (pin.rfind(kPinPrefix, 0) != 0) return bad("a pin begins with \"sha256/\"");
  // sizeof counts the terminating NUL: 8 - 1 = 7 characters of prefix are dropped.
  const std::string b64 = pin.substr(sizeof(kPinPrefix) - 1);
  auto raw = Base64Decode(b64);
  // Only the one standard spelling of the digest: a pin copied with a character changed must
  // not decode to something else silently.
  if (!raw.ok() || Base64Encode(*raw) != b64) return bad("not standard Base64");
  if (raw->size() != kDigestBytes) {
    return bad("a SHA-256 digest is 32 bytes, this one is " + std::to_string(raw->size()));
  }
  return std::move(raw).value();
}

// The raw SHA-256 of the certificate's DER-encoded SubjectPublicKeyInfo, or empty on failure. Only
// the key is hashed, not the certificate, so a certificate renewed with the same key keeps its
// pin.
std::string DigestOf(X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (n <= 0) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  bool ok = EVP_Digest(der, static_cast<size_t>(n), md, &md_len, EVP_sha256(), nullptr) == 1;
  OPENSSL_free(der);
  return ok ? std::string(reinterpret_cast<char*>(md), md_len) : "";
}

// The certificates of a PEM text: one or more CERTIFICATE blocks, and nothing that is not one
// (text around the blocks, as CA bundles carry, is allowed).
Expected<std::vector<std::shared_ptr<X509>>> ParseCertificates(const std::string& text,
                                                               const std::string& path) {
  std::vector<std::shared_ptr<X509>> certs;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) return Error(ErrorKind::kOther, path + ": out of memory");
  std::optional<Error> failure;
  for (size_t block = 1;; block++) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // The end of the text is recognised by the error the read leaves behind, so errors queued
    // earlier must be gone first.
    ERR_clear_error();
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
      unsigned long e = ERR_peek_last_error();
      // Running out of BEGIN lines is how a normal end shows. Any other error means a block was
      // started but could not be read, and that refuses the whole file instead of using the
      // certificates before it.
      bool at_end = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
      if (!at_end) {
        failure = Error(ErrorKind::kInvalid,
                        path + ": PEM block " + std::to_string(block) + " is malformed");
      }
      break;
    }
    std::string label = name;
    const unsigned char* p = data;
    X509* cert = label == "CERTIFICATE" ? d2i_X509(nullptr, &p, len) : nullptr;
    // d2i_X509 moves p past what it parsed, so p short of the end means extra bytes follow the
    // certificate inside the block; that counts as malformed.
    bool whole = cert && p == data + len;
    // name, header and data are allocated anew for each block. label and cert hold copies, so
    // these can be freed before any of the exits below.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (label != "CERTIFICATE") {
      failure = Error(ErrorKind::kInvalid, path + ": PEM block " + std::to_string(block) + " is " +
                                               Quote(label) + ", not a CERTIFICATE");
      break;
    }
    if (!whole) {
      if (cert) X509_free(cert);
      failure = Error(ErrorKind::kInvalid, path + ": PEM block " + std::to_string(block) +
                                               " is a malformed certificate");
      break;
    }
    certs.push_back(Shared(cert));
  }
  BIO_free(bio);
  // SSL_get_error looks at the thread's error queue, so the expected end-of-text error must not
  // stay there to be taken for a failure of a later TLS call.
  ERR_clear_error();
  if (failure) return *failure;
  if (certs.empty()) return Error(ErrorKind::kInvalid, path + " holds no PEM certificate");
  return certs;
}

std::string Certificates(size_t n) {
  return std::to_string(n) + (n == 1 ? " certificate" : " certificates");
}

std::string DerOf(X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  if (n <= 0) return "";
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// The pins' check of one connection, kept with its SSL object (and freed with it).
struct PinCheck {
  std::vector<std::string> digests;
  bool leaf_only = false;  // insecure_skip_verify: the hub's own key is the only check
  bool matched = false;
  std::vector<std::string> presented;  // the pins the hub presented, when none matched
};

// Runs when the SSL is freed, also for an SSL that never got a PinCheck; ptr is then null and the
// delete does nothing.
void FreePinCheck(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<PinCheck*>(ptr);
}

// The slot is registered once per process, on first use, and shared by every SSL:
// PrepareConnection stores under it, VerifyPins and Verdict read from it.
int PinIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreePinCheck);
  return index;
}

PinCheck* PinCheckOf(SSL* ssl) { return static_cast<PinCheck*>(SSL_get_ex_data(ssl, PinIndex())); }

bool Pinned(const PinCheck& check, X509* cert) {
  std::string digest = DigestOf(cert);
  return std::find(check.digests.begin(), check.digests.end(), digest) != check.digests.end();
}

// OpenSSL calls this for every certificate of the chain it verifies. With verification, the
// pins are checked once OpenSSL has accepted the whole chain (the call for the leaf, depth 0):
// one key of the verified chain must be pinned. Without verification, every call answers by the
// leaf's own key alone.
int VerifyPins(int preverify_ok, X509_STORE_CTX* ctx) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  PinCheck* check = ssl ? PinCheckOf(ssl) : nullptr;
  // Without its record the pins cannot be checked, so the certificate is refused.
  if (!check) return 0;
  if (check->leaf_only) {
    X509* leaf = X509_STORE_CTX_get0_cert(ctx);
    if (leaf && Pinned(*check, leaf)) {
      check->matched = true;
      // Returning 1 overrides whatever OpenSSL found wrong with the chain, such as an unknown
      // issuer or an expired date: the pinned key stands in for all of it.
      return 1;
    }
    // Never left empty, even without a leaf, because Verdict recognises a pin mismatch by
    // presented having entries.
    check->presented = {leaf ? CertificatePin(leaf) : "(none)"};
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  // OpenSSL's own error stands and presented stays empty, so Verdict reports the chain's failure
  // and not a pin mismatch.
  if (!preverify_ok) return 0;
  if (X509_STORE_CTX_get_error_depth(ctx) != 0) return 1;
  // The chain OpenSSL built, not the list the hub sent: it can end in a root from the local store,
  // so a pin on that root's key matches too.
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
  std::vector<std::string> presented;
  for (int i = 0; chain && i < sk_X509_num(chain); i++) {
    X509* cert = sk_X509_value(chain, i);
    if (Pinned(*check, cert)) {
      check->matched = true;
      return 1;
    }
    presented.push_back(CertificatePin(cert));
  }
  check->presented = std::move(presented);
  // Gives the refusal an error code of its own; at this point the chain itself has verified.
  X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// The names and addresses a certificate is valid for, from its subjectAltName.
std::vector<std::string> ValidNames(X509* cert) {
  std::vector<std::string> out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); i++) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      const ASN1_STRING* s = n->d.dNSName;
      // Built with an explicit length, since the bytes come from the certificate and may hold a
      // NUL.
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
    } else if (n->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = n->d.iPAddress;
      char text[INET6_ADDRSTRLEN] = "";
      int len = ASN1_STRING_length(s);
      // 4 bytes are an IPv4 address and 16 an IPv6 one; an entry of another length has no text
      // form and is skipped.
      if (len == 4 || len == 16) {
        inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(s), text, sizeof text);
        out.emplace_back(text);
      }
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// Turns OpenSSL's verify result into a message. name is the one the connection was checked
// against, so the override from the settings when there is one.
std::string VerifyFailure(long result, SSL* ssl, const std::string& name) {
  switch (result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return "certificate signed by unknown authority";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: {
      // The hub's own certificate, as it presented it (a refused one is not kept as the peer's).
      STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
      X509* leaf = chain && sk_X509_num(chain) > 0 ? sk_X509_value(chain, 0) : nullptr;
      std::vector<std::string> valid = leaf ? ValidNames(leaf) : std::vector<std::string>{};
      if (valid.empty()) {
        return "certificate is not valid for any names, but wanted to match " + name;
      }
      std::string list;
      for (const auto& v : valid) list += (list.empty() ? "" : ", ") + v;
      return "certificate is valid for " + list + ", not " + name;
    }
    default:
      return X509_verify_cert_error_string(result);
  }
}

}  // namespace

// The same spelling PinDigest accepts, so a pin shown in an error or a description can be copied
// into the settings as it is. Empty when the key cannot be hashed.
std::string CertificatePin(X509* cert) {
  std::string digest = DigestOf(cert);
  return digest.empty() ? "" : kPinPrefix + Base64Encode(digest);
}

CertificateInfo DescribeCertificate(X509* cert) {
  CertificateInfo info;
  info.subject = NameText(X509_get_subject_name(cert));
  info.issuer = NameText(X509_get_issuer_name(cert));
  tm t{};
  // The broken-down time is in UTC, hence timegm and not mktime, which would apply the local zone.
  // If the date cannot be read, both expiry fields keep their defaults.
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &t) == 1) {
    info.not_after_unix = static_cast<int64_t>(timegm(&t));
    info.not_after = RFC3339(info.not_after_unix);
  }
  info.pin = CertificatePin(cert);
  return info;
}

HubTrust::HubTrust(HubTrustSettings settings, std::vector<std::string> pin_digests,
                   std::vector<std::shared_ptr<X509>> ca_certs)
    : settings_(std::move(settings)),
      pin_digests_(std::move(pin_digests)),
      ca_certs_(std::move(ca_certs)) {}

HubTrust::~HubTrust() = default;

// Checks the server name, then the pins, then the CA file, and returns the first error, worded
// with the name the setting has in source. Nothing is built unless all of them pass.
Expected<std::shared_ptr<HubTrust>> HubTrust::New(HubTrustSettings settings,
                                                  SettingsSource source) {
  const Names names = NamesOf(source);
  // An unset name is fine and means the host of the URL; one that is set but blank is an error.
  if (settings.server_name && TrimSpace(*settings.server_name).empty()) {
    return Error(ErrorKind::kInvalid, std::string(names.server_name) + " must not be empty");
  }
  std::vector<std::string> digests;
  for (std::string& pin : settings.pins) {
    // Trimmed in place, so the stored settings hold the trimmed text too, and ChangesFrom does not
    // report a pin whose surrounding blanks alone changed.
    pin = std::string(TrimSpace(pin));
    auto digest = PinDigest(pin);
    if (!digest.ok()) return digest.error().Wrap(names.pins);
    digests.push_back(std::move(digest).value());
  }
  std::vector<std::shared_ptr<X509>> ca_certs;
  if (!settings.ca_file.empty()) {
    auto text = ReadFile(settings.ca_file);
    if (!text.ok()) return text.error().Wrap(names.ca_file);
    auto certs = ParseCertificates(*text, settings.ca_file);
    if (!certs.ok()) return certs.error().Wrap(names.ca_file);
    ca_certs = std::move(certs).value();
  }
  return std::shared_ptr<HubTrust>(
      new HubTrust(std::move(settings), std::move(digests), std::move(ca_certs)));
}

// Cannot fail, as there is nothing to read or parse: no CA file, no override and no pins.
std::shared_ptr<HubTrust> HubTrust::Default() {
  return std::shared_ptr<HubTrust>(new HubTrust(HubTrustSettings{}, {}, {}));
}

size_t HubTrust::CertificateCount() const { return ca_certs_.size(); }

std::string HubTrust::NameFor(const std::string& url_host) const {
  return settings_.server_name ? *settings_.server_name : url_host;
}

// Lists the settings that differ from running's, by their config field names even if they came
// from flags. Order counts for certificates and pins: the same ones rearranged are reported as a
// change.
std::vector<std::string> HubTrust::ChangesFrom(const HubTrust& running) const {
  std::vector<std::string> changed;
  bool ca_changed = settings_.ca_file != running.settings_.ca_file;
  // With the same path the contents are compared, so that a CA file rewritten in place is noticed.
  // Both sides hold what was parsed when they were created; the disk is not read here.
  if (!ca_changed) {
    const auto& mine = ca_certs_;
    const auto& theirs = running.ca_certs_;
    ca_changed = mine.size() != theirs.size();
    for (size_t i = 0; !ca_changed && i < mine.size(); i++) {
      ca_changed = DerOf(mine[i].get()) != DerOf(theirs[i].get());
    }
  }
  if (ca_changed) changed.push_back("tls_ca_file");
  if (settings_.server_name != running.settings_.server_name) changed.push_back("tls_server_name");
  if (settings_.pins != running.settings_.pins) changed.push_back("tls_pins");
  if (settings_.allow_cleartext != running.settings_.allow_cleartext) {
    changed.push_back("allow_cleartext");
  }
  return changed;
}

std::string HubTrust::Describe(bool insecure_skip_verify) const {
  auto line = [](const std::string& key, const std::string& value) {
    // Pads keys to a column of 22. A key must not be longer than that, or the unsigned subtraction
    // wraps around; the longest here, insecure_skip_verify, has 20 characters.
    return key + std::string(22 - key.size(), ' ') + value + "\n";
  };
  std::string out;
  if (settings_.ca_file.empty()) {
    out += line("tls_ca_file", "none: the system's trusted roots");
  } else {
    out += line("tls_ca_file", settings_.ca_file + " (" + Certificates(CertificateCount()) + ")");
  }
  out += line("tls_server_name",
              settings_.server_name ? *settings_.server_name : "none: the host of each hub URL");
  std::string pins;
  for (const auto& p : settings_.pins) pins += (pins.empty() ? "" : ", ") + p;
  out += line("tls_pins", pins.empty() ? "none" : pins);
  std::string insecure = insecure_skip_verify ? "true" : "false";
  if (insecure_skip_verify && !settings_.pins.empty()) {
    insecure += " (the chain is not verified: the hub is trusted by its pinned key)";
  }
  out += line("insecure_skip_verify", insecure);
  out += line("allow_cleartext", settings_.allow_cleartext ? "true" : "false");
  return out;
}

// A CA file replaces the system's roots, it does not add to them: a hub whose certificate chains
// only to a system root is refused once a file is set.
void HubTrust::PrepareContext(SSL_CTX* ctx, bool insecure_skip_verify) const {
  if (settings_.ca_file.empty()) {
    // The system's roots cost over a megabyte of memory: only when they are used.
    if (!insecure_skip_verify) SSL_CTX_set_default_verify_paths(ctx);
    return;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  // The store takes its own reference to each certificate, so the context may outlive this object.
  for (const auto& cert : ca_certs_) X509_STORE_add_cert(store, cert.get());
  // Any certificate of the file is a trust anchor, an intermediate one included.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
}

// Must run before the handshake, on an SSL whose context went through PrepareContext. Pass the
// same url_host and insecure_skip_verify to Verdict afterwards, since it words its errors by them.
void HubTrust::PrepareConnection(SSL* ssl, const std::string& url_host,
                                 bool insecure_skip_verify) const {
  const std::string name = NameFor(url_host);
  const bool ip = IsIPLiteral(name);
  // Server name indication carries DNS names only, so it is not sent for an IP address.
  if (!ip) SSL_set_tlsext_host_name(ssl, name.c_str());
  // A hub cannot start a second handshake with other certificates on an established connection.
  SSL_set_options(ssl, SSL_OP_NO_RENEGOTIATION);
  if (!pin_digests_.empty()) {
    auto* check = new PinCheck;
    // A copy, so the SSL does not depend on this object staying alive.
    check->digests = pin_digests_;
    check->leaf_only = insecure_skip_verify;
    // On success the SSL owns check and FreePinCheck deletes it. On failure it is deleted here,
    // and VerifyPins, finding none, refuses the certificate.
    if (SSL_set_ex_data(ssl, PinIndex(), check) != 1) delete check;
    // SSL_VERIFY_PEER even with insecure_skip_verify: under SSL_VERIFY_NONE a client carries on
    // with the handshake although the callback returned 0, and the pins would not stop it.
    SSL_set_verify(ssl, SSL_VERIFY_PEER, VerifyPins);
  } else {
    SSL_set_verify(ssl, insecure_skip_verify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  }
  if (insecure_skip_verify) return;
  // An address is matched against the certificate's IP entries and a host name against its DNS
  // names, so each needs its own call.
  if (ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
  } else {
    SSL_set1_host(ssl, name.c_str());
  }
}

// Call once the handshake has ended, whether it succeeded or not. A pin mismatch is looked for
// first, because the handshake's own error would not name the keys the hub presented.
Status HubTrust::Verdict(SSL* ssl, const std::string& url_host, bool insecure_skip_verify,
                         bool handshake_failed, const Error& handshake_error) const {
  PinCheck* check = PinCheckOf(ssl);
  const long result = SSL_get_verify_result(ssl);
  if (check && !check->matched && !check->presented.empty()) {
    std::string presented;
    for (const auto& p : check->presented) presented += (presented.empty() ? "" : ", ") + p;
    if (check->leaf_only) {
      return Error(ErrorKind::kIo, "tls: the hub's key " + presented + " matches no pinned key");
    }
    return Error(ErrorKind::kIo,
                 "tls: no key of the hub's certificate chain matches a pinned key; the chain's "
                 "keys are " +
                     presented);
  }
  if (handshake_failed) {
    // A failure with X509_V_OK has another cause than the certificate, and with
    // insecure_skip_verify a bad chain is expected; both get the handshake's own error.
    if (!insecure_skip_verify && result != X509_V_OK) {
      return Error(ErrorKind::kIo, "tls: failed to verify certificate: x509: " +
                                       VerifyFailure(result, ssl, NameFor(url_host)));
    }
    return handshake_error;
  }
  // The handshake succeeded but VerifyPins never matched a key, as when a resumed session skips
  // certificate verification. With pins set, that is not enough to accept the hub.
  if (check && !check->matched) {
    return Error(ErrorKind::kIo, "tls: the hub's certificate was not checked against the pins");
  }
  return Status::Ok();
}

// Describes the certificates as the hub sent them, its own first. This can differ from the chain
// VerifyPins searches, for instance when the hub does not send the root. Empty when it presented
// none.
TlsPeer HubTrust::PeerOf(SSL* ssl) {
  TlsPeer peer;
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  for (int i = 0; chain && i < sk_X509_num(chain); i++) {
    peer.chain.push_back(DescribeCertificate(sk_X509_value(chain, i)));
  }
  return peer;
}

}  // namespace kestrovan
