/*
 * Checks the download link parser and its validators against exact error texts, so a change of
 * wording in the code has to be made here as well. Whole queries go through parseDownload, mostly
 * by way of ErrOf; single rules are tried on the validators directly, with values on both sides of
 * each limit. The last test enters through Parse and covers the routing by host.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "deeplink/deeplink.h"
#include "deeplink/download_link.h"

namespace deck::deeplink {
namespace {

using ::testing::AnyOf;
using ::testing::ElementsAre;

// Gives "<ok>" when parsing succeeds, so a link accepted by mistake shows up as a plain text
// mismatch.
std::string ErrOf(std::string_view query) {
  auto r = parseDownload(query);
  return r ? std::string("<ok>") : r.error().message();
}

TEST(DownloadLink, Addresses) {
  auto r = parseDownload("?url=https%3A%2F%2Fdl.example.com%2Fa.zip");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->URLs, ElementsAre("https://dl.example.com/a.zip"));

  // Covers the optional slash, the dropped repeat with the order kept, and the fragment, which
  // must not end up in the last address.
  r = parseDownload("/?url=https://a.example.com/1&url=https://a.example.com/1&url=ftp://f.example.com/x#frag");
  ASSERT_TRUE(r);
  EXPECT_THAT(r->URLs, ElementsAre("https://a.example.com/1", "ftp://f.example.com/x"));

  // Name checking ignores case but the lookup of "url" does not, so the upper-case name passes the
  // first and yields no address in the second.
  EXPECT_EQ(ErrOf("?URL=https://a.example.com"), "deeplink: 这条链接里没有下载地址");
  EXPECT_EQ(ErrOf(""), "deeplink: 这条链接里没有下载地址");
  // Everything after '#' is fragment, so the '?' inside it does not begin a query.
  EXPECT_EQ(ErrOf("#?url=x"), "deeplink: 这条链接里没有下载地址");
  // The two addresses are equal, yet they count as two when a name is given.
  EXPECT_EQ(ErrOf("?url=https://a.example.com/1&url=https://a.example.com/1&name=a.zip"),
            "deeplink: 文件名只能配合单个链接使用");

  std::string many = "?";
  // All 21 are the same address, which shows that the limit is applied before repeats are dropped.
  // The trailing '&' adds no entry, as the count in the message proves.
  for (int i = 0; i < 21; ++i) many += "url=https://a.example.com/&";
  EXPECT_EQ(ErrOf(many), "deeplink: 一次最多只能带 20 个下载链接(收到 21 个)");

  // The broken escape is caught while the query is parsed, so the message is about the whole link
  // and not the address.
  EXPECT_EQ(ErrOf("?url=https://a.example.com/%zz"),
            "deeplink: 链接无法解析(下载地址里的 & 和 ? 需要先做 URL 编码)");
  EXPECT_EQ(ErrOf("?url=https://a.example.com/;x"),
            "deeplink: 链接无法解析(下载地址里的 & 和 ? 需要先做 URL 编码)");
}

TEST(DownloadLink, ParameterNames) {
  EXPECT_EQ(ErrOf("?url=https://a.example.com&Token=1"), "deeplink: 链接里带了登录凭据类参数 \"Token\",出于安全不接受");
  EXPECT_EQ(ErrOf("?url=https://a.example.com&foo=1"),
            "deeplink: 链接里的 \"foo\" 参数不被支持(下载地址里的 & 需要先做 URL 编码)");
  // The list is written out again here on purpose of comparison: a name removed from the set in
  // the code fails this loop.
  for (std::string name : {"cookie", "cookies", "header", "headers", "authorization", "auth", "token", "password",
                           "passwd", "pwd", "secret", "apikey", "api_key", "key", "user", "username", "session"}) {
    EXPECT_EQ(ErrOf("?url=https://a.example.com&" + name + "=1"),
              "deeplink: 链接里带了登录凭据类参数 \"" + name + "\",出于安全不接受");
  }
  // Several wrong names: any one of them may be named.
  EXPECT_THAT(ErrOf("?foo=1&key=2"),
              AnyOf("deeplink: 链接里的 \"foo\" 参数不被支持(下载地址里的 & 需要先做 URL 编码)",
                    "deeplink: 链接里带了登录凭据类参数 \"key\",出于安全不接受"));
}

// The long address is 22 + 8200 = 8222 bytes, over the limit of 8192. The two inputs without a
// usable scheme both quote an empty one.
TEST(DownloadLink, AddressRules) {
  struct Case {
    std::string url, want;  // "" accepted unchanged (trimmed), else the error
  };
  const Case cases[] = {
      {"  https://a.example.com/A.ZIP  ", ""},
      {"ftp://f.example.com/x", ""},
      {"magnet:?xt=urn:btih:abc&dn=x", ""},
      {"MAGNET:?XT=URN:BTIH:ABC", ""},
      {"magnet:?xt%3Durn:btih:abc", ""},
      {"magnet:?dn=x", "deeplink: 磁力链接不完整(缺少 xt 标识)"},
      {"", "deeplink: 下载链接是空的"},
      {"https://a.example.com/a b", "deeplink: 下载链接里有空格或看不见的字符(含 + 号时请编码为 %2B)"},
      {"https://a.example.com/\x7f", "deeplink: 下载链接里有空格或看不见的字符(含 + 号时请编码为 %2B)"},
      {"file:///etc/passwd", "deeplink: 下载中心只接受 http / https / ftp / magnet 开头的链接(收到 \"file\")"},
      {"no-colon", "deeplink: 下载中心只接受 http / https / ftp / magnet 开头的链接(收到 \"\")"},
      {":x", "deeplink: 下载中心只接受 http / https / ftp / magnet 开头的链接(收到 \"\")"},
      {"https://u:p@a.example.com/x", "deeplink: 下载链接里不能带用户名和密码"},
      {"https:///x", "deeplink: 下载链接缺少网站地址(主机名)"},
      {"https://a.example.com/%zz", "deeplink: 下载链接格式不对"},
      {"https://a.example.com/" + std::string(8200, 'a'), "deeplink: 下载链接过长(8222 字节,上限 8192)"},
  };
  for (const auto& c : cases) {
    auto got = ValidateDownloadURL(c.url);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.url.substr(0, 60) << ": " << got.error().message();
      // Only the outer spaces may be gone; the upper-case path "/A.ZIP" has to survive.
      EXPECT_EQ(*got, std::string(TrimSpace(c.url))) << c.url.substr(0, 60);
    } else {
      ASSERT_FALSE(got) << c.url.substr(0, 60);
      EXPECT_EQ(got.error().message(), c.want) << c.url.substr(0, 60);
    }
  }
  // An unencoded '+' turns into a space on the way through the query.
  EXPECT_EQ(ErrOf("?url=https://a.example.com/a+b"),
            "deeplink: 下载链接里有空格或看不见的字符(含 + 号时请编码为 %2B)");
}

// The reserved names come with an extension, a trailing space or capitals, since none of these
// makes them usable. "com0", "lpt10" and "console.txt" only resemble them and must pass.
TEST(DownloadLink, FileNames) {
  for (std::string bad : {"CON.txt", "com1", "lpt9.log", "nul ", "Aux.tar.gz"}) {
    EXPECT_EQ(validateDownloadName(bad).error().message(),
              "deeplink: 这个文件名是系统保留名(如 CON、NUL、COM1),换一个名字")
        << bad;
  }
  for (std::string ok : {std::string("com0"), std::string("console.txt"), std::string("lpt10"), std::string(255, 'n')}) {
    EXPECT_TRUE(validateDownloadName(ok)) << ok;
  }
  EXPECT_EQ(validateDownloadName(std::string(256, 'n')).error().message(), "deeplink: 文件名太长(上限 255 字)");
  // 255 characters of three bytes each, 765 bytes in all: the limit must count characters.
  EXPECT_TRUE(validateDownloadName([] {
    std::string s;
    for (int i = 0; i < 255; ++i) s += "名";
    return s;
  }()));
  EXPECT_EQ(validateDownloadName(" ").error().message(), "deeplink: 文件名是空的");
  for (std::string bad : {".", "..", "a."}) {
    EXPECT_EQ(validateDownloadName(bad).error().message(), "deeplink: 这不是一个有效文件名") << bad;
  }
  // The last literal is split in two because "\x01b" would be read as the single byte 0x1b.
  for (std::string bad : {"a/b", "a\\b", "a:b", "a*b", "a?b", "a\"b", "a<b", "a>b", "a|b", "a\x01" "b"}) {
    EXPECT_EQ(validateDownloadName(bad).error().message(),
              "deeplink: 文件名里有不允许的字符(路径分隔符或 :*?\"<>|)")
        << bad;
  }
  // The %20 are decoded by the query parser first and then trimmed by the validator.
  auto r = parseDownload("?url=https://a.example.com/x&name=%20report.pdf%20");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->FileName, "report.pdf");
  EXPECT_EQ(ErrOf("?url=https://a.example.com/x&name=a&name=b"), "deeplink: 文件名只能配合单个链接使用");
}

// A blank referer is accepted as empty. The long one is 25 + 2030 = 2055 bytes, just over 2048.
TEST(DownloadLink, Referer) {
  EXPECT_EQ(*validateReferer("  "), "");
  EXPECT_EQ(*validateReferer(" https://page.example.com/p?q=1 "), "https://page.example.com/p?q=1");
  EXPECT_EQ(validateReferer("ftp://page.example.com").error().message(), "deeplink: 来源页必须是 http(s) 网址");
  EXPECT_EQ(validateReferer("https://").error().message(), "deeplink: 来源页必须是 http(s) 网址");
  EXPECT_EQ(validateReferer("https://u:p@page.example.com").error().message(),
            "deeplink: 来源页地址里不能带用户名和密码");
  EXPECT_EQ(validateReferer("https://page.example.com/a b").error().message(),
            "deeplink: 来源页地址里有空格或看不见的字符");
  EXPECT_EQ(validateReferer("https://page.example.com/" + std::string(2030, 'p')).error().message(),
            "deeplink: 来源页地址过长(上限 2048 字节)");
  auto r = parseDownload("?url=https://a.example.com/x&referer=https://page.example.com/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Referer, "https://page.example.com/");
  // Even two equal referers are refused; unlike addresses they are not merged.
  EXPECT_EQ(ErrOf("?url=https://a.example.com/x&referer=https://p.example.com&referer=https://p.example.com"),
            "deeplink: 来源页只能写一次");
}

TEST(DownloadLink, WholeLink) {
  auto p = Parse("deck://download?url=https%3A%2F%2Fdl.example.com%2Fa.zip&name=a.zip");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Type, "download");
  ASSERT_TRUE(p->Download);
  EXPECT_EQ(*p->Download, (DownloadRequest{{"https://dl.example.com/a.zip"}, "a.zip", ""}));
  // With nothing after the host the remainder is empty, and parseDownload itself reports the
  // missing address.
  EXPECT_EQ(Parse("deck://download").error().message(), "deeplink: 这条链接里没有下载地址");
}

}  // namespace
}  // namespace deck::deeplink
