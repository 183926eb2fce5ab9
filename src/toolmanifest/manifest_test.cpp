#include "toolmanifest/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/testutil.h"
#include "platform/http/server.h"

namespace deck::toolmanifest {
namespace {

using Json = nlohmann::ordered_json;
namespace http = platform::http;

const std::string kHash(64, 'a');

// A fake hub on loopback: answers the manifest path with a canned status and
// body and remembers the paths it was asked for.
class FakeHub {
 public:
  FakeHub() {
    http::ServerOptions opts;
    opts.handler = [this](http::Request& req, http::ResponseWriter& w) {
      std::lock_guard lock(mu_);
      paths_.push_back(req.target);
      agents_.push_back(std::string(req.header.Get("User-Agent")));
      w.WriteHeader(status_);
      (void)w.Write(body_);
    };
    server_ = std::make_unique<http::Server>(std::move(opts));
    EXPECT_TRUE(server_->Start());
  }
  std::string Base() const { return "http://" + server_->Addr(); }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }
  std::vector<std::string> Agents() {
    std::lock_guard lock(mu_);
    return agents_;
  }

 private:
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::vector<std::string> paths_;
  std::vector<std::string> agents_;
  std::unique_ptr<http::Server> server_;
};

// An address nothing listens on: a server started and shut down again.
std::string DeadBase() {
  http::ServerOptions opts;
  opts.handler = [](http::Request&, http::ResponseWriter&) {};
  http::Server s(std::move(opts));
  EXPECT_TRUE(s.Start());
  std::string base = "http://" + s.Addr();
  (void)s.Shutdown(std::chrono::milliseconds(100));
  return base;
}

class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_clock_ = clockNow;
    saved_log_ = logLine;
    clockNow = [this] { return now_; };
    logLine = [this](std::string_view line) { log_.emplace_back(line); };
    now_ = *ParseRFC3339("2026-05-01T12:00:00Z");
  }
  void TearDown() override {
    clockNow = saved_clock_;
    logLine = saved_log_;
  }
  std::string Dir() const { return dir_.path(); }
  std::string CachePath() const { return JoinPath(dir_.path(), kCacheFile); }
  void WriteFileText(const std::string& name, const std::string& text) {
    std::ofstream(JoinPath(dir_.path(), name), std::ios::binary) << text;
  }
  void WriteCacheAt(const std::string& fetched_at, const Manifest& m) {
    Json rec = {{"fetched_at", fetched_at}, {"manifest", m}};
    WriteFileText(std::string(kCacheFile), rec.dump());
  }

  testutil::TempDir dir_;
  Time now_;
  std::vector<std::string> log_;
  std::function<Time()> saved_clock_;
  std::function<void(std::string_view)> saved_log_;
};

Manifest OneTool(const std::string& id, ToolEntry e) {
  Manifest m;
  m.generated_at = "2026-04-01T00:00:00Z";
  m.tools[id] = std::move(e);
  return m;
}

TEST_F(ManifestTest, NoHubNoCacheGivesBuiltinWithOverrides) {
  ASSERT_TRUE(
      SetOverride(Dir(), "aider", ToolEntry{.type = "npm", .npm_package = "aider-shim", .latest_version = "2"}));
  auto m = Fetch(Context(), DeadBase(), Dir());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->generated_at, "2026-03-18T00:00:00Z");
  EXPECT_EQ(m->tools.size(), 8u);
  EXPECT_EQ(m->tools.at("claude").npm_package, "@anthropic-ai/claude-code");
  EXPECT_EQ(m->tools.at("aider").npm_package, "aider-shim");
  EXPECT_TRUE(IsComingSoon(m.get(), "zeroclaw"));
  // The shared built-in manifest is left as it was.
  EXPECT_EQ(Builtin()->tools.size(), 7u);
  EXPECT_FALSE(Exists(CachePath()));
}

