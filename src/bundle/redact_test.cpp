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

}  // namespace
}  // namespace deck::bundle
