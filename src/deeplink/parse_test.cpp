/*
 * Exercises the link parser from raw text to Payload, along with the helpers beneath it for folder
 * checks, host splitting, error truncation and dispatch. Most cases build a link, run it through
 * Parse and compare either the parsed fields or the exact error text, so a reworded message or a
 * reordered check shows up as a failure. Two pieces of global state matter: the tool validator,
 * which the DeeplinkParse fixture sets and clears around each of its tests, and probeDir, which a
 * FakeDirs object replaces for as long as it lives. Import payloads are produced by the small
 * encoding and gzip helpers, so sizes can be placed exactly on a limit and one byte past it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <map>

#include "base/encoding.h"
#include "base/testutil.h"
#include "deeplink/deeplink.h"
#include "provider/preset.h"

namespace deck::deeplink {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Unpadded base64url, so the result can be put into a query string without escaping.
std::string B64(std::string_view data) { return RawURLEncoding.Encode(data); }

// Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer instead of its own wrapper.
// The buffer is at least deflateBound bytes, which lets a single deflate call with Z_FINISH take
// the whole input; total_out then gives the real length.
std::string Gzip(std::string_view data) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A JSON object of exactly n bytes: {"a":"xxx..."}.
std::string ObjectOfSize(size_t n) { return "{\"a\":\"" + std::string(n - 8, 'x') + "\"}"; }

// Success yields "<ok>" rather than an empty string, so a link that is wrongly accepted shows
// plainly in the failed comparison.
std::string ErrOf(std::string_view link) {
  auto p = Parse(link);
  return p ? std::string("<ok>") : p.error().message();
}

// Directories the tests pretend exist; anything else does not.
class FakeDirs {
 public:
  // The map value becomes the DirProbe flag: true for a directory, false for something else that
  // exists. Lookup is by exact string, so a key must be spelled the way the parser probes it. The
  // old probe is saved in the initializer list, before the body overwrites the global.
  explicit FakeDirs(std::map<std::string, bool> entries) : old_(probeDir) {
    probeDir = [entries = std::move(entries)](const std::string& path) -> Result<DirProbe> {
      auto it = entries.find(path);
      if (it == entries.end()) return Fail(Error("stat: no such file"));
      return DirProbe{it->second};
    };
  }
  // Restoring here means a test that leaves early through a failed ASSERT still hands the next
  // test the original probe.
  ~FakeDirs() { probeDir = old_; }

 private:
  std::function<Result<DirProbe>(const std::string&)> old_;
};

// Installs a validator that knows just two lower-case tool names. Since it is global, TearDown
// clears it, and tests outside this fixture start with none.
class DeeplinkParse : public ::testing::Test {
 protected:
  void SetUp() override {
    SetToolValidator([](std::string_view t) { return t == "codex" || t == "claude"; });
  }
  void TearDown() override { SetToolValidator(nullptr); }
};

TEST_F(DeeplinkParse, ShowAndHookTakeNoParameters) {
  struct Case {
    std::string link, type, err;
  };
  // An empty err marks a link that must parse. Scheme and host ignore case and trailing slashes
  // are dropped, while a query, a fragment or a further path segment counts as a parameter.
  const Case cases[] = {
      {"deck://show", "show", ""},
      {"deck://SHOW/", "show", ""},
      {"DECK://show//", "show", ""},
      {"deck://show?x=1", "", "deeplink: show 不接受参数"},
      {"deck://show#a", "", "deeplink: show 不接受参数"},
      {"deck://hook", "hook", ""},
      {"deck://hook/", "hook", ""},
      {"deck://hook/a", "", "deeplink: hook 不接受参数"},
      {"", "", "deeplink: empty URL"},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.link);
    if (c.err.empty()) {
      // ASSERT, not EXPECT, because the next lines dereference p.
      ASSERT_TRUE(p) << c.link << ": " << p.error().message();
      EXPECT_EQ(p->Type, c.type) << c.link;
      // Raw keeps the link as given, including its letter case and extra slashes, even though Type
      // is normalized.
      EXPECT_EQ(p->Raw, c.link);
    } else {
      ASSERT_FALSE(p) << c.link;
      EXPECT_EQ(p.error().message(), c.err) << c.link;
    }
  }
}

TEST_F(DeeplinkParse, LinkLengthLimitAppliesToAllButImports) {
  std::string show = "deck://show" + std::string(8192 - 11, '/');
  ASSERT_EQ(show.size(), 8192u);
  EXPECT_TRUE(Parse(show));
  EXPECT_EQ(ErrOf(show + "/"), "deeplink: URL 过长(8193 字节)");
  // Too long wins over every other complaint about the link.
  EXPECT_EQ(ErrOf("deck://open?bad" + std::string(8200, 'x')), "deeplink: URL 过长(8215 字节)");
  EXPECT_EQ(ErrOf("deck://hook/" + std::string(8190, 'x')), "deeplink: URL 过长(8202 字节)");
  EXPECT_THAT(ErrOf("deck://download?url=" + std::string(8180, 'x')), StartsWith("deeplink: URL 过长("));

  // An import link is bounded by its data only.
  std::string data = ObjectOfSize(30000);
  // 30000 bytes turn into 40000 base64 characters, far beyond 8192, yet the link passes.
  auto p = Parse("deck://import?type=mcp&data=" + B64(data));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Data, data);
}

TEST_F(DeeplinkParse, ImportTypeFromQueryOrPath) {
  std::string data = "&data=" + B64("{\"command\":\"npx\"}");
  // substr(1) drops the leading '&' so that data can be the first parameter when the type comes
  // from the path.
  for (std::string link : {"deck://import?type=MCP" + data, "deck://import/mcp?" + data.substr(1),
                           "deck://import/mcp/?" + data.substr(1)}) {
    auto p = Parse(link);
    ASSERT_TRUE(p) << link << ": " << p.error().message();
    EXPECT_EQ(p->Type, "mcp");
    EXPECT_EQ(p->Data, "{\"command\":\"npx\"}");
  }
  // "e30" is base64url for {}, a valid payload, so the failure can only come from the type or
  // scheme.
  EXPECT_EQ(ErrOf("deck://provider?data=e30"), "deeplink: missing type parameter");
  EXPECT_EQ(ErrOf("web://import?type=mcp&data=e30"), "deeplink: unsupported scheme \"web\" (want \"deck\")");
  EXPECT_EQ(ErrOf("deck://import?type=Zip&data=e30"),
            "deeplink: unknown type \"zip\" (allowed: provider, mcp, prompt, skill, bundle, referral, team)");
  // An absent, an empty and a badly escaped data value all report the parameter as missing; a bad
  // escape in the host instead makes the whole URL malformed.
  EXPECT_EQ(ErrOf("deck://import?type=mcp"), "deeplink: missing data parameter");
  EXPECT_EQ(ErrOf("deck://import?type=mcp&data="), "deeplink: missing data parameter");
  EXPECT_THAT(ErrOf("deck://import?type=mcp&data=%zz"), StartsWith("deeplink: missing data parameter"));
  EXPECT_THAT(ErrOf("deck://imp%zzort?type=mcp&data=e30"), StartsWith("deeplink: malformed URL: "));
}

TEST_F(DeeplinkParse, DataBase64WithOrWithoutPadding) {
  for (std::string data : {"e30", "e30="}) {
    auto p = Parse("deck://import?type=prompt&data=" + data);
    ASSERT_TRUE(p) << data;
    EXPECT_EQ(p->Data, "{}");
  }
  EXPECT_THAT(ErrOf("deck://import?type=prompt&data=!!!"), StartsWith("deeplink: data is not valid base64url: "));
  // The standard alphabet's '/' is not base64url.
  EXPECT_THAT(ErrOf("deck://import?type=prompt&data=e3/9"), StartsWith("deeplink: data is not valid base64url: "));
}

TEST_F(DeeplinkParse, DecodedDataCap) {
  // The cap counts decoded bytes, not base64 characters, and 65536 itself is allowed.
  EXPECT_TRUE(Parse("deck://import?type=skill&data=" + B64(ObjectOfSize(65536))));
  EXPECT_EQ(ErrOf("deck://import?type=skill&data=" + B64(ObjectOfSize(65537))),
            "deeplink: data payload too large (65537 bytes, max 65536)");
}

TEST_F(DeeplinkParse, DataMustBeAJSONObject) {
  // Covers other JSON kinds, an unfinished object, and an object followed by extra text.
  for (std::string data : {"[1]", "\"s\"", "3", "null", "{", "{} x"}) {
    EXPECT_THAT(ErrOf("deck://import?type=referral&data=" + B64(data)),
                StartsWith("deeplink: data must be a JSON object: "))
        << data;
  }
}

TEST_F(DeeplinkParse, BundleGzipInflatedWithinCap) {
  std::string exact = ObjectOfSize(262144);
  // The inflated size has its own limit of 262144 bytes, four times the cap for other payloads. A
  // run of one letter compresses to very little, so just the inflated size is tested here.
  auto p = Parse("deck://import?type=bundle&data=" + B64(Gzip(exact)));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Data, exact);
  EXPECT_EQ(ErrOf("deck://import?type=bundle&data=" + B64(Gzip(ObjectOfSize(262145)))),
            "deeplink: bundle payload too large after inflation (max 262144 bytes)");
  // Plain JSON bundles pass as they are.
  EXPECT_TRUE(Parse("deck://import?type=bundle&data=" + B64("{\"items\":[]}")));
  // Gzip under another type is not inflated, so it is not a JSON object.
  EXPECT_THAT(ErrOf("deck://import?type=skill&data=" + B64(Gzip("{}"))),
              StartsWith("deeplink: data must be a JSON object: "));
}

TEST_F(DeeplinkParse, BundleGzipDamage) {
  // The gzip magic is right but the method byte after it is not 8, the value for deflate, so the
  // header itself is rejected.
  EXPECT_THAT(ErrOf("deck://import?type=bundle&data=" + B64("\x1f\x8b\x01\x02")),
              StartsWith("deeplink: bundle data is not valid gzip: "));
  std::string gz = Gzip(ObjectOfSize(5000));
  EXPECT_THAT(ErrOf("deck://import?type=bundle&data=" + B64(gz.substr(0, gz.size() / 2))),
              StartsWith("deeplink: bundle data failed to inflate: "));
  // Bytes 20 and 21 lie past the 10-byte gzip header. The header check therefore passes and the
  // damage is met while inflating, as with the truncated stream above.
  std::string corrupt = gz;
  corrupt[20] ^= 0x55;
  corrupt[21] ^= 0x55;
  EXPECT_THAT(ErrOf("deck://import?type=bundle&data=" + B64(corrupt)),
              StartsWith("deeplink: bundle data failed to inflate: "));
}

TEST_F(DeeplinkParse, OpenParameters) {
  auto p = Parse("deck://open?action=page&page=settings&tab=proxy");
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(p->Open);
  // Compares the whole struct, so the fields the link does not set must be empty as well.
  EXPECT_EQ(*p->Open, (OpenRequest{"page", "settings", "proxy", "", "", ""}));

  // The action is lower-cased, but a thread keeps its case and may contain '-', '.' and '_'.
  p = Parse("deck://open/?action=PAGE&page=home&thread=T-1.a_b");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Open->Action, "page");
  EXPECT_EQ(p->Open->Thread, "T-1.a_b");

  // The fixture's validator accepts lower case only, so the tool name has to be lowered before it
  // is checked.
  p = Parse("deck://open?action=terminal&tool=CODEX");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Open->Tool, "codex");

  struct Case {
    std::string link, err;
  };
  // Each row breaks one rule, or two where the order of checks matters. Parameter names and page
  // names are case-sensitive, unlike action and tool values.
  const Case cases[] = {
      {"deck://open", "deeplink: open 缺少参数"},
      {"deck://open/x?action=page", "deeplink: open 缺少参数"},
      {"deck://open?ACTION=page", "deeplink: open 不认识参数 \"ACTION\""},
      {"deck://open?action", "deeplink: open 参数 \"action\" 缺少值"},
      {"deck://open?action=page&action=assist", "deeplink: open 参数 \"action\" 重复"},
      {"deck://open?action=page&page=", "deeplink: open 参数 \"page\" 含非法字符"},
      {"deck://open?action=page&page=a%20b", "deeplink: open 参数 \"page\" 含非法字符"},
      {"deck://open?action=page&page=" + std::string(65, 'a'), "deeplink: open 参数 \"page\" 含非法字符"},
      // The value test comes before the name test.
      {"deck://open?zz=a/b", "deeplink: open 参数 \"zz\" 含非法字符"},
      {"deck://open?zz=ab", "deeplink: open 不认识参数 \"zz\""},
      {"deck://open?tab=x", "deeplink: open 缺少 action"},
      {"deck://open?action=fly", "deeplink: 未知 action \"fly\""},
      {"deck://open?action=page&page=Home", "deeplink: 未知页面 \"Home\""},
      {"deck://open?action=page", "deeplink: action=page 需要 page 参数"},
      {"deck://open?action=assist&tool=vim", "deeplink: 未知工具 \"vim\""},
      {"deck://open?action=terminal", "deeplink: action=terminal 需要 tool 参数"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrOf(c.link), c.err) << c.link;

  // 64 characters is the longest value allowed; the table above shows 65 being refused.
  std::string pad(64, 'a');
  EXPECT_TRUE(Parse("deck://open?action=page&page=home&tab=" + pad));
}

TEST_F(DeeplinkParse, EveryPageIsKnown) {
  // Pins the number of pages, so adding or removing one means updating this line too.
  EXPECT_EQ(openPages().size(), 29u);
  for (std::string_view page : openPages()) {
    EXPECT_TRUE(Parse("deck://open?action=page&page=" + std::string(page))) << page;
  }
}

TEST_F(DeeplinkParse, ToolsRefusedWithoutValidator) {
  // Undoes the fixture's SetUp: with no validator, even a tool known a moment ago is refused.
  SetToolValidator(nullptr);
  EXPECT_EQ(ErrOf("deck://open?action=terminal&tool=codex"), "deeplink: 未知工具 \"codex\"");
  EXPECT_FALSE(validTool("codex"));
}

TEST_F(DeeplinkParse, FolderIsLastRawAndCleaned) {
  // The first key ends in "/." because the folder is probed as written and cleaned only
  // afterwards. Its '&' also shows that cwd is taken raw and not split like other parameters.
  FakeDirs dirs({{"/srv/Work & Play/.", true}, {"/srv/My Projects", true}, {"/srv/file.txt", false}});
  auto p = Parse("deck://open?action=assist&cwd=/srv/Work & Play/.");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Open->Cwd, "/srv/Work & Play");
  EXPECT_EQ(p->Open->Action, "assist");

  // Everything after cwd= is the folder, so the action is missing.
  EXPECT_EQ(ErrOf("deck://open?cwd=/srv/x&action=assist"), "deeplink: open 缺少 action");

  // Not there as written, found once decoded.
  p = Parse("deck://open?action=terminal&tool=claude&cwd=/srv/My%20Projects");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Open->Cwd, "/srv/My Projects");

  // The path exists but its map value is false, which gives a different error from a missing path.
  EXPECT_EQ(ErrOf("deck://open?action=assist&cwd=/srv/file.txt"), "deeplink: cwd 不是目录");
  EXPECT_EQ(ErrOf("deck://open?action=assist&cwd=/srv/none"), "deeplink: cwd 目录不存在或无法访问");
  // The shape rules see the text as written first.
  EXPECT_EQ(ErrOf("deck://open?action=assist&cwd=%2Fsrv%2Fx"), "deeplink: cwd 必须是绝对路径");
}

TEST_F(DeeplinkParse, FolderShapeRules) {
  // Only these paths exist, so the rows expecting a shape error must fail on the text itself.
  FakeDirs dirs({{"/", true}, {"/a//b/", true}, {"/srv/%2e%2e", true}});
  struct Case {
    std::string cwd, want;  // want: the cleaned folder, or the error
  };
  // In the first row the outer spaces go, then both layers of quotes, leaving /a//b/, which is
  // probed and cleaned to /a/b. Backslashes count as separators when looking for ".." and for a
  // double leading slash, but a single leading one does not make a path absolute.
  const Case cases[] = {
      {"  \"'/a//b/'\"  ", "/a/b"},
      {"/", "/"},
      {"", "deeplink: cwd 为空"},
      {" '' ", "deeplink: cwd 为空"},
      {"//server/share", "deeplink: 不接受网络路径或设备路径"},
      {"\\\\server\\share", "deeplink: 不接受网络路径或设备路径"},
      {"/\\x", "deeplink: 不接受网络路径或设备路径"},
      {"\\/x", "deeplink: 不接受网络路径或设备路径"},
      {"/a/../b", "deeplink: cwd 不能含 .. 段"},
      {"/a\\..\\b", "deeplink: cwd 不能含 .. 段"},
      {"/a/..", "deeplink: cwd 不能含 .. 段"},
      {"a/b", "deeplink: cwd 必须是绝对路径"},
      {"C:/Work", "deeplink: cwd 必须是绝对路径"},
      {"C:\\Work", "deeplink: cwd 必须是绝对路径"},
      {"\\Work", "deeplink: cwd 必须是绝对路径"},
      {"/a\x01" "b", "deeplink: cwd 含控制字符"},
      {"/a\xc2\x85" "b", "deeplink: cwd 含控制字符"},
      {"/a\xff", "deeplink: cwd 不是合法 UTF-8"},
      {"/" + std::string(1024, 'a'), "deeplink: cwd 过长(1025 字节,上限 1024)"},
      // Decoded ".." is refused too, even when the raw text names a folder that does not exist.
      {"/srv/%2e%2e/x", "deeplink: cwd 不能含 .. 段"},
  };
  for (const auto& c : cases) {
    auto got = validateCwd(c.cwd);
    // A folder and an error can share one column because the messages start with "deeplink:" and
    // no cleaned folder does.
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << "[" << c.cwd << "]";
  }
}

TEST_F(DeeplinkParse, RealProbeUsesTheFileSystem) {
  // No FakeDirs here, so the default probe looks at the disk.
  testutil::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/with space");
  auto got = validateCwd(dir.path() + "//with space/./");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, dir.path() + "/with space");
  EXPECT_EQ(validateCwd(dir.path() + "/missing").error().message(), "deeplink: cwd 目录不存在或无法访问");
}

TEST(DeeplinkHostOf, SplitsHostAndRemainder) {
  struct Case {
    std::string link, host, rest;
    bool ok;
  };
  // The remainder keeps its leading '/', '?' or '#', whichever comes first. Without "//", or with
  // another scheme, ok is false and both strings stay empty.
  const Case cases[] = {
      {"deck://Import?type=x", "import", "?type=x", true}, {"DECK://open/x", "open", "/x", true},
      {"deck://show", "show", "", true},                   {"deck://a#b?c", "a", "#b?c", true},
      {"deck:/show", "", "", false},                       {"deck:", "", "", false},
      {"web://show", "", "", false},
  };
  for (const auto& c : cases) {
    HostOf h = hostOf(c.link);
    EXPECT_EQ(h.ok, c.ok) << c.link;
    EXPECT_EQ(h.host, c.host) << c.link;
    EXPECT_EQ(h.remainder, c.rest) << c.link;
  }
}

TEST(DeeplinkTruncate, ShortSafeForm) {
  // Control characters become '?', and the result is cut at 32 bytes, not characters.
  EXPECT_EQ(truncateForErr("deck://open?a\nb\tc"), "deck://open?a?b?c");
  EXPECT_EQ(truncateForErr(std::string(40, 'x')), std::string(32, 'x'));
  // A three-byte character cut after its first byte.
  EXPECT_EQ(truncateForErr(std::string(31, 'x') + "中"), std::string(31, 'x') + "\uFFFD");
  // Cut after two of its three bytes: each byte is replaced.
  EXPECT_EQ(truncateForErr(std::string(30, 'x') + "中"), std::string(30, 'x') + "\uFFFD\uFFFD");
  // A two-byte control character, U+009F here, becomes a single '?', not one for each byte.
  EXPECT_EQ(truncateForErr("a\xc2\x9f" "b"), "a?b");
}

TEST(DeeplinkDispatch, ErrorCallsOnlyTheInvalidHandler) {
  int valid = 0, invalid = 0;
  std::string seen;
  auto on_valid = [&](const Payload&) { ++valid; };
  auto on_invalid = [&](std::string_view raw, const Error& err) {
    ++invalid;
    seen = std::string(raw) + " | " + err.message();
  };
  DispatchRaw("deck://show?x", on_valid, on_invalid);
  EXPECT_EQ(valid, 0);
  EXPECT_EQ(invalid, 1);
  EXPECT_EQ(seen, "deck://show?x | deeplink: show 不接受参数");
  // Without an invalid handler the error is dropped; the valid handler must not be called in its
  // place.
  DispatchRaw("deck://show?x", on_valid, nullptr);
  EXPECT_EQ(valid, 0);
  DispatchRaw("deck://show", on_valid, on_invalid);
  EXPECT_EQ(valid, 1);
  EXPECT_EQ(invalid, 1);
  // Nothing is counted here; the call just has to return without invoking an empty handler.
  DispatchRaw("deck://show", nullptr, on_invalid);
}

}  // namespace
}  // namespace deck::deeplink
