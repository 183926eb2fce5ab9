#include "auth/issuer.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"

namespace deck::auth {
namespace {

TEST(NormalizeIssuer, RetiredHostMapsToTheDefaultOtherValuesStayAsGiven) {
  auto restore = SetEnvLookupForTest(EnvFromMap({{"KAVRA_AUTH_ISSUER", "https://id.test.local"}}));
  const std::string retired(RetiredIssuerHost());
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" / ", ""},
      {retired, "https://id.test.local"},
      {"https://" + retired, "https://id.test.local"},
      {"  HTTPS://" + ToUpperASCII(retired) + "///  ", "https://id.test.local"},
      {"https://" + retired + ":8443/oidc/", "https://id.test.local"},
      {"https://user@" + retired + "/x", "https://id.test.local"},
      {"//" + retired, "https://id.test.local"},
      {retired + "/", "https://id.test.local"},
      // Not the retired host: the input comes back untouched, blanks included.
      {"  https://issuer.example.test/  ", "  https://issuer.example.test/  "},
      {"https://" + retired + ".evil.test", "https://" + retired + ".evil.test"},
      {"https://evil.test/" + retired, "https://evil.test/" + retired},
      {retired + ":443", retired + ":443"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeIssuer(c.in), c.want) << "input " << c.in;
}

TEST(DefaultIssuer, BlankOverrideKeepsTheBuiltInAddress) {
  std::string built_in;
  {
    auto restore = SetEnvLookupForTest(EnvFromMap({}));
    built_in = DefaultIssuer();
  }
  EXPECT_TRUE(built_in.starts_with("https://")) << built_in;
  auto restore = SetEnvLookupForTest(EnvFromMap({{"KAVRA_AUTH_ISSUER", "  "}}));
  EXPECT_EQ(DefaultIssuer(), built_in);
}

}  // namespace
}  // namespace deck::auth
