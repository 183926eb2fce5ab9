#include "auth/session.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "secretbox/secretbox.h"

namespace deck::auth {
namespace {

bool WriteFileForTest(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  return static_cast<bool>(f);
}

bool RemoveForTest(const std::string& path) { return std::filesystem::remove(path); }

std::string jwt(const std::string& claims) {
  return RawURLEncoding.Encode(R"({"alg":"none"})") + "." + RawURLEncoding.Encode(claims) + ".sig";
}

uint32_t mode(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Sealing keys live in a home of the test's own.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    restore_.emplace(SetEnvLookupForTest(
        EnvFromMap({{"HOME", home_.path()}, {"XDG_DATA_HOME", home_.path() + "/data"}})));
  }
  testutil::TempDir home_;
  std::optional<EnvLookupRestore> restore_;
};

TokenResponse signIn(std::string sub = "sub-1") {
  TokenResponse t;
  t.AccessToken = "at-1";
  t.RefreshToken = "rt-1";
  t.ExpiresIn = 3600;
  t.IDToken = jwt(R"({"sub":")" + sub + R"(","email":")" + sub + R"(@example.test"})");
  return t;
}

TEST_F(SessionTest, ASignInIsSealedPrivateInDeclaredOrderAndSurvivesReopening) {
  testutil::TempDir tmp;
  std::string dir = tmp.path() + "/kavra-deck";
  auto s = Session::NewSessionIn(dir);
  ASSERT_TRUE(s);
  EXPECT_FALSE((*s)->GetAuthState().IsLoggedIn);
  EXPECT_FALSE((*s)->IsUnreadable());
  ASSERT_TRUE((*s)->StoreTokens(signIn()));
  ASSERT_TRUE((*s)->SetGatewayTokenFor("sub-1", "gw-1", 7));
  ASSERT_TRUE((*s)->SetPlatformAccount(PlatformAccount{.AccountID = 9, .KavraID = "K9"}));

  auto raw = ReadFile((*s)->FilePath());
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->starts_with("sbx1:"));
  EXPECT_EQ(mode((*s)->FilePath()), 0600u);
  EXPECT_EQ(mode(dir), 0700u);
  auto clear = secretbox::Open(*raw);
  ASSERT_TRUE(clear);
  std::vector<std::string> keys;
  const auto doc = nlohmann::ordered_json::parse(*clear);
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "refresh_token", "id_token", "expires_at", "gateway_token",
                                            "gateway_user_id", "cached_user", "cached_platform"}));
  EXPECT_EQ(clear->find('\n'), std::string::npos);

  auto again = Session::NewSessionIn(dir);
  ASSERT_TRUE(again);
  AuthState st = (*again)->GetAuthState();
  EXPECT_TRUE(st.IsLoggedIn);
  ASSERT_TRUE(st.User);
  EXPECT_EQ(st.User->Email, "sub-1@example.test");
  ASSERT_TRUE(st.Platform);
  EXPECT_EQ(st.Platform->KavraID, "K9");
  EXPECT_TRUE(st.HasGatewayToken);
  EXPECT_EQ((*again)->GetGatewayUserID(), 7);
  EXPECT_EQ((*again)->GetRefreshToken(), "rt-1");
}

TEST_F(SessionTest, AnUnreadableFileIsKeptUntilASignInOrSignOut) {
  testutil::TempDir tmp;
  std::string path = tmp.path() + "/auth.enc";
  for (std::string content : {std::string("sbx1:AAAA"), std::string("not sealed and not a legacy file")}) {
    ASSERT_TRUE(WriteFileForTest(path, content));
    auto s = Session::NewSessionIn(tmp.path());
    ASSERT_TRUE(s);
    AuthState st = (*s)->GetAuthState();
    EXPECT_FALSE(st.IsLoggedIn);
    EXPECT_TRUE(st.Unreadable) << content;
    EXPECT_EQ(*ReadFile(path), content);
    ASSERT_TRUE((*s)->StoreTokens(signIn()));
    EXPECT_FALSE((*s)->IsUnreadable());
    EXPECT_TRUE(ReadFile(path)->starts_with("sbx1:"));
  }
  ASSERT_TRUE(WriteFileForTest(path, "sbx1:AAAA"));
  auto s = Session::NewSessionIn(tmp.path());
  ASSERT_TRUE((*s)->Clear());
  EXPECT_FALSE((*s)->IsUnreadable());
  EXPECT_FALSE(Exists(path));
}

TEST_F(SessionTest, TheOlderAESGCMFileIsReadAndRewrittenSealedAtTheNextSave) {
  testutil::TempDir tmp;
  std::string key = deriveEncryptionKey();
  std::string clear = R"({"access_token":"old-at","refresh_token":"old-rt","id_token":"","expires_at":"2030-01-02T03:04:05Z"})";
  std::string nonce = *RandomBytes(12);
  std::string cipher(clear.size(), '\0'), tag(16, '\0');
  auto U = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, U(key), U(nonce)), 1);
  ASSERT_EQ(EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &n, U(clear),
                              static_cast<int>(clear.size())),
            1);
  ASSERT_EQ(EVP_EncryptFinal_ex(ctx, nullptr, &n), 1);
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data()), 1);
  EVP_CIPHER_CTX_free(ctx);
  std::string path = tmp.path() + "/auth.enc";
  ASSERT_TRUE(WriteFileForTest(path, nonce + cipher + tag));

  auto s = Session::NewSessionIn(tmp.path());
  ASSERT_TRUE(s);
  EXPECT_TRUE((*s)->GetAuthState().IsLoggedIn);
  EXPECT_EQ((*s)->GetRefreshToken(), "old-rt");
  EXPECT_EQ(*ReadFile(path), nonce + cipher + tag);
  ASSERT_TRUE((*s)->SetPlatformAccount(PlatformAccount{}));
  EXPECT_TRUE(ReadFile(path)->starts_with("sbx1:"));

  EXPECT_EQ(decryptAESGCM(key, "short").error().message(), "ciphertext too short");
}

