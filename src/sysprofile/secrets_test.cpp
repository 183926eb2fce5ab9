#include "sysprofile/secrets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace deck::sysprofile {
namespace {

const std::string kRandom40 = "aZ3kQ9mP2xL7vB4nR8tW1yC6hJ5dF0gS2eK7uQ3p";

TEST(SecretMasking, Names) {
  struct Case {
    std::string name;
    bool secret;
  };
  for (const auto& c : std::vector<Case>{{"GITHUB_TOKEN", true},
                                         {"OPENAI_API_KEY", true},
                                         {"GIT_AUTHOR_NAME", true},  // it contains AUTH
                                         {"db_password", true},
                                         {"MY_SESSION_ID", true},
                                         {"SSH_AUTH_SOCK", false},
                                         {"sessionname", false},
                                         {"PATHEXT", false},
                                         {"CLAUDE_CODE_USE_BEDROCK", false},
                                         {"KEYTAB_DIR", false},
                                         {"HOME", false},
                                         {"GOPATH", false}}) {
    EXPECT_EQ(isSecretName(c.name), c.secret) << c.name;
  }
}

TEST(SecretMasking, Values) {
  struct Case {
    std::string value;
    bool secret;
  };
  for (const auto& c : std::vector<Case>{
           {"Ab3dE6gH9jK2mN5", false},                       // 15 characters, whatever they look like
           {"ghp_" + std::string("aB3dE6gH9jK2"), true},     // prefix and 12 more: 16 in all
           {"ghp_" + std::string("aB3dE6gH9jK"), false},     // one short
           {"  sk-" + std::string("proj0123456789") + "  ", true},
           {"github_pat_" + std::string("11ABCDEFG0123"), true},
           {kRandom40, true},
           {"abc123def456-ghi789jkl012-mno345pqr678", false},  // lower case, digits, two hyphens
           {"C:\\Users\\someone\\AppData\\Roaming", false},     // a path
           {"v1.2" + std::string("Xq8Lm2Pz7Rk4Tn9Wb3Yc6"), false},  // version-like
           {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},         // no entropy
           {"abcdefghijklmnopqrstuvwxyz", false},             // one class only
           {"key=" + kRandom40, false},                       // an assignment
           {"https://example.com/some/long/path/here", false}}) {
    EXPECT_EQ(looksSecretValue(c.value), c.secret) << c.value;
  }
  for (const char* v : {"", " ", "0", "1", "YES", "no", "On", "off", " true ", "False"}) {
    EXPECT_TRUE(isTrivialValue(v)) << v;
  }
  for (const char* v : {"2", "enabled", "y"}) EXPECT_FALSE(isTrivialValue(v)) << v;
}

TEST(SecretMasking, EntropyAndClasses) {
  EXPECT_DOUBLE_EQ(shannon(""), 0);
  EXPECT_DOUBLE_EQ(shannon("aaaa"), 0);
  EXPECT_DOUBLE_EQ(shannon("abab"), 1);
  EXPECT_DOUBLE_EQ(shannon("abcd"), 2);
  EXPECT_DOUBLE_EQ(shannon("\xE4\xBD\xA0\xE5\xA5\xBD"), 1);  // two code points, not six bytes
  EXPECT_EQ(charClasses(""), 0);
  EXPECT_EQ(charClasses("abc"), 1);
  EXPECT_EQ(charClasses("aB3"), 3);
  EXPECT_EQ(charClasses("aB3-"), 4);
  EXPECT_EQ(charClasses("\xC3\xA9"), 1);  // non-ASCII counts as other
}

TEST(SecretMasking, Masks) {
  struct Case {
    std::string value, mask;
  };
  for (const auto& c : std::vector<Case>{{"", "(empty)"},
                                         {"abcde", "***(5)"},
                                         {"abcdefghijk", "***(11)"},
                                         {"abcdefghijkl", "abc\xE2\x80\xA6(12)"},
                                         {kRandom40, "aZ3\xE2\x80\xA6(40)"},
                                         {"\xE5\xAF\x86\xE7\xA0\x81\xE6\x98\xAF" "abcdefghijk",
                                          "\xE5\xAF\x86\xE7\xA0\x81\xE6\x98\xAF\xE2\x80\xA6(14)"}}) {
    EXPECT_EQ(maskSecret(c.value), c.mask) << c.value;
  }
}

TEST(SecretMasking, URLs) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {"", ""},
           {"  http://u:pw@127.0.0.1:7890  ", "http://u:***@127.0.0.1:7890"},
           {"socks5://alice:s3cret@proxy.lan:1080/", "socks5://alice:***@proxy.lan:1080/"},
           {"127.0.0.1:7890", "127.0.0.1:7890"},
           {"u:pw@127.0.0.1:7891", "u:***@127.0.0.1:7891"},
           {"http://" + kRandom40 + "@host:1", "http://***@host:1"},           // a secret user name
           {"http://" + kRandom40 + ":x@host:1", "http://***:***@host:1"},
           {"http://bob@host:1", "http://bob@host:1"},                          // a user name only stays
           {"https://registry.npmjs.org/", "https://registry.npmjs.org/"},
           {"https://h/v1?key=abcdefghijklmnop&x=1", "https://h/v1?key=abc\xE2\x80\xA6(16)&x=1"},
           {"https://h/?token=short#frag", "https://h/?token=***(5)#frag"},
           {"https://h/?auth=true", "https://h/?auth=true"},                   // trivial values stay
           {"https://u:p@h/?api_key=zz", "https://u:***@h/?api_key=***(2)"},
           {"%zzhost", "%zzhost"},                                             // no URL, not secret
           {"%zz" + std::string("Xq8Lm2Pz7Rk4Tn9Wb3Yc6Aa0"), "%zz\xE2\x80\xA6(27)"},  // no URL, secret
       }) {
    EXPECT_EQ(redactURL(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace deck::sysprofile
