#include "recallo/health.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "recallo/fake_transport_test.h"

namespace deck::recallo {
namespace {

using testing::Answer;
using testing::Broken;
using testing::Reply;
using testing::FakeTransport;
using testing::NonceOf;

constexpr std::string_view kKey = "6b6579206f662074686973206d616368696e6520666f72207465737473203031";

TEST(HealthProof, IsTheHmacOfTheLabelAZeroByteAndTheNonceText) {
  EXPECT_EQ(kHealthLabel.size(), 17u);
  const std::string nonce = "00112233445566778899aabbccddeeff";
  EXPECT_EQ(HealthProof(kKey, nonce),
            DigestHex(HmacSha256(kKey, std::string("recallo-health/v1") + '\0' + nonce)));
  EXPECT_EQ(HealthProof(kKey, nonce).size(), 64u);
}

struct ProofCase {
  const char* name;
  std::function<Answer(const std::string& nonce)> answer;
  std::string want;  // "" for success
};

TEST(VerifyHealth, ProofCases) {
  const std::string mismatch = ErrProofMismatch().message();
  const std::string not_sidecar = "recallo: health check: not a recallo sidecar";
  auto body = [](std::string status, std::string proof) {
    return "{\"status\":\"" + status + "\",\"proof\":\"" + proof + "\"}";
  };
  const std::string earlier = "ffeeddccbbaa99887766554433221100";
  std::vector<ProofCase> cases = {
      {"right proof", [&](auto& n) { return Reply(200, body("ok", HealthProof(kKey, n))); }, ""},
      {"capital hex with spaces and a line break",
       [&](auto& n) { return Reply(200, body("ok", " " + ToUpperASCII(HealthProof(kKey, n)) + "\\n")); }, ""},
      {"odd length", [&](auto& n) { return Reply(200, body("ok", HealthProof(kKey, n).substr(1))); }, mismatch},
      {"not hex", [&](auto&) { return Reply(200, body("ok", std::string(64, 'z'))); }, mismatch},
      {"earlier nonce", [&](auto&) { return Reply(200, body("ok", HealthProof(kKey, earlier))); }, mismatch},
      {"another key", [&](auto& n) { return Reply(200, body("ok", HealthProof("other", n))); }, mismatch},
      {"no proof", [&](auto&) { return Reply(200, R"({"status":"ok"})"); }, ErrNoProof().message()},
      {"status OK in capitals", [&](auto& n) { return Reply(200, body("OK", HealthProof(kKey, n))); },
       not_sidecar},
      {"not JSON", [&](auto&) { return Reply(200, "<html>hello</html>"); }, not_sidecar},
      {"empty body", [&](auto&) { return Reply(200, ""); }, not_sidecar},
      {"answer beyond 4096 bytes",
       [&](auto& n) {
         return Reply(200, "{\"status\":\"ok\",\"pad\":\"" + std::string(4096, 'x') + "\",\"proof\":\"" +
                                    HealthProof(kKey, n) + "\"}");
       },
       not_sidecar},
      {"503", [&](auto& n) { return Reply(503, body("ok", HealthProof(kKey, n))); },
       "recallo: health check: HTTP 503"},
  };
  for (const auto& c : cases) {
    auto t = std::make_shared<FakeTransport>([&](const auto& req) { return c.answer(NonceOf(req)); });
    platform::http::Client hc(t);
    auto r = VerifyHealth(Context(), &hc, "http://127.0.0.1:4312", kKey);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << (r ? "" : r.error().message());
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
}

TEST(VerifyHealth, AsksHealthUnderTheHostWithAFreshNonceAndNoAuthorization) {
  auto t = std::make_shared<FakeTransport>(
      [&](const auto& req) { return Reply(200, R"({"status":"ok","proof":")" + HealthProof(kKey, NonceOf(req)) + "\"}"); });
  platform::http::Client hc(t);
  ASSERT_TRUE(VerifyHealth(Context(), &hc, "http://127.0.0.1:5000///", kKey));
  ASSERT_TRUE(VerifyHealth(Context(), &hc, "http://127.0.0.1:5000", kKey));
  auto seen = t->Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(HasPrefix(seen[0].url, "http://127.0.0.1:5000/health?nonce=")) << seen[0].url;
  const std::string n0 = NonceOf(seen[0]), n1 = NonceOf(seen[1]);
  EXPECT_EQ(n0.size(), 32u);
  EXPECT_EQ(ToLowerASCII(n0), n0);
  EXPECT_NE(n0, n1);
  EXPECT_EQ(seen[0].header.Get("Accept"), "application/json");
  EXPECT_EQ(seen[0].header.Get("Authorization"), "");
}

TEST(VerifyHealth, AnEmptyKeyFailsWithoutARequest) {
  auto t = std::make_shared<FakeTransport>([](const auto&) { return Answer{}; });
  platform::http::Client hc(t);
  auto r = VerifyHealth(Context(), &hc, "http://127.0.0.1:1", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "recallo: no API key to verify the sidecar with");
  EXPECT_TRUE(t->Seen().empty());
}

TEST(VerifyHealth, ATransportFailureHasTheKeyMasked) {
  auto t = std::make_shared<FakeTransport>([](const auto&) {
    return Broken(Error(std::string("dial http://x/?k=") + std::string(kKey) + ": refused"));
  });
  platform::http::Client hc(t);
  auto r = VerifyHealth(Context(), &hc, "http://127.0.0.1:1", kKey);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dial http://x/?k=***: refused");
}

TEST(StripSecret, KeepsAnErrorWithoutTheKeyAsItIs) {
  const Error cause("refused");
  const Error e = Errorf("dial: %w", cause);
  EXPECT_TRUE(stripSecret(e, "secret").Is(cause));
  EXPECT_TRUE(stripSecret(e, "").Is(cause));
  const Error masked = stripSecret(Errorf("secret in secret: %w", cause), "secret");
  EXPECT_EQ(masked.message(), "*** in ***: refused");
  EXPECT_FALSE(masked.Is(cause));
}

}  // namespace
}  // namespace deck::recallo
