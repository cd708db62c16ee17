/*
 * Tests how a HubTrust is built from settings and what it then gives a TLS context, without making
 * a TLS connection. PEM files are written to a temporary directory, a trust is built from them
 * through HubTrust::New, and its error text, description, certificate count or list of changes is
 * compared exactly. Where a dial matters, a fresh SSL_CTX is passed to PrepareContext and the
 * roots in its store are counted. The pin format is checked against the openssl command line, so
 * that test needs /bin/sh and openssl on the machine.
 */
#include "agent/client/link/hub_trust.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/platform/files.h"
#include "common/platform/process.h"
#include "test/support/log_capture.h"
#include "test/support/satellite_process.h"
#include "test/support/test_certs.h"

namespace kestrovan {
namespace {

// A pin of the right form whose key nobody holds.
const char kNobodysPin[] = "sha256/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// Returns void because ASSERT_TRUE can only be used in a function that does. A failed write is
// recorded as a failure but ends this helper alone: the calling test runs on.
void Write(const std::string& path, const std::string& text) {
  ASSERT_TRUE(WriteFileTruncate(path, text, 0600).ok()) << path;
}

// The roots a TLS context was given.
size_t RootsIn(SSL_CTX* ctx) {
  // The get0 call lends the store's own list, so nothing is freed here. Only objects already
  // loaded are counted; a lookup directory would add its certificates later, as a verification
  // asks for them.
  return static_cast<size_t>(
      sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx))));
}

