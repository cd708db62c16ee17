#include "common/crypto/keys.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "common/platform/files.h"

namespace kestrovan {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string OpenSSLError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return buf;
}

// The PEM text of one block: 64-character Base64 lines and a final line break.
std::string PemBlock(const std::string& label, const std::string& der) {
  std::string b64 = Base64Encode(der);
  std::string out = "-----BEGIN " + label + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += "-----END " + label + "-----\n";
  return out;
}

Expected<std::string> RawPrivate(EVP_PKEY* pk) {
  unsigned char seed[32], pub[32];
  size_t seed_len = sizeof(seed), pub_len = sizeof(pub);
  if (EVP_PKEY_get_raw_private_key(pk, seed, &seed_len) != 1 ||
      EVP_PKEY_get_raw_public_key(pk, pub, &pub_len) != 1 || seed_len != 32 || pub_len != 32) {
    return Error::New(OpenSSLError());
  }
  std::string key(reinterpret_cast<char*>(seed), 32);
  key.append(reinterpret_cast<char*>(pub), 32);
  OPENSSL_cleanse(seed, sizeof(seed));
  return key;
}

}  // namespace

std::string Base64Encode(const std::string& data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Expected<std::string> Base64Decode(const std::string& text) {
  if (text.size() % 4 != 0) return Error(ErrorKind::kInvalid, "illegal base64 data");
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/' || (c == '=' && i + 2 >= text.size());
    if (!ok) return Error(ErrorKind::kInvalid, "illegal base64 data");
  }
  std::string out(3 * text.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return Error(ErrorKind::kInvalid, "illegal base64 data");
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad++;
  if (text.size() > 1 && text[text.size() - 2] == '=') pad++;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

Expected<KeyPair> GenerateAndSaveEd25519Keys(const std::string& private_path,
                                             const std::string& public_path) {
  PkeyPtr pk(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!pk) return Error::New(OpenSSLError()).Wrap("failed to generate key pair");
  auto raw = RawPrivate(pk.get());
  if (!raw.ok()) return raw.error().Wrap("failed to generate key pair");

  // Private key: PKCS #8 DER.
  unsigned char* der = nullptr;
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(pk.get());
  int der_len = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8, &der) : -1;
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (der_len <= 0) return Error::New(OpenSSLError()).Wrap("failed to marshal private key");
  std::string priv_der(reinterpret_cast<char*>(der), static_cast<size_t>(der_len));
  OPENSSL_clear_free(der, static_cast<size_t>(der_len));

  // Each file is written under a temporary name, flushed to disk and renamed into place, so a
  // crash on the first start never leaves a truncated key behind for every later start to
  // stumble on. A path that cannot take the file is reported as such, before anything is
  // written.
  AtomicFileWriter priv;
  if (Status st = CheckWritable(private_path); !st.ok()) {
    return st.error().Wrap("failed to open private key file");
  }
  if (Status st = priv.Open(private_path, 0600); !st.ok()) {
    return st.error().Wrap("failed to open private key file");
  }
  std::string pem = PemBlock("PRIVATE KEY", priv_der);
  OPENSSL_cleanse(priv_der.data(), priv_der.size());
  Status st = priv.Write(pem);
  OPENSSL_cleanse(pem.data(), pem.size());
  if (st.ok()) st = priv.Commit();
  if (!st.ok()) return st.error().Wrap("failed to encode private key PEM");

  // Public key: SubjectPublicKeyInfo DER.
  unsigned char* pub_der = nullptr;
  int pub_len = i2d_PUBKEY(pk.get(), &pub_der);
  if (pub_len <= 0) return Error::New(OpenSSLError()).Wrap("failed to marshal public key");
  std::string spki(reinterpret_cast<char*>(pub_der), static_cast<size_t>(pub_len));
  OPENSSL_free(pub_der);
  AtomicFileWriter pub;
  if (Status opened = CheckWritable(public_path); !opened.ok()) {
    return opened.error().Wrap("failed to open public key file");
  }
  if (Status opened = pub.Open(public_path, 0644); !opened.ok()) {
    return opened.error().Wrap("failed to open public key file");
  }
  st = pub.Write(PemBlock("PUBLIC KEY", spki));
  if (st.ok()) st = pub.Commit();
  if (!st.ok()) return st.error().Wrap("failed to encode public key PEM");

  KeyPair kp;
  kp.private_key = std::move(raw).value();
  kp.public_key = kp.private_key.substr(32);
  return kp;
}

Expected<std::string> LoadPrivateKeyPEM(const std::string& path) {
  auto contents = ReadFile(path);
  if (!contents.ok()) return contents.error();

  BIO* bio = BIO_new_mem_buf(contents->data(), static_cast<int>(contents->size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio, &name, &header, &data, &len);
  BIO_free(bio);
  ERR_clear_error();
  std::string label = ok ? name : "";
  std::string der = ok ? std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len)) : "";
  if (ok) {
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, static_cast<size_t>(len));
  }
  OPENSSL_cleanse(contents->data(), contents->size());
  if (!ok || label != "PRIVATE KEY") {
    return Error(ErrorKind::kInvalid, "invalid PEM block type or empty file");
  }

  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  OPENSSL_cleanse(der.data(), der.size());
  if (!p8) return Error(ErrorKind::kInvalid, OpenSSLError()).Wrap("failed to parse private key");
  PkeyPtr pk(EVP_PKCS82PKEY(p8));
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (!pk) return Error(ErrorKind::kInvalid, OpenSSLError()).Wrap("failed to parse private key");
  if (EVP_PKEY_get_id(pk.get()) != EVP_PKEY_ED25519) {
    return Error(ErrorKind::kInvalid, "loaded key is not an Ed25519 private key");
  }
  auto raw = RawPrivate(pk.get());
  if (!raw.ok()) return raw.error().Wrap("failed to parse private key");
  return raw;
}

std::string SignChallenge(const std::string& private_key, const std::string& id,
                          const std::string& timestamp) {
  std::string challenge = id + ":" + timestamp;
  PkeyPtr pk(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(private_key.data()), 32));
  if (!pk) return "";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t sig_len = sizeof(sig);
  bool ok =
      EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pk.get()) == 1 &&
      EVP_DigestSign(ctx, sig, &sig_len, reinterpret_cast<const unsigned char*>(challenge.data()),
                     challenge.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return "";
  return Base64Encode(std::string(reinterpret_cast<char*>(sig), sig_len));
}

bool VerifySignature(const std::string& public_key, const std::string& message,
                     const std::string& signature_b64) {
  auto sig = Base64Decode(signature_b64);
  if (!sig.ok() || sig->size() != 64 || public_key.size() != 32) return false;
  PkeyPtr pk(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()), 32));
  if (!pk) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pk.get()) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

}  // namespace kestrovan
