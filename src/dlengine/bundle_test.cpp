#include "dlengine/bundle.h"

#include <sys/stat.h>
#include <zstd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/testutil.h"
#include "dlengine/errors.h"

namespace deck::dlengine {
namespace {

namespace fs = std::filesystem;

std::string Zstd(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  out.resize(n);
  return out;
}

std::string Bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// A bundle made in the test: programs by name, their blobs and a manifest.
struct TestBundle {
  std::map<std::string, std::string, std::less<>> files;
  Manifest manifest;
  bool available = true;

  void Add(const std::string& role, const std::string& name, const std::string& content) {
    std::string blob = role + ".zst";
    files["assets/" + blob] = Zstd(content);
    manifest.Files.push_back(
        {role, name, blob, static_cast<int64_t>(content.size()), Sha256Hex(content), Sha256Hex(files["assets/" + blob])});
  }
  MemoryBundle Make() {
    files["assets/manifest.json"] = EncodeManifest(manifest);
    return MemoryBundle(
        [this](std::string_view p) -> std::optional<std::string_view> {
          auto it = files.find(p);
          if (it == files.end()) return std::nullopt;
          return std::string_view(it->second);
        },
        available);
  }
};

TestBundle TwoPrograms(const std::string& version = "kd-test-1") {
  TestBundle b;
  b.manifest.Schema = 1;
  b.manifest.EngineVersion = version;
  b.manifest.ProtocolVersion = 8;
  b.manifest.Target = "linux-amd64";
  b.Add("agent", "deck-dl-agent", Bytes(300000, 7));
  b.Add("daemon", "deck-dl-daemon", Bytes(200000, 9));
  return b;
}

struct Fixture {
  testutil::TempDir tmp;
  Paths paths = NewPaths(tmp.path() + "/roaming", tmp.path() + "/local");
  int progress_calls = 0;
  ExtractProgress progress = [this](int64_t, int64_t) { ++progress_calls; };
};

std::string Slurp(const std::string& path) { return ReadFile(path).value_or("<missing>"); }

void Flip(const std::string& path, size_t at) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(at));
  char c;
  f.get(c);
  f.seekp(static_cast<std::streamoff>(at));
  f.put(static_cast<char>(c ^ 0x01));
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : ListDir(dir).value_or(std::vector<DirEntry>{})) out.push_back(e.name);
  return out;
}

TEST(ExtractTest, UnpacksOnceWithTheDigestMarkerAndReusesIt) {
  Fixture fx;
  auto tb = TwoPrograms();
  auto bundle = tb.Make();
  int64_t last_done = 0, last_total = 0;
  auto got = ensureExtracted(bundle, [&](int64_t d, int64_t t) { ++fx.progress_calls, last_done = d, last_total = t; },
                             fx.paths);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Dir, fx.tmp.path() + "/local/kavra-deck/download-engine/bin/kd-test-1");
  EXPECT_EQ(got->Manifest.EngineVersion, "kd-test-1");
  EXPECT_EQ(Slurp(got->Dir + "/.complete"), *manifestDigest(tb.manifest));
  EXPECT_EQ(Slurp(got->Dir + "/deck-dl-agent"), Bytes(300000, 7));
  struct stat st;
  ASSERT_EQ(::stat((got->Dir + "/deck-dl-agent").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(fx.progress_calls, 2);
  EXPECT_EQ(last_done, 500000);
  EXPECT_EQ(last_total, 500000);
  // Nothing but the version folder is left in the root.
  EXPECT_EQ(Names(fx.paths.BinRoot), std::vector<std::string>{"kd-test-1"});

  fx.progress_calls = 0;
  auto again = ensureExtracted(bundle, fx.progress, fx.paths);
  ASSERT_TRUE(again);
  EXPECT_EQ(fx.progress_calls, 0) << "an intact folder is reused without unpacking";
}

TEST(ExtractTest, DamagedFoldersAreUnpackedAgain) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> damage;
  };
  const Case cases[] = {
      {"a flipped byte in the agent", [](const std::string& d) { Flip(d + "/deck-dl-agent", 1234); }},
      {"a missing daemon", [](const std::string& d) { ::unlink((d + "/deck-dl-daemon").c_str()); }},
      {"a marker with a line feed",
       [](const std::string& d) { std::ofstream(d + "/.complete", std::ios::app) << "\n"; }},
      {"a portable entry", [](const std::string& d) { fs::create_directory(d + "/portable"); }},
  };
  for (const auto& c : cases) {
    Fixture fx;
    auto tb = TwoPrograms();
    auto bundle = tb.Make();
    auto first = ensureExtracted(bundle, fx.progress, fx.paths);
    ASSERT_TRUE(first) << c.name;
    c.damage(first->Dir);
    fx.progress_calls = 0;
    auto again = ensureExtracted(bundle, fx.progress, fx.paths);
    ASSERT_TRUE(again) << c.name << ": " << again.error().message();
    EXPECT_EQ(fx.progress_calls, 2) << c.name;
    EXPECT_TRUE(verifyExtracted(again->Dir, tb.manifest)) << c.name;
    EXPECT_EQ(Slurp(again->Dir + "/.complete"), *manifestDigest(tb.manifest)) << c.name;
    EXPECT_FALSE(fs::exists(again->Dir + "/portable")) << c.name;
  }
}