// Each case must be refused by New with exactly the expected text, since operators find the wrong
// setting by the name in it.
TEST(HubTrust, BadSettingsAreRefusedWithTheSettingsName) {
  TempDir dir;
  TestCert root = TestCert::Root("Test Root");
  Write(dir.File("empty.pem"), "");
  Write(dir.File("prose.pem"), "no certificate here\n");
  // The certificate comes first and is good, so the error must name block 2: blocks are counted
  // from 1, and one good block does not make up for a wrong one.
  Write(dir.File("key.pem"), root.CertPEM() + root.KeyPEM());
  // The block's framing and Base64 are in order but its content is no certificate, which is
  // reported apart from PEM that cannot be read at all.
  Write(dir.File("garbled.pem"),
        "-----BEGIN CERTIFICATE-----\nMAMCAQE=\n-----END CERTIFICATE-----\n");
  // '!' is outside the Base64 alphabet, so this block already fails as PEM, before a certificate
  // is looked for.
  Write(dir.File("not-base64.pem"),
        "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
  // A file cut off in its second block is refused as a whole rather than used with its first
  // certificate.
  Write(dir.File("unended.pem"), root.CertPEM() + "-----BEGIN CERTIFICATE-----\nMIIB\n");
  struct Case {
    std::string name;
    // The cases fill this by position (CA file, server name, pins), so reordering the fields of
    // HubTrustSettings would change their meaning. A server name of std::string("") is set but
    // empty, which is an error; std::nullopt means that none was given.
    HubTrustSettings settings;
    // An empty flags_error skips the second build with SettingsSource::kFlags; config_error is
    // compared in every case.
    std::string config_error, flags_error;
  } cases[] = {
      {"unreadable CA file",
       {dir.File("none.pem")},
       "config field 'tls_ca_file': open " + dir.File("none.pem") + ": no such file or directory",
       "-tls-ca-file: open " + dir.File("none.pem") + ": no such file or directory"},
      {"empty CA file",
       {dir.File("empty.pem")},
       "config field 'tls_ca_file': " + dir.File("empty.pem") + " holds no PEM certificate",
       "-tls-ca-file: " + dir.File("empty.pem") + " holds no PEM certificate"},
      {"CA file without a PEM block",
       {dir.File("prose.pem")},
       "config field 'tls_ca_file': " + dir.File("prose.pem") + " holds no PEM certificate",
       ""},
      {"a block that is not a certificate",
       {dir.File("key.pem")},
       "config field 'tls_ca_file': " + dir.File("key.pem") +
           ": PEM block 2 is \"PRIVATE KEY\", not a CERTIFICATE",
       ""},
      {"a malformed certificate",
       {dir.File("garbled.pem")},
       "config field 'tls_ca_file': " + dir.File("garbled.pem") +
           ": PEM block 1 is a malformed certificate",
       ""},
      {"malformed PEM",
       {dir.File("not-base64.pem")},
       "config field 'tls_ca_file': " + dir.File("not-base64.pem") + ": PEM block 1 is malformed",
       ""},
      {"a block without its end",
       {dir.File("unended.pem")},
       "config field 'tls_ca_file': " + dir.File("unended.pem") + ": PEM block 2 is malformed",
       ""},
      {"empty server name",
       {"", std::string("")},
       "config field 'tls_server_name' must not be empty",
       "-tls-server-name must not be empty"},
      {"pin without its algorithm",
       {"", std::nullopt, {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}},
       "config field 'tls_pins': invalid pin \"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\": a "
       "pin begins with \"sha256/\"",
       "-tls-pin: invalid pin \"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\": a pin begins "
       "with \"sha256/\""},
      {"pin of another algorithm",
       {"", std::nullopt, {kNobodysPin, "sha1/AAAAAAAAAAAAAAAAAAAAAAAAAAA="}},
       "config field 'tls_pins': invalid pin \"sha1/AAAAAAAAAAAAAAAAAAAAAAAAAAA=\": a pin begins "
       "with \"sha256/\"",
       ""},
      {"pin of bad Base64",
       {"", std::nullopt, {"sha256/AAAA*AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}},
       "config field 'tls_pins': invalid pin "
       "\"sha256/AAAA*AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\": not standard Base64",
       ""},
      {"pin without its padding",
       {"", std::nullopt, {"sha256/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}},
       "config field 'tls_pins': invalid pin "
       "\"sha256/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\": not standard Base64",
       ""},
      {"pin of the wrong length",
       {"", std::nullopt, {"sha256/AAAAAAAAAAAAAAAAAAAAAA=="}},
       "config field 'tls_pins': invalid pin \"sha256/AAAAAAAAAAAAAAAAAAAAAA==\": a SHA-256 "
       "digest is 32 bytes, this one is 16",
       ""},
      {"empty pin",
       {"", std::nullopt, {""}},
       "config field 'tls_pins': invalid pin \"\": a pin begins with \"sha256/\"",
       ""},
  };
  for (const auto& c : cases) {
    // Names the case in a failure's output, as all cases share the lines below.
    SCOPED_TRACE(c.name);
    auto from_file = HubTrust::New(c.settings, SettingsSource::kConfigFile);
    // Must come before error() is read. It ends the whole test, so the cases after a setting
    // wrongly accepted do not run.
    ASSERT_FALSE(from_file.ok());
    EXPECT_EQ(from_file.error().message(), c.config_error);
    if (!c.flags_error.empty()) {
      auto from_flags = HubTrust::New(c.settings, SettingsSource::kFlags);
      ASSERT_FALSE(from_flags.ok());
      EXPECT_EQ(from_flags.error().message(), c.flags_error);
    }
  }
}

TEST(HubTrust, GoodSettingsAndTheirDescription) {
  TempDir dir;
  TestCert root = TestCert::Root("Test Root");
  TestCert other = TestCert::Root("Other Root");
  // A bundle as CA files often are: text around the blocks.
  Write(dir.File("ca.pem"),
        "# the site's CA\n" + root.CertPEM() + "\n# and the next one\n" + other.CertPEM());
  HubTrustSettings s;
  s.ca_file = dir.File("ca.pem");
  s.server_name = "hub.example.com";
  // The first pin has a leading space, and the description expected below shows it without one:
  // pins are trimmed before they are checked and kept.
  s.pins = {" " + root.Pin(), other.Pin()};
  auto trust = HubTrust::New(s, SettingsSource::kConfigFile);
  ASSERT_TRUE(trust.ok()) << trust.error().message();
  EXPECT_EQ((*trust)->CertificateCount(), 2u);
  // A configured name replaces the host of the URL, even when that host is an IP address.
  EXPECT_EQ((*trust)->NameFor("10.0.0.5"), "hub.example.com");
  // Values start in column 22, two spaces after the longest key, "insecure_skip_verify" (20
  // characters). That value is the argument given to Describe and not part of the settings.
  EXPECT_EQ((*trust)->Describe(false), "tls_ca_file           " + dir.File("ca.pem") +
                                           " (2 certificates)\n"
                                           "tls_server_name       hub.example.com\n"
                                           "tls_pins              " +
                                           root.Pin() + ", " + other.Pin() +
                                           "\n"
                                           "insecure_skip_verify  false\n"
                                           "allow_cleartext       false\n");
  EXPECT_EQ(HubTrust::Default()->Describe(true),
            "tls_ca_file           none: the system's trusted roots\n"
            "tls_server_name       none: the host of each hub URL\n"
            "tls_pins              none\n"
            "insecure_skip_verify  true\n"
            "allow_cleartext       false\n");
  EXPECT_EQ(HubTrust::Default()->NameFor("10.0.0.5"), "10.0.0.5");
}

// The pin is the form other tools use: the SHA-256 of the DER SubjectPublicKeyInfo, in Base64.
TEST(HubTrust, PinMatchesTheOpenSSLCommandLine) {
  TempDir dir;
  TestCert leaf = TestCert::SelfSigned("hub", {"localhost"});
  Write(dir.File("leaf.pem"), leaf.CertPEM());
  ChildSpec sh;
  sh.path = "/bin/sh";
  // The argument after the script becomes $0, so the path reaches the shell as data and needs no
  // quoting of its own. The pipe goes from certificate to public key, to its DER form, to the raw
  // digest, to Base64 on one line.
  sh.argv = {"sh", "-c",
             "openssl x509 -in \"$0\" -pubkey -noout | openssl pkey -pubin -outform der | "
             "openssl dgst -sha256 -binary | openssl base64 -A | tr -d '\\n'",
             dir.File("leaf.pem")};
  auto run = RunChild(Context::Background(), sh);
  ASSERT_TRUE(run.ok() && run->success()) << (run.ok() ? run->out : run.error().message());
  EXPECT_EQ(CertificatePin(leaf.cert()), "sha256/" + run->out);
  // Checks the helper's own Pin() as well, since other tests build their settings from it.
  EXPECT_EQ(CertificatePin(leaf.cert()), leaf.Pin());
  CertificateInfo info = DescribeCertificate(leaf.cert());
  EXPECT_EQ(info.subject, "CN=hub");
  EXPECT_EQ(info.issuer, "CN=hub");
  // An RFC 3339 time in UTC with whole seconds, such as "2031-05-06T07:08:09Z", has 10 + 1 + 8 + 1
  // = 20 characters.
  EXPECT_EQ(info.not_after.size(), 20u) << info.not_after;
}

// The CA file is read when the trust is built, never at a dial: a file changed, broken or removed
// on disk leaves the dials as they were, without a word, until a new trust is built from it (a
// reload), which then tells the change.
TEST(HubTrust, CAFileReadOnlyWhenTheTrustIsBuilt) {
  TempDir dir;
  TestCert first = TestCert::Root("First Root");
  TestCert second = TestCert::Root("Second Root");
  Write(dir.File("ca.pem"), first.CertPEM());
  HubTrustSettings s;
  s.ca_file = dir.File("ca.pem");
  auto trust = HubTrust::New(s, SettingsSource::kConfigFile);
  ASSERT_TRUE(trust.ok());
  // A second build from the unchanged file holds other X509 objects but equal certificates, and
  // must count as no change.
  auto same = HubTrust::New(s, SettingsSource::kConfigFile);
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE((*same)->ChangesFrom(**trust).empty());

  // Captures from here to the end of the test, so the later New calls, the refused ones included,
  // must log nothing either.
  LogCapture log;
  // Does the part of a dial that could touch the file. The context is new each time, so roots do
  // not add up from one call to the next.
  auto dial = [&] {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                          SSL_CTX_free);
    (*trust)->PrepareContext(ctx.get(), false);
    return RootsIn(ctx.get());
  };
  EXPECT_EQ(dial(), 1u);

  Write(dir.File("ca.pem"), first.CertPEM() + second.CertPEM());
  EXPECT_EQ(dial(), 1u);
  EXPECT_EQ((*trust)->CertificateCount(), 1u);
  auto changed = HubTrust::New(s, SettingsSource::kConfigFile);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ((*changed)->CertificateCount(), 2u);
  // The path is the same in both; the key is reported because the certificates differ.
  EXPECT_EQ((*changed)->ChangesFrom(**trust), std::vector<std::string>{"tls_ca_file"});

  // One text holds no PEM block and the other a block of the wrong type. New refuses both, while
  // the trust built earlier still gives its one root.
  for (const std::string& broken : {std::string("garbage"), second.KeyPEM()}) {
    Write(dir.File("ca.pem"), broken);
    EXPECT_EQ(dial(), 1u);
    EXPECT_FALSE(HubTrust::New(s, SettingsSource::kConfigFile).ok()) << "a reload refuses it";
  }
  ASSERT_TRUE(RemoveFile(dir.File("ca.pem")).ok());
  EXPECT_EQ(dial(), 1u);
  EXPECT_TRUE(log.Lines().empty()) << "a dial reads nothing, and says nothing of the file";
}

TEST(HubTrust, ChangesByConfigurationKey) {
  TempDir dir;
  TestCert root = TestCert::Root("Root");
  Write(dir.File("a.pem"), root.CertPEM());
  // The same certificate under another path: the path alone must be enough to report
  // "tls_ca_file".
  Write(dir.File("b.pem"), root.CertPEM());
  HubTrustSettings base;
  base.ca_file = dir.File("a.pem");
  auto running = HubTrust::New(base, SettingsSource::kConfigFile);
  ASSERT_TRUE(running.ok());
  HubTrustSettings other = base;
  other.ca_file = dir.File("b.pem");
  other.server_name = "hub";
  other.pins = {kNobodysPin};
  other.allow_cleartext = true;
  auto next = HubTrust::New(other, SettingsSource::kConfigFile);
  ASSERT_TRUE(next.ok());
  // Vectors are compared element by element, so the order of the keys is checked too.
  EXPECT_EQ(
      (*next)->ChangesFrom(**running),
      (std::vector<std::string>{"tls_ca_file", "tls_server_name", "tls_pins", "allow_cleartext"}));
}

// Without verification the system's roots are not loaded: they would cost memory for nothing.
TEST(HubTrust, NoRootsWithoutVerification) {
  auto trust = HubTrust::Default();
  // A new context starts with an empty store, so any root counted below would have come from
  // PrepareContext.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  trust->PrepareContext(ctx.get(), true);
  EXPECT_EQ(RootsIn(ctx.get()), 0u);
}

}  // namespace
}  // namespace kestrovan
