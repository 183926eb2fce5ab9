#include "frp/deploy/sshkey.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "base/testutil.h"

namespace deck::frp::deploy {
namespace {

// Keys made by ssh-keygen and openssl for this run.
class Keys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir("frp-sshkey");
    const std::string d = dir_->path();
    const std::string script =
        "set -e; cd '" + d + "'\n"
        "ssh-keygen -q -t ed25519 -N '' -C plain -f plain\n"
        "ssh-keygen -q -t ed25519 -N secret -C locked -f locked\n"
        "openssl ecparam -genkey -name prime256v1 -noout -out ec.pem\n"
        "openssl ec -in ec.pem -aes128 -passout pass:secret -out ec-locked.pem 2>/dev/null\n"
        "openssl genpkey -algorithm ED25519 -aes-128-cbc -pass pass:secret -out pkcs8-locked.pem\n";
    ok_ = std::system(script.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(ok_) << "ssh-keygen and openssl make the test keys (scripts/deps.sh)"; }

  static std::string key(const std::string& name) {
    auto text = ReadFile(dir_->path() + "/" + name);
    EXPECT_TRUE(text.has_value()) << name;
    return text ? *text : "";
  }

  static inline testutil::TempDir* dir_ = nullptr;
  static inline bool ok_ = false;
};

TEST_F(Keys, ReadsKeysAndTellsAnEncryptedOneApart) {
  struct Case {
    std::string file;
    std::string passphrase;
    bool encrypted;  // privateKeyEncrypted
    enum { kOK, kNeedsPassphrase, kParseError } want;
  };
  for (const auto& c : std::vector<Case>{
           {"plain", "", false, Case::kOK},
           {"plain", "unused", false, Case::kOK},
           {"locked", "", true, Case::kNeedsPassphrase},
           {"locked", "secret", true, Case::kOK},
           {"locked", "wrong", true, Case::kParseError},
           {"ec.pem", "", false, Case::kOK},
           {"ec-locked.pem", "", true, Case::kNeedsPassphrase},
           {"ec-locked.pem", "secret", true, Case::kOK},
           {"pkcs8-locked.pem", "", true, Case::kNeedsPassphrase},
           {"pkcs8-locked.pem", "secret", true, Case::kOK},
           {"plain.pub", "", false, Case::kParseError},
       }) {
    const std::string text = key(c.file);
    const std::string what = c.file + " with passphrase \"" + c.passphrase + "\"";
    EXPECT_EQ(privateKeyEncrypted(text), c.encrypted) << what;
    auto r = CheckPrivateKey(text, c.passphrase);
    switch (c.want) {
      case Case::kOK: EXPECT_TRUE(r.has_value()) << what << ": " << r.error().message(); break;
      case Case::kNeedsPassphrase:
        ASSERT_FALSE(r.has_value()) << what;
        EXPECT_TRUE(r.error().Is(ErrPrivateKeyEncrypted())) << what;
        EXPECT_EQ(r.error().message(), "private key is encrypted, passphrase required");
        break;
      case Case::kParseError:
        ASSERT_FALSE(r.has_value()) << what;
        EXPECT_FALSE(r.error().Is(ErrPrivateKeyEncrypted())) << what << ": " << r.error().message();
        break;
    }
  }
}

TEST_F(Keys, RefusesWhatIsNoKey) {
  std::string cut = key("plain");
  cut = cut.substr(0, cut.size() / 2);
  for (const std::string& text : {std::string("hello"), std::string(), cut,
                                  std::string("-----BEGIN OPENSSH PRIVATE KEY-----\n!!!\n-----END OPENSSH PRIVATE KEY-----\n")}) {
    auto r = CheckPrivateKey(text, "");
    EXPECT_FALSE(r.has_value()) << text;
    if (!r) {
      EXPECT_FALSE(r.error().Is(ErrPrivateKeyEncrypted())) << text;
    }
  }
  // Surrounding text and carriage returns do not hide a key.
  std::string crlf;
  for (char ch : key("plain")) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  EXPECT_TRUE(CheckPrivateKey("\n  " + crlf, "").has_value());
  std::string lockedCRLF;
  for (char ch : key("locked")) {
    if (ch == '\n') lockedCRLF += '\r';
    lockedCRLF += ch;
  }
  EXPECT_TRUE(privateKeyEncrypted(lockedCRLF));
}

}  // namespace
}  // namespace deck::frp::deploy