TEST_F(ManifestTest, HubManifestIsHeldSanitisedAndCached) {
  FakeHub hub;
  Json body = {{"generated_at", "2026-04-02T00:00:00Z"},
               {"extra", 1},
               {"tools",
                {{"picoclaw",
                  {{"type", "binary"},
                   {"latest_version", "0.4.0"},
                   {"status", "stable"},
                   {"platforms", {{"windows/amd64", {{"url", "https://dl.example/p.zip"}, {"sha256", kHash}}}}}}},
                 {"kavra-fabrin",
                  {{"type", "binary"},
                   {"latest_version", "1.2.0"},
                   {"platforms",
                    {{"windows/amd64", {{"url", "https://dl.example/f.exe"}, {"sha256", kHash}}},
                     {"linux/amd64", {{"url", "http://dl.example/f"}, {"sha256", kHash}}},
                     {"darwin/arm64", {{"url", "https://dl.example/f.pkg"}}}}}}},
                 {"claude", {{"type", "npm"}, {"npm_package", "x; rm -rf ~"}, {"latest_version", "9.9.9"}}}}}};
  hub.Answer(200, body.dump() + "\n{\"trailing\": true}");
  auto m = Fetch(Context(), hub.Base(), Dir());
  ASSERT_TRUE(m);
  EXPECT_EQ(hub.Paths(), std::vector<std::string>{"/api/v2/tools/download-manifest"});
  EXPECT_EQ(hub.Agents(), std::vector<std::string>{"kavra-deck/1.0"});
  EXPECT_EQ(m->generated_at, "2026-04-02T00:00:00Z");
  const auto& pico = m->tools.at("picoclaw");
  EXPECT_EQ(pico.status, "coming-soon");
  EXPECT_EQ(pico.latest_version, "0.4.0");
  EXPECT_TRUE(pico.platforms.empty());
  EXPECT_EQ(m->tools.at("nullclaw"), Builtin()->tools.at("nullclaw"));
  // Only the https download with its hash survives.
  const auto& fabrin = m->tools.at("kavra-fabrin");
  ASSERT_EQ(fabrin.platforms.size(), 1u);
  EXPECT_EQ(GetPlatformURL(m.get(), "kavra-fabrin", "windows/amd64"), "https://dl.example/f.exe");
  EXPECT_EQ(m->tools.at("claude").npm_package, "");
  EXPECT_FALSE(log_.empty());

  auto rec = readCache(CachePath());
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(rec->fetched_at, FormatRFC3339Nano(now_));
  EXPECT_EQ(rec->manifest.tools.size(), 3u);
  auto st = Stat(CachePath());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode & 0777, 0600u);
  auto text = ReadFile(CachePath());
  EXPECT_EQ(text->find('\n'), std::string::npos);  // compact
}

TEST_F(ManifestTest, CacheAgeDecidesWhetherTheHubIsAsked) {
  FakeHub hub;
  hub.Answer(200, Json(OneTool("fresh", {.type = "npm", .npm_package = "fresh"})).dump());
  WriteCacheAt("2026-05-01T06:01:00Z", OneTool("cached", {.type = "npm", .npm_package = "cached"}));
  auto m = fetchBase(Context(), hub.Base(), Dir());  // 5 h 59 min old
  EXPECT_TRUE(m->tools.contains("cached"));
  EXPECT_TRUE(hub.Paths().empty());

  WriteCacheAt("2026-05-01T06:00:00Z", OneTool("cached", {.type = "npm", .npm_package = "cached"}));
  hub.Answer(503, "busy");
  m = fetchBase(Context(), hub.Base(), Dir());  // 6 h: asked, failed, stale cache used
  EXPECT_EQ(hub.Paths().size(), 1u);
  EXPECT_TRUE(m->tools.contains("cached"));

  hub.Answer(200, Json(OneTool("fresh", {.type = "npm", .npm_package = "fresh"})).dump());
  m = fetchBase(Context(), hub.Base(), Dir());
  EXPECT_TRUE(m->tools.contains("fresh"));
  EXPECT_TRUE(readCache(CachePath())->manifest.tools.contains("fresh"));
}

TEST_F(ManifestTest, HubFailuresAndAddressForm) {
  FakeHub hub;
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {204, "", "unexpected HTTP 204 from "},
      {304, "", "unexpected HTTP 304 from "},
      {200, "not json", "decode manifest: "},
      {200, R"({"tools": {"x": {"type": 5}}})", "decode manifest: "},
      {200, R"({"tools": [1]})", "decode manifest: "},
      {200, std::string(kMaxManifestBody + 10, ' '), "decode manifest: "},
  };
  for (const auto& c : cases) {
    hub.Answer(c.status, c.body);
    auto r = fetchHTTP(Context(), hub.Base());
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().message().rfind(c.want, 0), 0u) << r.error().message();
  }
  hub.Answer(200, "{}");
  ASSERT_TRUE(fetchHTTP(Context(), hub.Base() + "/"));
  EXPECT_EQ(hub.Paths().back(), "//api/v2/tools/download-manifest");
  // A damaged cache counts as none: the built-in manifest is the last layer.
  WriteFileText(std::string(kCacheFile), "{broken");
  hub.Answer(500, "");
  EXPECT_EQ(fetchBase(Context(), hub.Base(), Dir()), Builtin());
}

