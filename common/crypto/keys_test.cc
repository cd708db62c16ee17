#include "common/crypto/keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/platform/files.h"

namespace kestrovan {
namespace {

class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *MakeTempDir("keys-test-*"); }
  void TearDown() override { (void)RemoveAll(dir_); }
  std::string dir_;
};

TEST_F(KeysTest, GenerateLoadAndSign) {
  std::string priv = dir_ + "/k.key", pub = dir_ + "/k.key.pub";
  auto kp = GenerateAndSaveEd25519Keys(priv, pub);
  ASSERT_TRUE(kp.ok()) << kp.error().message();
  EXPECT_EQ(kp->private_key.size(), 64u);
  EXPECT_EQ(kp->public_key, kp->private_key.substr(32));
  struct stat st {};
  ASSERT_EQ(stat(priv.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(pub.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~0022u);

  std::string pem = *ReadFile(priv);
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(pem.back(), '\n');
  EXPECT_NE(ReadFile(pub)->find("-----BEGIN PUBLIC KEY-----\n"), std::string::npos);

  auto loaded = LoadPrivateKeyPEM(priv);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, kp->private_key);
  EXPECT_EQ(Base64Encode(kp->public_key).size(), 44u);

  std::string sig = SignChallenge(*loaded, "satellite-site-a", "1797307709");
  EXPECT_EQ(sig.size(), 88u);
  EXPECT_EQ(sig, SignChallenge(*loaded, "satellite-site-a", "1797307709"));
  EXPECT_TRUE(VerifySignature(kp->public_key, "satellite-site-a:1797307709", sig));
  EXPECT_FALSE(VerifySignature(kp->public_key, "satellite-site-a:1797307710", sig));

  // Generating again replaces both files.
  auto kp2 = GenerateAndSaveEd25519Keys(priv, pub);
  ASSERT_TRUE(kp2.ok());
  EXPECT_NE(kp2->private_key, kp->private_key);
  EXPECT_EQ(*LoadPrivateKeyPEM(priv), kp2->private_key);
}

// The files are written under a temporary name and renamed into place: an existing file keeps
// its mode, nothing is left beside them, and a public key that cannot be written leaves the
// private key whole.
TEST_F(KeysTest, FilesAreReplacedWholeAndKeepTheirModes) {
  std::string priv = dir_ + "/k.key", pub = dir_ + "/k.key.pub";
  ASSERT_TRUE(WriteFileTruncate(priv, "old", 0640).ok());
  ASSERT_EQ(chmod(priv.c_str(), 0640), 0);
  auto kp = GenerateAndSaveEd25519Keys(priv, pub);
  ASSERT_TRUE(kp.ok()) << kp.error().message();
  struct stat st {};
  ASSERT_EQ(stat(priv.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(Stat(dir_ + "/.k.key.tmp").ok());

  // A path that cannot take the key is reported by its own name, not the staging file's.
  ASSERT_EQ(mkdir((dir_ + "/taken.pub").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir_ + "/taken").c_str(), 0700), 0);
  struct Case {
    std::string priv, pub, want;
  } cases[] = {
      {priv, dir_ + "/no/such/k.key.pub",
       "failed to open public key file: open " + dir_ +
           "/no/such/k.key.pub: no such file or directory"},
      {priv, dir_ + "/taken.pub",
       "failed to open public key file: open " + dir_ + "/taken.pub: is a directory"},
      {dir_ + "/taken", dir_ + "/other.pub",
       "failed to open private key file: open " + dir_ + "/taken: is a directory"},
      {dir_ + "/k.key/x", dir_ + "/x.pub",
       "failed to open private key file: open " + dir_ + "/k.key/x: not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pub);
    auto failed = GenerateAndSaveEd25519Keys(c.priv, c.pub);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), c.want);
    auto loaded = LoadPrivateKeyPEM(priv);
    ASSERT_TRUE(loaded.ok()) << "the private key is whole on disk";
  }
  EXPECT_FALSE(Stat(dir_ + "/.taken.pub.tmp").ok());
}

TEST_F(KeysTest, LoadErrors) {
  const std::string rsa_block =
      "-----BEGIN RSA PRIVATE "
      "KEY-----\nMIIBOgIBAAJBAKj34GkxFhD90vcNLYLInFEX6Ppy1tPf9Cnzj4p4WGeKLs1Pt8Qu\n"
      "-----END RSA PRIVATE KEY-----\n";
  std::string good = dir_ + "/good.key";
  ASSERT_TRUE(GenerateAndSaveEd25519Keys(good, good + ".pub").ok());
  std::string good_pem = *ReadFile(good);
  // An RSA key in PKCS #8 form, made once with: openssl genpkey -algorithm RSA -pkeyopt
  // rsa_keygen_bits:512
  const std::string rsa_pkcs8 =
      "-----BEGIN PRIVATE KEY-----\n"
      "MIIBVAIBADANBgkqhkiG9w0BAQEFAASCAT4wggE6AgEAAkEAtqhEFiZDGuCam0kQ\n"
      "xl6DWl3grT4zqzphSl0b4vnEqK+UCoR8RFMdxQXX+INEy+jmwP3/+M/7oB9AR0k7\n"
      "1HGoMQIDAQABAkBIwzEUTbuvqkeMkoevLhlPV1RYTw4QKNp24C5qtarEszddWNvC\n"
      "DEspG5NLNZuRZUci9HaAaapSnPJXcDJxhY7BAiEA82WWujJAqtv+siW1Pl7hjpCv\n"
      "0M1VTSVdHb7Q2PP8sDkCIQDAHYcwOtgVLDXFOAVuF7/JTl02SkILvWBVEYLFkKrH\n"
      "uQIgDvlxDIOK9vgR82PegrfTqLG+H1qCpPxnfiz/LFnWcgECIEv6oZ+qdhERlgZ0\n"
      "nHko/VmhG25AOhSohfO+5Cg8ib5JAiEA0QadfQl7UjY6bOz3GiG2WTGgCiteBShL\n"
      "+ducPA/CAWs=\n"
      "-----END PRIVATE KEY-----\n";
  struct Case {
    std::string name, contents, want;
  } cases[] = {
      {"empty", "", "invalid PEM block type or empty file"},
      {"text", "hello\n", "invalid PEM block type or empty file"},
      {"rsa first", rsa_block + good_pem, "invalid PEM block type or empty file"},
      {"not ed25519", rsa_pkcs8, "loaded key is not an Ed25519 private key"},
      {"damaged", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "failed to parse private key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_ + "/" + c.name;
    ASSERT_TRUE(WriteFileTruncate(path, c.contents, 0600).ok());
    auto r = LoadPrivateKeyPEM(path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().substr(0, c.want.size()), c.want);
  }
  auto text_before = LoadPrivateKeyPEM(good);
  ASSERT_TRUE(WriteFileTruncate(dir_ + "/prefixed", "comment\n" + good_pem, 0600).ok());
  EXPECT_EQ(*LoadPrivateKeyPEM(dir_ + "/prefixed"), *text_before);
  auto missing = LoadPrivateKeyPEM(dir_ + "/missing");
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/missing: no such file or directory");
}

}  // namespace
}  // namespace kestrovan