TEST(ExtractTest, RefusesBadBundlesWithTheirKindAndMessage) {
  struct Case {
    const char* name;
    std::function<void(TestBundle&)> edit;
    std::string kind, message;
  };
  const Case cases[] = {
      {"no engine carried", [](TestBundle& b) { b.available = false; }, "dl-unbundled", "此构建未包含下载引擎"},
      {"a portable entry",
       [](TestBundle& b) { b.Add("nmh", "portable", "x"); }, "dl-extract", "引擎包内容异常"},
      {"an upper-case digest",
       [](TestBundle& b) {
         auto& d = b.manifest.Files[0].SHA256;
         for (auto& ch : d) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
       },
       "dl-extract", "解压 deck-dl-agent 失败"},
      {"a wrong size", [](TestBundle& b) { b.manifest.Files[1].Size += 1; }, "dl-extract", "解压后校验失败"},
      {"a missing blob", [](TestBundle& b) { b.files.erase("assets/daemon.zst"); }, "dl-extract",
       "解压 deck-dl-daemon 失败"},
      {"a damaged blob", [](TestBundle& b) { b.files["assets/agent.zst"].resize(100); }, "dl-extract",
       "解压 deck-dl-agent 失败"},
  };
  for (const auto& c : cases) {
    Fixture fx;
    auto tb = TwoPrograms();
    c.edit(tb);
    auto bundle = tb.Make();
    auto got = ensureExtracted(bundle, fx.progress, fx.paths);
    ASSERT_FALSE(got) << c.name;
    const Error* rec = AsError(got.error());
    ASSERT_NE(rec, nullptr) << c.name << ": " << got.error().message();
    EXPECT_EQ(rec->Kind, c.kind) << c.name;
    EXPECT_EQ(rec->Message, c.message) << c.name;
    // No half-made folder is left behind.
    for (const auto& n : Names(fx.paths.BinRoot)) EXPECT_FALSE(n.starts_with(".tmp-")) << c.name << ": " << n;
    EXPECT_FALSE(fs::exists(fx.paths.VersionDir("kd-test-1"))) << c.name;
  }
}

TEST(ExtractTest, UnreadableManifestIsUnbundled) {
  Fixture fx;
  TestBundle tb = TwoPrograms();
  auto bundle = tb.Make();
  tb.files["assets/manifest.json"] = "{not json";
  auto got = ensureExtracted(bundle, fx.progress, fx.paths);
  ASSERT_FALSE(got);
  EXPECT_EQ(ErrorKind(got.error()), "dl-unbundled");
  EXPECT_EQ(AsError(got.error())->Message, "引擎 manifest 不可读");
  EXPECT_NE(got.error().message().find("dlengine: parse embedded manifest: "), std::string::npos);
}

TEST(ExtractTest, EntriesWithoutSizeOrDigestAreNotChecked) {
  Fixture fx;
  auto tb = TwoPrograms();
  tb.manifest.Files[0].Size = 0;
  tb.manifest.Files[0].SHA256 = "";
  auto bundle = tb.Make();
  auto got = ensureExtracted(bundle, fx.progress, fx.paths);
  ASSERT_TRUE(got);
  EXPECT_EQ(Slurp(got->Dir + "/deck-dl-agent"), Bytes(300000, 7));
}