TEST_F(SessionTest, RenewalKeepsWhatTheAnswerLeavesOut) {
  testutil::TempDir tmp;
  auto s = Session::NewSessionIn(tmp.path());
  ASSERT_TRUE((*s)->StoreTokens(signIn()));
  TokenResponse renewal;
  renewal.AccessToken = "at-2";
  ASSERT_TRUE((*s)->StoreTokens(renewal));
  EXPECT_EQ((*s)->GetRefreshToken(), "rt-1");
  EXPECT_EQ((*s)->GetAccessToken(), "at-2");
  AuthState st = (*s)->GetAuthState();
  ASSERT_TRUE(st.User);
  EXPECT_EQ(st.User->Sub, "sub-1");

  // A first sign-in naming nobody is still a sign-in.
  testutil::TempDir other;
  auto fresh = Session::NewSessionIn(other.path());
  TokenResponse bare;
  bare.AccessToken = "at";
  bare.IDToken = "a.b";
  ASSERT_TRUE((*fresh)->StoreTokens(bare));
  EXPECT_TRUE((*fresh)->GetAuthState().IsLoggedIn);
  EXPECT_FALSE((*fresh)->GetAuthState().User);
}

TEST_F(SessionTest, TheGatewayTokenIsStoredOnlyForTheSignedInSubject) {
  testutil::TempDir tmp;
  auto s = Session::NewSessionIn(tmp.path());
  EXPECT_TRUE((*s)->SetGatewayTokenFor("sub-1", "gw", 1).error().Is(ErrSessionChanged()));
  EXPECT_EQ((*s)->SetGatewayToken("gw", 1).error().message(), "no active session");
  ASSERT_TRUE((*s)->StoreTokens(signIn()));
  EXPECT_TRUE((*s)->SetGatewayTokenFor("", "gw", 1).error().Is(ErrSessionChanged()));
  EXPECT_TRUE((*s)->SetGatewayTokenFor("sub-2", "gw", 1).error().Is(ErrSessionChanged()));
  EXPECT_FALSE((*s)->HasGatewayToken());
  ASSERT_TRUE((*s)->SetGatewayTokenFor("sub-1", "gw", 1));
  EXPECT_TRUE((*s)->HasGatewayToken());
  (*s)->ForgetPreviousUser();
  EXPECT_FALSE((*s)->HasGatewayToken());
  EXPECT_FALSE((*s)->GetAuthState().User);
  ASSERT_TRUE((*s)->Clear());
  EXPECT_TRUE((*s)->SetGatewayTokenFor("sub-1", "gw", 1).error().Is(ErrSessionChanged()));
}

TEST_F(SessionTest, ASignOutThatCannotRemoveTheFileSaysSo) {
  testutil::TempDir tmp;
  auto s = Session::NewSessionIn(tmp.path());
  ASSERT_TRUE((*s)->StoreTokens(signIn()));
  // A folder in the file's place can be neither removed nor replaced.
  ASSERT_TRUE(RemoveForTest((*s)->FilePath()));
  ASSERT_TRUE(MkdirAll((*s)->FilePath() + "/keep", 0700));
  auto r = (*s)->Clear();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Contains(r.error().message(), "clear session")) << r.error().message();
  EXPECT_FALSE((*s)->GetAuthState().IsLoggedIn);
}

TEST_F(SessionTest, ExpiryWithAMargin) {
  testutil::TempDir tmp;
  auto s = Session::NewSessionIn(tmp.path());
  EXPECT_TRUE((*s)->IsExpired(std::chrono::minutes(5)));
  TokenResponse t = signIn();
  t.ExpiresIn = 4 * 60;
  ASSERT_TRUE((*s)->StoreTokens(t));
  EXPECT_TRUE((*s)->IsExpired(std::chrono::minutes(5)));
  t.ExpiresIn = 6 * 60;
  ASSERT_TRUE((*s)->StoreTokens(t));
  EXPECT_FALSE((*s)->IsExpired(std::chrono::minutes(5)));
}

TEST(DecodeIDToken, OnlyThreePartsWithAnUnpaddedPayload) {
  EXPECT_EQ(decodeIDToken(jwt(R"({"sub":"s","name":"n","email":"e","picture":"p"})"))->Picture, "p");
  EXPECT_EQ(decodeIDToken("a.b").error().message(), "invalid JWT format");
  EXPECT_EQ(decodeIDToken("a.b.c.d").error().message(), "invalid JWT format");
  std::string padded = "h." + URLEncoding.Encode(R"({"sub":"x"})") + ".s";
  ASSERT_NE(padded.find('='), std::string::npos);
  EXPECT_TRUE(HasPrefix(decodeIDToken(padded).error().message(), "decode JWT payload: "));
  EXPECT_TRUE(HasPrefix(decodeIDToken("h." + RawURLEncoding.Encode("[1") + ".s").error().message(),
                        "unmarshal JWT claims: "));
}

}  // namespace
}  // namespace deck::auth
