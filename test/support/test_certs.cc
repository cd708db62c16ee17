/*
 * Builds X.509 certificates in memory with OpenSSL and renders them as PEM, as a key pin or as an
 * expiry time. Root, Intermediate, Leaf and SelfSigned differ only in the arguments they give to
 * Make, which generates a key pair, fills in the fields and extensions and signs last. A null
 * issuer makes the certificate sign itself; otherwise the issuer must already exist, so a chain is
 * made from the root downwards. Copies of a TestCert share one certificate and key through shared
 * pointers.
 */
#include "test/support/test_certs.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace kestrovan {
namespace {

// Decides whether Make enters a name as an IP or a DNS entry. The 16 bytes of buf are enough for
// an IPv6 address, the larger of the two.
bool IsIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Making a test certificate fails only on a fault of this code or of the machine (no memory).
[[noreturn]] void Broken(const std::string& what) {
  fprintf(stderr, "test certificate: %s\n", what.c_str());
  abort();
}

void AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, ctx, nid, value.c_str());
  if (!ext) Broken("bad extension " + value);
  // X509_add_ext stores a copy, so ext is still owned here and must be freed; -1 appends it at the
  // end.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Takes ownership of bio. The text is copied out before the free because data points into the
// BIO's own memory.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, n > 0 ? static_cast<size_t>(n) : 0);
  BIO_free(bio);
  return out;
}

bool WriteText(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A short write counts as failure. close comes first in the return expression so that the
  // descriptor is closed in that case too.
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && ok;
}

}  // namespace

TestCert TestCert::Make(const std::string& common_name, const std::vector<std::string>& names,
                        bool ca, const TestCert* issuer, std::chrono::seconds valid) {
  TestCert c;
  c.key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  c.cert_.reset(X509_new(), X509_free);
  if (!c.key_ || !c.cert_) Broken("out of memory");
  X509* x = c.cert_.get();
  // The field counts from zero: 2 means version 3, the version that allows extensions.
  X509_set_version(x, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clears the sign bit, so the serial is positive and fits 16 bytes: a first byte of 0xff becomes
  // 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  // A negative valid gives a certificate that has already expired: -60 s ends it a minute ago,
  // still after its start an hour ago.
  X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(valid.count()));
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // Verifiers link certificates by this name, so it must equal the issuer's subject. The
  // self-signed case reuses subject, which therefore has to be filled in first.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert()) : subject);
  X509_set_pubkey(x, c.key_.get());

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The extensions below draw on this context: "hash" digests the public key of x, so the key must
  // be set by now, and "keyid" copies the issuer's key identifier, which Make gives to every
  // certificate.
  X509V3_set_ctx(&ctx, issuer ? issuer->cert() : x, x, nullptr, nullptr, 0);
  AddExtension(x, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExtension(x, &ctx, NID_key_usage,
               ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  AddExtension(x, &ctx, NID_subject_key_identifier, "hash");
  if (issuer) AddExtension(x, &ctx, NID_authority_key_identifier, "keyid:always");
  if (!ca) AddExtension(x, &ctx, NID_ext_key_usage, "serverAuth");
  if (!names.empty()) {
    std::string san;
    for (const auto& n : names) {
      san += std::string(san.empty() ? "" : ",") + (IsIP(n) ? "IP:" : "DNS:") + n;
    }
    AddExtension(x, &ctx, NID_subject_alt_name, san);
  }
  EVP_PKEY* signer = issuer ? issuer->key_.get() : c.key_.get();
  // The signature covers all fields and extensions, so nothing in x may change after this.
  if (X509_sign(x, signer, EVP_sha256()) <= 0) Broken("signing failed");
  return c;
}

TestCert TestCert::Root(const std::string& common_name) {
  return Make(common_name, {}, true, nullptr, std::chrono::hours(24 * 365));
}

TestCert TestCert::Intermediate(const std::string& common_name, const TestCert& issuer) {
  return Make(common_name, {}, true, &issuer, std::chrono::hours(24 * 365));
}

TestCert TestCert::Leaf(const std::string& common_name, const std::vector<std::string>& names,
                        const TestCert& issuer, std::chrono::seconds valid) {
  return Make(common_name, names, false, &issuer, valid);
}

TestCert TestCert::SelfSigned(const std::string& common_name,
                              const std::vector<std::string>& names) {
  return Make(common_name, names, false, nullptr, std::chrono::hours(24 * 30));
}

std::string TestCert::CertPEM() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert_.get());
  return BioText(bio);
}

std::string TestCert::KeyPEM() const {
  BIO* bio = BIO_new(BIO_s_mem());
  // Without a cipher the key is written unencrypted, so a server can load it with no pass phrase.
  PEM_write_bio_PrivateKey(bio, key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(bio);
}

std::string TestCert::Pin() const {
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer itself, which is why it is freed below.
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert_.get()), &der);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_Digest(der, static_cast<size_t>(n), md, &md_len, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  unsigned char b64[64];
  // The 32 digest bytes become 44 Base64 characters plus a terminating zero, which fits b64.
  int len = EVP_EncodeBlock(b64, md, static_cast<int>(md_len));
  return "sha256/" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(len));
}

std::string TestCert::NotAfter() const {
  tm t{};
  // The result is in UTC, so the literal Z in the format is right.
  ASN1_TIME_to_tm(X509_get0_notAfter(cert_.get()), &t);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &t);
  return buf;
}

bool TestCert::WriteServerFiles(const std::string& cert_path, const std::string& key_path,
                                const std::vector<const TestCert*>& chain) const {
  std::string pem = CertPEM();
  // The chain is appended in the order given. TLS expects each certificate to be followed by its
  // issuer, so intermediates go from the leaf's issuer upwards.
  for (const TestCert* c : chain) pem += c->CertPEM();
  return WriteText(cert_path, pem) && WriteText(key_path, KeyPEM());
}

}  // namespace kestrovan
