#include "platform/dpapi/dpapi.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "base/files.h"

namespace deck::platform::dpapi {
namespace {

// A private temporary folder standing in for the user's home, with no session
// bus in the environment, so keys always come from the key file.
class DpapiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dpapi-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    UseUser("alice");
  }
  void TearDown() override {
    restore_.reset();
    std::filesystem::remove_all(root_);
  }

  // Points HOME and XDG_DATA_HOME at the given user's folders.
  void UseUser(const std::string& user) {
    restore_.reset();
    restore_ = std::make_unique<EnvLookupRestore>(SetEnvLookupForTest(EnvFromMap({
        {"HOME", root_ + "/" + user},
        {"XDG_DATA_HOME", root_ + "/" + user + "/data"},
    })));
  }
  std::string KeyFile(const std::string& user) const {
    return root_ + "/" + user + "/data/kavra-deck-keys/master.key";
  }

  std::string root_;
  std::unique_ptr<EnvLookupRestore> restore_;
};

TEST_F(DpapiTest, RoundTripsAnyBytes) {
  const std::string cases[] = {"", "x", std::string("a\0b\xff", 4), std::string(10000, 'z')};
  for (const auto& data : cases) {
    auto blob = Protect(data);
    ASSERT_TRUE(blob) << blob.error().message();
    if (data.size() >= 4) {
      EXPECT_EQ(blob->find(data), std::string::npos);
    }
    auto back = Unprotect(*blob);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, data);
  }
}

TEST_F(DpapiTest, SameDataSealsDifferentlyEachTime) {
  auto a = Protect("secret");
  auto b = Protect("secret");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(Unprotect(*a).value_or(""), "secret");
  EXPECT_EQ(Unprotect(*b).value_or(""), "secret");
}

TEST_F(DpapiTest, FirstProtectCreatesPrivateKeyFile) {
  EXPECT_FALSE(Exists(KeyFile("alice")));
  ASSERT_TRUE(Protect("v"));
  auto key = Lstat(KeyFile("alice"));
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->mode & 0777, 0600u);
  EXPECT_EQ(key->size, 32);
  auto dir = Lstat(root_ + "/alice/data/kavra-deck-keys");
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->mode & 0777, 0700u);

  // Later calls reuse it.
  auto before = ReadFile(KeyFile("alice"));
  ASSERT_TRUE(Protect("w"));
  EXPECT_EQ(ReadFile(KeyFile("alice")).value_or(""), before.value_or("-"));
}

TEST_F(DpapiTest, KeyDirFollowsEnvironment) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::string want;
  };
  const Case cases[] = {
      {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/xdg/data"}}, "/xdg/data/kavra-deck-keys"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/kavra-deck-keys"},
      {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", ""}}, "/home/u/.local/share/kavra-deck-keys"},
      {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "rel/data"}}, "/home/u/.local/share/kavra-deck-keys"},
  };
  for (const auto& c : cases) {
    auto restore = SetEnvLookupForTest(EnvFromMap(c.env));
    auto dir = KeyDir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, c.want);
  }
}

TEST_F(DpapiTest, AnotherUsersBlobFailsWithBadKeyState) {
  auto blob = Protect("alice's");
  ASSERT_TRUE(blob);
  UseUser("bob");
  auto opened = Unprotect(*blob);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().Is(ErrBadKeyState()));
  EXPECT_EQ(opened.error().message(), "Key not valid for use in specified state.");
  // Opening creates no key for bob.
  EXPECT_FALSE(Exists(root_ + "/bob/data/kavra-deck-keys"));

  // Bob's own key does not open it either.
  ASSERT_TRUE(Protect("bob's"));
  opened = Unprotect(*blob);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().Is(ErrBadKeyState()));
}

TEST_F(DpapiTest, DamagedBlobsAreRefused) {
  auto blob = Protect("payload");
  ASSERT_TRUE(blob);
  struct Case {
    const char* what;
    std::string blob;
    const Error* want;
  };
  auto flip = [&](std::size_t at) {
    std::string b = *blob;
    b[at] = static_cast<char>(b[at] ^ 0x01);
    return b;
  };
  const std::size_t n = blob->size();
  const Case cases[] = {
      {"empty", "", &ErrInvalidData()},
      {"short", blob->substr(0, 20), &ErrInvalidData()},
      {"truncated tag", blob->substr(0, n - 1), &ErrInvalidData()},
      {"magic", flip(0), &ErrInvalidData()},
      {"version", flip(3), &ErrInvalidData()},
      {"key id", flip(4), &ErrBadKeyState()},
      {"nonce", flip(12), &ErrInvalidData()},
      {"ciphertext", flip(24), &ErrInvalidData()},
      {"tag", flip(n - 1), &ErrInvalidData()},
      {"extra byte", *blob + "x", &ErrInvalidData()},
  };
  for (const auto& c : cases) {
    auto opened = Unprotect(c.blob);
    ASSERT_FALSE(opened) << c.what;
    EXPECT_TRUE(opened.error().Is(*c.want)) << c.what << ": " << opened.error().message();
  }
}

TEST_F(DpapiTest, MalformedKeyFileIsNeverReplaced) {
  ASSERT_TRUE(MkdirAll(root_ + "/alice/data/kavra-deck-keys", 0700));
  {
    FILE* f = std::fopen(KeyFile("alice").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("short", f);
    std::fclose(f);
  }
  auto blob = Protect("v");
  ASSERT_FALSE(blob);
  EXPECT_NE(blob.error().message().find("dpapi: master key: "), std::string::npos) << blob.error().message();
  EXPECT_EQ(ReadFile(KeyFile("alice")).value_or(""), "short");
}

TEST_F(DpapiTest, ConcurrentFirstUseAgreesOnOneKey) {
  std::vector<std::future<Result<std::string>>> sealed;
  for (int i = 0; i < 8; ++i) {
    sealed.push_back(std::async(std::launch::async, [i] { return Protect("v" + std::to_string(i)); }));
  }
  for (int i = 0; i < 8; ++i) {
    auto blob = sealed[static_cast<std::size_t>(i)].get();
    ASSERT_TRUE(blob) << blob.error().message();
    auto back = Unprotect(*blob);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, "v" + std::to_string(i));
  }
  // Only the key file remains; no temporary file is left behind.
  auto entries = ListDir(root_ + "/alice/data/kavra-deck-keys");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "master.key");
}

}  // namespace
}  // namespace deck::platform::dpapi
