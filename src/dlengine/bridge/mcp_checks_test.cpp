// The argument checks of the MCP endpoint as tables: links by scheme, host and
// port, the numeric host forms that reach this computer, file names, ids and
// the display clip.
#include "dlengine/bridge/mcp_checks.h"

#include <gtest/gtest.h>

#include "base/fmt.h"

namespace deck::dlengine::bridge {
namespace {

TEST(MCPChecks, InvisibleRunes) {
  for (char32_t r : {U'\0', U'\t', U'\x7f', U'\x85', U'\x9f', U'\u00a0', U'\u00ad', U'\u115f', U'\u200b', U'\u200d',
                     U'\u202e', U'\u2028', U'\u2029', U'\u2060', U'\u2066', U'\u3164', U'\ue000', U'\ufe0f', U'\ufeff',
                     U'\U000e0001', U'\U000e0100', U'\U000f0000', U'\U0010fffd'})
    EXPECT_TRUE(invisibleRune(r)) << Sprintf("%x", static_cast<uint32_t>(r));
  EXPECT_TRUE(invisibleRune(0xD800));
  EXPECT_TRUE(invisibleRune(0xDFFF));
  for (char32_t r : {U' ', U'a', U'~', U'\u00a1', U'\u00e9', U'\u4e2d', U'\u2026', U'\ufe10', U'\U0001f600'})
    EXPECT_FALSE(invisibleRune(r)) << Sprintf("%x", static_cast<uint32_t>(r));
}

TEST(MCPChecks, PlainText) {
  EXPECT_EQ(checkPlainText("Nightly feed", 100), std::nullopt);
  EXPECT_EQ(checkPlainText("\xff", 100), "not valid UTF-8");
  EXPECT_EQ(checkPlainText(std::string(101, 'a'), 100), "longer than 100 characters");
  EXPECT_EQ(checkPlainText(std::string(100, 'a'), 100), std::nullopt);
  EXPECT_EQ(checkPlainText("a\u200bb", 100), "contains control or invisible characters");
}

TEST(MCPChecks, DownloadAndFeedLinks) {
  struct Case {
    std::string url;
    bool feed;
    std::string want;  // "" accepted
  };
  const std::string btih = "magnet:?xt=urn:btih:c12fe1c06bba254a9dc9f519b335aa7c1367a88a&dn=x";
  const Case cases[] = {
      {"HTTPS://Example.com/a.iso", false, ""},
      {"https://example.com:8443/a.iso?x=1#f", false, ""},
      {"ftp://mirror.example.org/pub/a.tar.gz", false, ""},
      {btih, false, ""},
      {"MAGNET:?dn=x&xt=urn:btmh:1220abcd", false, ""},
      {"", false, "is empty"},
      {"https://example.com/" + std::string(8200, 'a'), false, "longer than 8192 bytes"},
      {"https://example.com/\xff", false, "not valid UTF-8"},
      {"https://example.com/a\tb", false, "contains whitespace, a backslash or an invisible character"},
      {"https://example.com/a ", false, "contains whitespace, a backslash or an invisible character"},
      {"https://example.com\\a", false, "contains whitespace, a backslash or an invisible character"},
      {"https://exa\u200dmple.com/", false, "contains whitespace, a backslash or an invisible character"},
      {"https://example.com/\u00a0", false, "contains whitespace, a backslash or an invisible character"},
      {"example.com/a.iso", false, "has no scheme"},
      {":example.com", false, "has no scheme"},
      {"file:///etc/passwd", false, "scheme \"file\" is not allowed"},
      {"JavaScript:alert(1)", false, "scheme \"javascript\" is not allowed"},
      {"abcdefghijklmnopqrstuvwxyz://x", false, "scheme \"abcdefghijklmnopqrst...\" is not allowed"},
      {"magnet:?dn=only-a-name", false, "is not a BitTorrent magnet link"},
      {"magnet:xt=urn:btih:abc", false, "is not a BitTorrent magnet link"},
      {btih, true, "scheme \"magnet\" is not allowed"},
      {"ftp://mirror.example.org/", true, "scheme \"ftp\" is not allowed"},
      {"https:example.com/a", false, "must look like scheme://host/path"},
      {"https://user:pass@example.com/a", false, "must not embed a user name or password"},
      {"https://user@example.com/a", false, "must not embed a user name or password"},
      {"https:///path", false, "has no host"},
      {"https://b\u00fccher.example/", false,
       "must use an English-letter domain name or IP address (write international domain names in xn-- form)"},
      {"https://b%C3%BCcher.example/", false,
       "must use an English-letter domain name or IP address (write international domain names in xn-- form)"},
      {"https://xn--bcher-kva.example/", false, ""},
      {"https://example.com:0/", false, "has an invalid port"},
      {"https://example.com:65536/", false, "has an invalid port"},
      {"https://example.com:http/", false, "has an invalid port"},
      {"https://example.com:/a", false, ""},
      {"https://example.com:65535/a", false, ""},
      {"http://localhost/a", false, "points at this computer (localhost)"},
      {"http://LocalHost./a", false, "points at this computer (localhost)"},
      {"http://app.localhost:3000/", false, "points at this computer (localhost)"},
      {"http://127.0.0.2/", false, "points at this computer or a link-local address"},
      {"http://[::1]:8080/", false, "points at this computer or a link-local address"},
      {"http://[::ffff:127.0.0.1]/", false, "points at this computer or a link-local address"},
      // The percent of the zone is refused before the host is looked at.
      {"http://[fe80::1%25eth0]/", false,
       "must use an English-letter domain name or IP address (write international domain names in xn-- form)"},
      {"http://0.0.0.0/", false, "points at this computer or a link-local address"},
      {"http://0.1.2.3/", false, "points at this computer or a link-local address"},
      {"http://169.254.169.254/latest", false, "points at this computer or a link-local address"},
      {"http://224.0.0.1/", false, "points at this computer or a link-local address"},
      {"http://2130706433/", false, "points at this computer or a link-local address"},
      {"http://017700000001/", false, "points at this computer or a link-local address"},
      {"http://0x7f000001/", false, "points at this computer or a link-local address"},
      {"http://0x7f.1/", false, "points at this computer or a link-local address"},
      {"http://0177.0.0.1/", false, "points at this computer or a link-local address"},
      {"http://127.1/x", false, "points at this computer or a link-local address"},
      {"http://192.168.1.10/share/a.iso", false, ""},
      {"http://10.0.0.1:8080/a", false, ""},
      {"http://nas.local/a", false, ""},
      {"https://8.8.8.8/a", false, ""},
      {"https://[2001:db8::1]/a", true, ""},
  };
  for (const Case& c : cases) {
    URLCheck got = c.feed ? checkFeedURL(c.url) : checkDownloadURL(c.url);
    EXPECT_EQ(got.error, c.want) << c.url.substr(0, 80);
  }
  EXPECT_EQ(checkDownloadURL("HTTPS://example.com/a").scheme, "https");
  EXPECT_EQ(checkDownloadURL(btih).scheme, "magnet");
}

TEST(MCPChecks, LegacyNumericHosts) {
  using A = std::array<uint8_t, 4>;
  struct Case {
    const char* host;
    std::optional<A> want;
  };
  const Case cases[] = {
      {"2130706433", A{127, 0, 0, 1}}, {"017700000001", A{127, 0, 0, 1}}, {"0x7f000001", A{127, 0, 0, 1}},
      {"0X7F.1", A{127, 0, 0, 1}},     {"0177.0.0.1", A{127, 0, 0, 1}},   {"127.1", A{127, 0, 0, 1}},
      {"10.1.2", A{10, 1, 0, 2}},      {"1.2.3.4", A{1, 2, 3, 4}},        {"0", A{0, 0, 0, 0}},
      {"4294967295", A{255, 255, 255, 255}},
      {"4294967296", std::nullopt},    {"256.1", std::nullopt},           {"1.2.65536", std::nullopt},
      {"1.2.3.256", std::nullopt},     {"1..2", std::nullopt},            {"1.2.3.4.5", std::nullopt},
      {"0x", std::nullopt},            {"08", std::nullopt},              {"+1", std::nullopt},
      {"1_0", std::nullopt},           {"example", std::nullopt},         {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseLegacyIPv4(c.host), c.want) << c.host;
  EXPECT_EQ(parseAnyIP("::1")->size(), 16u);
  EXPECT_EQ(parseAnyIP("127.0.0.1")->size(), 4u);
  EXPECT_FALSE(parseAnyIP("example.com"));
  EXPECT_EQ(blockedHost("example.com."), "");
  EXPECT_EQ(blockedHost("."), "has no host");
  EXPECT_EQ(blockedHost("fe80::1%eth0"), "has an IPv6 zone identifier");
  EXPECT_EQ(blockedHost("::"), "points at this computer or a link-local address");
  EXPECT_EQ(blockedHost("ff02::1"), "points at this computer or a link-local address");
  EXPECT_EQ(blockedHost("::ffff:0.1.2.3"), "points at this computer or a link-local address");
  EXPECT_EQ(blockedHost("::ffff:8.8.8.8"), "");
  EXPECT_EQ(blockedHost("100.64.0.1"), "");
}

TEST(MCPChecks, RawAuthority) {
  EXPECT_EQ(rawAuthority("http://a%2e:1/b"), "a%2e:1");
  EXPECT_EQ(rawAuthority("http://a?x"), "a");
  EXPECT_EQ(rawAuthority("http://a#x"), "a");
  EXPECT_EQ(rawAuthority("http://a"), "a");
  EXPECT_EQ(rawAuthority("mailto:a@b"), "");
}

TEST(MCPChecks, FileNames) {
  const std::string nine = "must not contain / \\ : * ? \" < > |";
  ASSERT_EQ(nine.size(), 34u);
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"Quarterly report 2024.pdf", ""},
      {"\u9500\u552e\u62a5\u8868 2024 v2.xlsx", ""},
      {"com10.txt", ""},
      {"console.log", ""},
      {"", "is empty"},
      {std::string(201, 'a'), "longer than 200 characters"},
      {std::string(200, 'a'), ""},
      {"a\u200bb.txt", "contains control or invisible characters"},
      {"dir/a.txt", nine},
      {"a|b", nine},
      {"name.", "is not a plain file name"},
      {"name ", "is not a plain file name"},
      {" name", "is not a plain file name"},
      {".", "is not a plain file name"},
      {"..", "is not a plain file name"},
      {"CON", "is a reserved system name"},
      {"con.txt", "is a reserved system name"},
      {"Com1.log", "is a reserved system name"},
      {"LPT9", "is a reserved system name"},
      {"nul .txt", "is a reserved system name"},
      {"conout$.x", "is a reserved system name"},
      {"com0", "is a reserved system name"},
  };
  for (const Case& c : cases) EXPECT_EQ(checkFileName(c.name).value_or(""), c.want) << c.name.substr(0, 40);
}

TEST(MCPChecks, IDs) {
  EXPECT_EQ(checkID("task_01:a-b.c"), std::nullopt);
  EXPECT_EQ(checkID(std::string(128, 'x')), std::nullopt);
  EXPECT_EQ(checkID(std::string(129, 'x')), "is too long");
  EXPECT_EQ(checkID(""), "is empty");
  EXPECT_EQ(checkID("a b"), "contains unexpected characters");
  EXPECT_EQ(checkID("a/b"), "contains unexpected characters");
}

TEST(MCPChecks, Clip) {
  const std::string name41 = std::string(40, 'm') + "z";
  EXPECT_EQ(clip(name41, 40), std::string(40, 'm') + "...");
  EXPECT_EQ(clip(std::string(40, 'm'), 40), std::string(40, 'm'));
  EXPECT_EQ(clip("a\u200bb", 40), "a?b");
  EXPECT_EQ(clip("\u4e2d\u6587\u5b57", 2), "\u4e2d\u6587...");
}

}  // namespace
}  // namespace deck::dlengine::bridge
