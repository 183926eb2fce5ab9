#include "teampack/source/archive.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/fmt.h"
#include "teampack/source/source.h"
#include "teampack/source/testarchive.h"

namespace deck::teampack::source {
namespace {

using testarchive::gzip;
using testarchive::tar;
using testarchive::TarEntry;
using testarchive::tgz;

std::vector<std::string> names(const FileMap& files) {
  std::vector<std::string> out;
  for (const auto& [k, v] : files) out.push_back(k);
  return out;
}

TEST(CleanEntryName, Rules) {
  const std::string u = "teampack source: 不安全的路径或条目: 条目 ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b.md", "a/b.md"},
      {"./a/b.md", "a/b.md"},
      {"a//b/./c", "a/b/c"},
      {"dir/", "dir"},
      {"", u + "\"\" 名称为空"},
      {"a\\b", u + "\"a\\\\b\" 含反斜杠或空字符"},
      {std::string("a\0b", 3), u + "\"a\\x00b\" 含反斜杠或空字符"},
      {"/etc/passwd", u + "\"/etc/passwd\" 是绝对路径"},
      {"C:x", u + "\"C:x\" 含盘符"},
      {"a/../../b", u + "\"a/../../b\" 含 .."},
      // Each segment meets the tests in turn, ".." first.
      {"a/../b:c", u + "\"a/../b:c\" 含 .."},
      {"a/b:c/..", u + "\"a/b:c/..\" 路径段含冒号"},
      {"a/b:c", u + "\"a/b:c\" 路径段含冒号"},
      {"x/.GiT/config", u + "\"x/.GiT/config\" 含 .git"},
      {".", u + "\".\" 路径不合法"},
      {"./", u + "\"./\" 路径不合法"},
  };
  for (const auto& [raw, want] : cases) {
    auto got = cleanEntryName(raw);
    if (got) {
      EXPECT_EQ(*got, want) << raw;
    } else {
      EXPECT_EQ(got.error().message(), want) << raw;
      EXPECT_TRUE(got.error().Is(ErrUnsafeEntry()));
    }
  }
}

TEST(Untar, TopFolderStrippedOnlyWhenCommonToAll) {
  struct Case {
    std::vector<TarEntry> entries;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{{"pack/", '5'}, {"pack/teampack.yaml", '0', "n"}, {"pack/rules/a.md", '0', "a"}}, {"rules/a.md", "teampack.yaml"}},
      {{{"./", '5'}, {"./teampack.yaml", '0', "n"}, {"./rules/a.md", '0', "a"}}, {"rules/a.md", "teampack.yaml"}},
      {{{"teampack.yaml", '0', "n"}, {"rules/a.md", '0', "a"}}, {"rules/a.md", "teampack.yaml"}},
      {{{"a/x", '0', "1"}, {"b/y", '0', "2"}}, {"a/x", "b/y"}},
      {{{"only/deep/x", '0', "1"}}, {"deep/x"}},
      {{{"g", 'g', "9 a=b\n"}, {"p/x", '\0', "1"}, {"p/d/", '\0'}}, {"x"}},
  };
  for (const auto& c : cases) {
    auto got = Untar(tgz(c.entries), 0, 0, 0);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(names(*got), c.want);
  }
  auto got = Untar(tgz({{"pack/a.md", '0', "content"}}), 0, 0, 0);
  EXPECT_EQ(*got->at("a.md"), "content");
}

TEST(Untar, RefusedEntries) {
  const std::string u = "teampack source: 不安全的路径或条目: ";
  const std::string t = "类型不被允许(链接 / 设备 / 管道)";
  struct Case {
    std::string what;
    std::vector<TarEntry> entries;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"symbolic link", {{"p/a", '0', "x"}, {"p/l", '2', "", "a"}}, u + "条目 \"p/l\" " + t},
      {"hard link", {{"p/a", '0', "x"}, {"p/h", '1', "", "p/a"}}, u + "条目 \"p/h\" " + t},
      {"named pipe", {{"p/fifo", '6'}}, u + "条目 \"p/fifo\" " + t},
      {"character device", {{"p/null", '3'}}, u + "条目 \"p/null\" " + t},
      {"contiguous file", {{"p/c", '7', "x"}}, u + "条目 \"p/c\" " + t},
      {"same name in two cases", {{"p/Rules/A.md", '0', "1"}, {"p/rules/a.md", '0', "2"}},
       u + "路径重复或仅大小写不同(p/Rules/A.md / p/rules/a.md)"},
      {"the same name twice", {{"p/a", '0', "1"}, {"./p/a", '0', "2"}}, u + "路径重复或仅大小写不同(p/a / p/a)"},
      {"file and folder", {{"p/x", '0', "1"}, {"p/x/y", '0', "2"}}, u + "p/x 既是文件又是目录"},
      {"folder climbing out", {{"../up/", '5'}}, u + "条目 \"../up/\" 含 .."},
      {"long name through pax", {{"short", '0', "x", "", {{"path", "a/.git/hooks/post-checkout"}}}},
       u + "条目 \"a/.git/hooks/post-checkout\" 含 .git"},
  };
  for (const auto& c : cases) {
    auto got = Untar(tgz(c.entries), 0, 0, 0);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().message(), c.want) << c.what;
    EXPECT_TRUE(got.error().Is(ErrUnsafeEntry())) << c.what;
  }
}

