#include "secretbox/secretbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/encoding.h"
#include "base/files.h"
#include "platform/dpapi/dpapi.h"

namespace deck::secretbox {
namespace {

class SecretboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/secretbox-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    UseUser("alice");
  }
  void TearDown() override {
    restore_.reset();
    std::filesystem::remove_all(root_);
  }
  void UseUser(const std::string& user) {
    restore_.reset();
    restore_ = std::make_unique<EnvLookupRestore>(SetEnvLookupForTest(EnvFromMap({
        {"HOME", root_ + "/" + user},
        {"XDG_DATA_HOME", root_ + "/" + user + "/data"},
    })));
  }

  std::string root_;
  std::unique_ptr<EnvLookupRestore> restore_;
};

TEST_F(SecretboxTest, SealedTextIsTaggedPaddedBase64AndOpens) {
  const std::string cases[] = {"", "k", "sk-deck-0123456789", std::string("\0\x01\xfe", 3)};
  for (const auto& plain : cases) {
    auto sealed = Seal(plain);
    ASSERT_TRUE(sealed) << sealed.error().message();
    ASSERT_TRUE(sealed->starts_with("sbx1:"));
    const std::string body = sealed->substr(5);
    EXPECT_EQ(body.size() % 4, 0u) << body;
    EXPECT_EQ(body.find_first_of("-_\n"), std::string::npos) << body;
    EXPECT_TRUE(StdEncoding.Decode(body));
    EXPECT_TRUE(IsSealed(*sealed));
    auto opened = Open(*sealed);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, plain);
  }
}

TEST_F(SecretboxTest, IsSealedNeedsTheWholeTag) {
  struct Case {
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"", false},      {"sbx1", false},  {"sbx1:", true}, {"sbx1:abc", true},
      {"SBX1:abc", false}, {" sbx1:a", false}, {"sbx2:abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSealed(c.text), c.want) << c.text;
}

TEST_F(SecretboxTest, OpenTellsPlainTextFromBrokenSeals) {
  for (const char* plain : {"abc", "", "sbx1", "plain-token"}) {
    auto opened = Open(plain);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().Is(ErrNotSealed())) << plain;
    EXPECT_EQ(opened.error().message(), "secretbox: value is not sealed");
  }

  auto bad_base64 = Open("sbx1:!!!!");
  ASSERT_FALSE(bad_base64);
  EXPECT_FALSE(bad_base64.error().Is(ErrNotSealed()));
  EXPECT_EQ(bad_base64.error().message(), "illegal base64 data at input byte 0");

  auto unpadded = Open("sbx1:YWJj" "ZA");  // "abcd" without its fill characters
  ASSERT_FALSE(unpadded);
  EXPECT_FALSE(unpadded.error().Is(ErrNotSealed()));

  auto not_a_blob = Open("sbx1:" + StdEncoding.Encode("just some bytes, not a blob at all"));
  ASSERT_FALSE(not_a_blob);
  EXPECT_TRUE(not_a_blob.error().Is(platform::dpapi::ErrInvalidData()));
}

TEST_F(SecretboxTest, AnotherUsersSealFailsWithTheSystemError) {
  auto sealed = Seal("alice's token");
  ASSERT_TRUE(sealed);
  UseUser("bob");
  auto opened = Open(*sealed);
  ASSERT_FALSE(opened);
  EXPECT_FALSE(opened.error().Is(ErrNotSealed()));
  EXPECT_TRUE(opened.error().Is(platform::dpapi::ErrBadKeyState()));
  EXPECT_EQ(opened.error().message().find("alice's token"), std::string::npos);
}

TEST_F(SecretboxTest, SealFailureIsReturned) {
  // A file where the key folder belongs makes the key impossible to create.
  ASSERT_TRUE(MkdirAll(root_ + "/alice/data", 0700));
  FILE* f = std::fopen((root_ + "/alice/data/kavra-deck-keys").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  auto sealed = Seal("v");
  ASSERT_FALSE(sealed);
  EXPECT_TRUE(sealed.error().message().starts_with("dpapi: ")) << sealed.error().message();
}

}  // namespace
}  // namespace deck::secretbox
