#include "bundle/redact.h"

#include <gtest/gtest.h>

namespace deck::bundle {
namespace {

using Reasons = std::vector<std::string>;

TEST(RedactText, Table) {
  struct Case {
    std::string in;
    std::string out;
    Reasons reasons;
  };
  const std::string mixed32 = "Ab3" + std::string(29, 'x');
  const Case cases[] = {
      {"", "", {}},
      {"see https://bob:hunter2@example.com/path", "see https://example.com/path", {"url-credentials"}},
      {"https://bob@localhost:8080/", "https://bob@localhost:8080/", {}},
      {"GET /x?Token=abc&b=1", "GET /x?Token=REDACTED&b=1", {"url-token"}},
      {"GET /x?token=REDACTED", "GET /x?token=REDACTED", {}},
      {"Authorization: Bearer abcdefghijk", "Authorization: Bearer abcdefghijk", {}},
      {"Authorization: Bearer abcdefghijkl==", "Authorization: Bearer <redacted>", {"bearer"}},
      {"key=AKIA" + std::string(16, 'A'), "key=<redacted>", {"secret-pattern"}},
      {"xAKIA" + std::string(16, 'A'), "xAKIA" + std::string(16, 'A'), {}},
      {"token ghp_" + std::string(20, 'a'), "token <redacted>", {"secret-pattern"}},
      {std::string(40, 'a') + " commit", std::string(40, 'a') + " commit", {}},
      {mixed32, "<redacted>", {"secret-pattern"}},
      {"Ab3--" + std::string(29, 'x'), "Ab3--" + std::string(29, 'x'), {}},
      {"git@github.com and Me@Example.org", "git@github.com and <email>", {"email"}},
      {"C:\\Users\\alice\\proj and C:/Users/bob/x", "~\\proj and ~/x", {"home-path"}},
      {R"({"cwd": "C:\\Users\\alice\\proj"})", R"({"cwd": "~\\proj"})", {"home-path"}},
      {"open /home/alice/src, not /srv/home/x", "open ~/src, not /srv/home/x", {"home-path"}},
  };
  for (const auto& c : cases) {
    auto r = RedactText(c.in);
    EXPECT_EQ(r.text, c.out) << c.in;
    EXPECT_EQ(r.reasons, c.reasons) << c.in;
  }
}

TEST(RedactText, IdentityTerms) {
  auto r = RedactText("box box.lan box-1 boxer admin ab", {"box", "admin", "ab"}, {"Admin"});
  EXPECT_EQ(r.text, "<host> <host>.lan <host>-1 boxer admin ab");
  EXPECT_EQ(r.reasons, Reasons{"hostname"});
}

TEST(RedactStructuredText, SecretKeysThenText) {
  struct Case {
    std::string in;
    std::string out;
    Reasons reasons;
  };
  const Case cases[] = {
      {"", "", {}},
      {R"({"apiKey": "abc123", "model": "x"})", R"({"apiKey": "<redacted>", "model": "x"})", {"secret-key"}},
      {R"({"token": "${TOKEN}", "max_tokens": 4096})", R"({"token": "${TOKEN}", "max_tokens": 4096})", {}},
      {R"({"password": "<redacted>", "author": "ann"})", R"({"password": "<redacted>", "author": "ann"})", {}},
      {"api_key = \"hunter2\" # mine\nname = \"x\"\n", "api_key = \"<redacted>\" # mine\nname = \"x\"\n", {"secret-key"}},
      {"export GITHUB_TOKEN=abc\nDEBUG=true\n", "export GITHUB_TOKEN=<redacted>\nDEBUG=true\n", {"secret-key"}},
      {"secret: true\nmax_tokens: 10\n", "secret: true\nmax_tokens: 10\n", {}},
      {"clientKey: plain\nurl: https://u:p@h/x\n", "clientKey: <redacted>\nurl: https://h/x\n",
       {"secret-key", "url-credentials"}},
  };
  for (const auto& c : cases) {
    auto r = RedactStructuredText(c.in);
    EXPECT_EQ(r.text, c.out) << c.in;
    EXPECT_EQ(r.reasons, c.reasons) << c.in;
  }
  auto id = RedactStructuredText("host: box\n", Identity{{"box"}, {}});
  EXPECT_EQ(id.text, "host: <host>\n");
  EXPECT_EQ(id.reasons, Reasons{"hostname"});
}

TEST(IsSecretKey, Table) {
  for (const char* k : {"max_tokens", "oauth_token", "apiKey", "API_KEY", "key", "pat", "github_pat", "x-key", "PASSWD"})
    EXPECT_TRUE(IsSecretKey(k)) << k;
  for (const char* k : {"author", "monkey", "keyboard", "", "---", "name"}) EXPECT_FALSE(IsSecretKey(k)) << k;
}

}  // namespace
}  // namespace deck::bundle