TEST(Untar, LimitsAtNAndNPlusOne) {
  const std::string l = "teampack source: 超过体积或文件数上限: ";
  auto files = [](int n, const std::string& content = "x") {
    std::vector<TarEntry> out;
    for (int i = 0; i < n; ++i) out.push_back({Sprintf("p/f%04d", i), '0', content});
    return out;
  };
  auto folders = [](int n) {
    std::vector<TarEntry> out;
    for (int i = 0; i < n; ++i) out.push_back({Sprintf("p/d%04d/", i), '5'});
    return out;
  };
  auto join = [](std::vector<TarEntry> a, const std::vector<TarEntry>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const int64_t mib = 1 << 20;
  struct Case {
    std::string what;
    std::vector<TarEntry> entries;
    std::string want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"2000 files", files(2000), ""},
      {"2001 files", files(2001), l + "文件数超过 2000"},
      {"4000 entries", join(files(10), folders(3990)), ""},
      {"4001 entries", join(files(10), folders(3991)), l + "归档条目过多"},
      {"a file of 1 MiB", {{"p/big", '0', std::string(mib, 'x')}}, ""},
      {"one byte more", {{"p/big", '0', std::string(mib + 1, 'x')}}, l + "p/big 超过单文件 1048576 字节上限"},
      {"8 MiB in all", files(8, std::string(mib, 'y')), ""},
      {"one byte more in all", join(files(8, std::string(mib, 'y')), {{"p/z", '0', "z"}}), l + "总体积超过 8388608 字节"},
  };
  for (const auto& c : cases) {
    auto got = Untar(tgz(c.entries), 0, 0, 0);
    testarchive::ExpectOutcome(got, c.what, c.want, ErrLimit());
  }
}

TEST(Untar, StreamBoundStopsHeadersThatInflateWithoutEnd) {
  // Extended records alone, 17 MB of them, in a few kilobytes of gzip.
  const std::string bomb = tgz({{"p/a", '0', "x", "", {{"comment", std::string(17'000'000, 'a')}}}});
  ASSERT_LT(bomb.size(), 100'000u);
  auto got = Untar(bomb, 0, 0, 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "teampack source: 超过体积或文件数上限: 解压后体积过大");
  EXPECT_TRUE(got.error().Is(ErrLimit()));
  // The same bound with smaller limits: 1 file of 10 bytes leaves 4,106 bytes.
  auto small = Untar(tgz({{"p/a", '0', "x", "", {{"comment", std::string(5000, 'a')}}}}), 1, 10, 10);
  ASSERT_FALSE(small);
  EXPECT_TRUE(small.error().Is(ErrLimit()));
}

TEST(Untar, GzipStreams) {
  const std::string body = tar({{"p/a", '0', "1"}, {"p/b", '0', "2"}});
  // Two members make one stream.
  auto two = Untar(gzip(body.substr(0, 700)) + gzip(body.substr(700)), 0, 0, 0);
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(names(*two), (std::vector<std::string>{"a", "b"}));

  auto plain = Untar(body, 0, 0, 0);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "不是有效的 tar.gz: gzip: invalid header");
  EXPECT_FALSE(Untar("", 0, 0, 0));

  std::string bad_crc = gzip(body);
  bad_crc[bad_crc.size() - 6] ^= 1;
  auto crc = Untar(bad_crc, 0, 0, 0);
  ASSERT_FALSE(crc);
  EXPECT_EQ(crc.error().message(), "tar 读取失败: gzip: invalid checksum");

  std::string cut = gzip(body);
  cut.resize(cut.size() / 2);
  auto truncated = Untar(cut, 0, 0, 0);
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(truncated.error().message().starts_with("tar 读取失败: ")) << truncated.error().message();

  std::string broken_header = body;
  broken_header[10] ^= 1;  // the name changes but the checksum does not
  auto hdr = Untar(gzip(broken_header), 0, 0, 0);
  ASSERT_FALSE(hdr);
  EXPECT_EQ(hdr.error().message(), "tar 读取失败: archive/tar: invalid tar header");
}

TEST(VerifySig, EveryFormOfTheSignatureFile) {
  testarchive::Signer key;
  const std::string msg = tgz({{"p/a", '0', "1"}});
  const std::string sig = key.sign(msg);
  const std::string hex = HexEncode(sig);
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::string> good = {
      sig, hex, upper + "\n", hex + "  pack.tar.gz\n", StdEncoding.Encode(sig), RawStdEncoding.Encode(sig),
      URLEncoding.Encode(sig), RawURLEncoding.Encode(sig) + "\r\n"};
  for (const auto& file : good) EXPECT_FALSE(VerifySig(key.publicKey(), msg, file)) << file;

  const std::string format = "teampack source: 签名无效: 签名格式不对(应为 64 字节原始值、十六进制或 base64)";
  for (const auto& file : {sig.substr(0, 63), hex.substr(0, 126), StdEncoding.Encode(sig.substr(0, 63)), std::string()}) {
    auto err = VerifySig(key.publicKey(), msg, file);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), format);
    EXPECT_TRUE(err->Is(ErrBadSignature()));
  }
  std::string flipped = msg;
  flipped[flipped.size() / 2] ^= 1;
  auto mismatch = VerifySig(key.publicKey(), flipped, sig);
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(*mismatch, ErrBadSignature());
  auto over_files = VerifySig(key.publicKey(), tar({{"p/a", '0', "1"}}), sig);
  EXPECT_TRUE(over_files && over_files->Is(ErrBadSignature()));
  for (size_t n : {31u, 33u}) {
    auto err = VerifySig(std::string(n, 'k'), msg, "not even a signature");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "teampack source: 签名无效: 公钥长度应为 32 字节");
  }
}

}  // namespace
}  // namespace deck::teampack::source