TEST(ExtractTest, PrunesOnlyOtherVersionFolders) {
  Fixture fx;
  ASSERT_TRUE(MkdirAll(fx.paths.BinRoot + "/kd-old/sub"));
  ASSERT_TRUE(MkdirAll(fx.paths.BinRoot + "/.tmp-0badf00d"));
  std::ofstream(fx.paths.BinRoot + "/kd-older") << "a plain file named like a version";
  auto tb = TwoPrograms("kd-new");
  auto bundle = tb.Make();
  ASSERT_TRUE(ensureExtracted(bundle, fx.progress, fx.paths));
  EXPECT_EQ(Names(fx.paths.BinRoot), (std::vector<std::string>{".tmp-0badf00d", "kd-new", "kd-older"}));
}

TEST(PathsTest, LayoutAndBases) {
  Paths p = NewPaths("/r", "/l");
  EXPECT_EQ(p.DataDir, "/r/kavra-deck/download-engine");
  EXPECT_EQ(p.AgentDataDir, "/r/kavra-deck/download-engine/agent");
  EXPECT_EQ(p.EngineDataDir, "/r/kavra-deck/download-engine/engine");
  EXPECT_EQ(p.LogsDir, "/r/kavra-deck/download-engine/logs");
  EXPECT_EQ(p.StateFile, "/r/kavra-deck/download-engine/state.json");
  EXPECT_EQ(p.SeedFile, "/r/kavra-deck/download-engine/seed.json");
  EXPECT_EQ(p.PrefsFile, "/r/kavra-deck/download-engine/prefs.json");
  EXPECT_EQ(p.PidFile, "/r/kavra-deck/download-engine/agent.pid");
  EXPECT_EQ(p.NmhDir, "/r/kavra-deck/download-engine/nmh");
  EXPECT_EQ(p.NmhBackupFile, "/r/kavra-deck/download-engine/nmh-backup.json");
  EXPECT_EQ(p.BinRoot, "/l/kavra-deck/download-engine/bin");
  EXPECT_EQ(p.VersionDir("v1"), "/l/kavra-deck/download-engine/bin/v1");

  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::string data, bin;
  };
  const Case cases[] = {
      {{{"HOME", "/h"}, {"APPDATA", "/a"}, {"LOCALAPPDATA", "/la"}, {"XDG_CONFIG_HOME", "/xc"}, {"XDG_DATA_HOME", "/xd"}},
       "/a/kavra-deck/download-engine", "/la/kavra-deck/download-engine/bin"},
      {{{"HOME", "/h"}, {"APPDATA", ""}, {"XDG_CONFIG_HOME", "/xc"}, {"XDG_DATA_HOME", "/xd"}},
       "/xc/kavra-deck/download-engine", "/xd/kavra-deck/download-engine/bin"},
      {{{"HOME", "/h"}}, "/h/.config/kavra-deck/download-engine", "/h/.local/share/kavra-deck/download-engine/bin"},
  };
  for (const auto& c : cases) {
    auto restore = SetEnvLookupForTest(EnvFromMap(c.env));
    auto d = DefaultPaths();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->DataDir, c.data);
    EXPECT_EQ(d->BinRoot, c.bin);
  }
}

TEST(ManifestTest, FileByRoleIsExact) {
  auto tb = TwoPrograms();
  ASSERT_NE(tb.manifest.FileByRole("daemon"), nullptr);
  EXPECT_EQ(tb.manifest.FileByRole("daemon")->Name, "deck-dl-daemon");
  EXPECT_EQ(tb.manifest.FileByRole("Agent"), nullptr);
  EXPECT_EQ(tb.manifest.FileByRole("nmh"), nullptr);
  // The digest follows every value and survives a parse of the encoding.
  auto parsed = ParseManifest(EncodeManifest(tb.manifest));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*manifestDigest(*parsed), *manifestDigest(tb.manifest));
  parsed->Files[1].Size += 1;
  EXPECT_NE(*manifestDigest(*parsed), *manifestDigest(tb.manifest));
}

TEST(IsLockedErrTest, PermissionAndBusyFiles) {
  struct Case {
    int code;
    bool want;
  };
  for (const auto& c : {Case{EACCES, true}, Case{EPERM, true}, Case{ETXTBSY, true}, Case{ENOENT, false},
                        Case{EXDEV, false}}) {
    EXPECT_EQ(isLockedErr(Errorf("rename: %w", ErrnoError("rename a b", c.code))), c.want) << c.code;
  }
  EXPECT_FALSE(isLockedErr(deck::Error("permission denied")));
}

}  // namespace
}  // namespace deck::dlengine