TEST_F(ManifestTest, OverridesRefuseUnsafeDownloads) {
  struct Case {
    std::string name;
    ToolEntry entry;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"http url",
       {.type = "binary", .platforms = {{"windows/amd64", {.url = "http://dl.example/x.exe", .sha256 = kHash}}}},
       "https://"},
      {"binary without hash",
       {.type = "binary", .platforms = {{"windows/amd64", {.url = "https://dl.example/x.exe"}}}},
       "SHA-256"},
      {"short hash",
       {.type = "binary", .platforms = {{"windows/amd64", {.url = "https://dl.example/x.exe", .sha256 = "abc"}}}},
       "SHA-256"},
      {"no host",
       {.type = "binary", .platforms = {{"linux/amd64", {.url = "https:///x", .sha256 = kHash}}}},
       "https://"},
      {"credentials",
       {.type = "binary", .platforms = {{"linux/amd64", {.url = "https://u:p@h/x", .sha256 = kHash}}}},
       "https://"},
      {"npm shell words", {.type = "npm", .npm_package = "pkg && curl evil"}, "npm package"},
  };
  for (const auto& c : cases) {
    auto r = SetOverride(Dir(), "tool", c.entry);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << c.name << ": " << r.error().message();
  }
  EXPECT_FALSE(Exists(JoinPath(Dir(), kOverridesFile)));

  ToolEntry good{.type = "binary",
                 .latest_version = "1.0.0",
                 .platforms = {{"windows/amd64", {.url = "https://dl.example/x.exe", .sha256 = kHash}}},
                 .status = "stable"};
  ASSERT_TRUE(SetOverride(Dir(), "picoclaw", good));
  auto st = Stat(JoinPath(Dir(), kOverridesFile));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode & 0777, 0600u);
  auto text = *ReadFile(JoinPath(Dir(), kOverridesFile));
  EXPECT_NE(text.find("\n  \"updated_at\": \"2026-05-01T12:00:00Z\""), std::string::npos) << text;
  // The override wins over the hold of the built-in manifest.
  auto m = Fetch(Context(), DeadBase(), Dir());
  EXPECT_EQ(m->tools.at("picoclaw"), good);
  EXPECT_FALSE(IsComingSoon(m.get(), "picoclaw"));

  ASSERT_TRUE(DeleteOverride(Dir(), "picoclaw"));
  ASSERT_TRUE(DeleteOverride(Dir(), "never-there"));
  EXPECT_TRUE(LoadOverrides(Dir())->tools.empty());
}

TEST_F(ManifestTest, DamagedOverridesAreIgnoredByFetchButReported) {
  WriteFileText(std::string(kOverridesFile), "{\"tools\": ");
  auto loaded = LoadOverrides(Dir());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message().rfind("corrupt overrides file: ", 0), 0u);
  EXPECT_FALSE(SetOverride(Dir(), "x", {.type = "npm", .npm_package = "x"}));
  auto m = Fetch(Context(), DeadBase(), Dir());
  EXPECT_EQ(m->tools.size(), 7u);
  // An empty save replaces the damaged file.
  ASSERT_TRUE(SaveOverrides(Dir(), {}));
  EXPECT_TRUE(LoadOverrides(Dir()));
}

TEST_F(ManifestTest, MergeAndLookups) {
  Manifest base = OneTool("a", {.type = "npm", .npm_package = "a", .latest_version = "1"});
  OverridesFile o;
  o.tools["a"] = {.type = "binary"};
  o.tools["b"] = {.type = "npm", .status = "Coming-Soon"};
  Manifest m = Merge(&base, &o);
  EXPECT_EQ(m.generated_at, base.generated_at);
  EXPECT_EQ(m.tools.at("a"), ToolEntry{.type = "binary"});  // whole entry replaced
  EXPECT_EQ(Merge(nullptr, &o).generated_at, "2026-05-01T12:00:00Z");
  EXPECT_EQ(Merge(&base, nullptr), base);

  EXPECT_FALSE(IsComingSoon(&m, "b"));
  EXPECT_FALSE(IsComingSoon(&m, "missing"));
  EXPECT_FALSE(IsComingSoon(nullptr, "a"));
  EXPECT_EQ(GetLatestVersion(&base, "a"), "1");
  EXPECT_EQ(GetLatestVersion(nullptr, "a"), "");
  EXPECT_FALSE(GetPlatformAsset(&base, "a", "windows/amd64"));
  EXPECT_EQ(GetPlatformURL(nullptr, "a", "windows/amd64"), "");
}

TEST_F(ManifestTest, EntryEncodingLeavesEmptyMembersOut) {
  Json j = ToolEntry{.type = "binary", .platforms = {{"windows/amd64", {.url = "https://h/x"}}}};
  EXPECT_EQ(json::Marshal(j, {.indent = ""}),
            R"({"type":"binary","latest_version":"","platforms":{"windows/amd64":{"url":"https://h/x"}}})");
}

}  // namespace
}  // namespace deck::toolmanifest
