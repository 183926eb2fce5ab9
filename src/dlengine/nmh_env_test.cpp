#include "dlengine/nmh_env.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>
#include <zstd.h>

#include <map>

#include "base/encoding.h"
#include "base/files.h"
#include "atomicfile/atomicfile.h"
#include "base/testutil.h"
#include "dlengine/errors.h"
#include "dlengine/launch.h"
#include "dlengine/manager.h"

namespace deck::dlengine {
namespace {

TEST(NmhPipeName, EncodesTheLoweredAccountByteByByte) {
  struct Case {
    std::string account, want;
  } cases[] = {
      {"Anna B", "\\\\.\\pipe\\kavra-deck-dl-anna_20b"},
      {"Zoë", "\\\\.\\pipe\\kavra-deck-dl-zo_c3_ab"},
      {"ZOË", "\\\\.\\pipe\\kavra-deck-dl-zo_c3_ab"},  // Unicode lower case before the bytes
      {"dev-01", "\\\\.\\pipe\\kavra-deck-dl-dev_2d01"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NmhPipeName(c.account), c.want) << c.account;
  EXPECT_FALSE(ValidNmhPipe(NmhPipeName("")));
  EXPECT_TRUE(ValidNmhPipe(NmhPipeName("Zoë")));
}

TEST(NmhAccount, UsernameTrimmedElseTheUserRecord) {
  {
    testutil::ScopedEnv u("USERNAME", std::string("  Zoë \t"));
    EXPECT_EQ(NmhAccount(), "Zoë");
  }
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  for (std::optional<std::string> v : {std::optional<std::string>("   "), std::optional<std::string>()}) {
    testutil::ScopedEnv u("USERNAME", v);
    EXPECT_EQ(NmhAccount(), pw->pw_name);
  }
}

TEST(ValidNmhPipe, TheFiveRules) {
  const std::string prefix = "\\\\.\\pipe\\";
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {prefix + "kavra-deck-dl-x", true},
      {prefix, false},
      {"\\\\.\\pip\\x", false},
      {prefix + std::string(200 - prefix.size(), 'a'), true},
      {prefix + std::string(201 - prefix.size(), 'a'), false},
      {prefix + "a\\b", false},
      {prefix + "a/b", false},
      {prefix + "a\tb", false},
      {prefix + "a\x7f", false},
      {prefix + "z\xc3\xab", true},
      {prefix + "\xff\xfe", true},  // undecodable bytes stand for the replacement character
  };
  for (const auto& c : cases) EXPECT_EQ(ValidNmhPipe(c.name), c.ok) << c.name;
}

TEST(NmhPipeFor, EnabledWithoutAPipeGivesTheAccountsPipe) {
  testutil::TempDir tmp;
  testutil::ScopedEnv u("USERNAME", std::string("Zoë"));
  Paths p = NewPaths(tmp.path() + "/roam", tmp.path() + "/local");
  ASSERT_TRUE(MkdirAll(p.DataDir, 0700).has_value());
  ASSERT_TRUE(atomicfile::WriteFile(p.NmhBackupFile, R"({"enabled": true, "pipe": ""})", 0600).has_value());
  EXPECT_EQ(nmhPipeFor(p), "\\\\.\\pipe\\kavra-deck-dl-zo_c3_ab");
  ASSERT_TRUE(atomicfile::WriteFile(p.NmhBackupFile, R"({"enabled": false, "pipe": "\\\\.\\pipe\\x"})", 0600).has_value());
  EXPECT_EQ(nmhPipeFor(p), "");
}

TEST(AgentEnvNmhPipe, LastEntryNameWithoutCase) {
  EXPECT_EQ(agentEnvNmhPipe({"RAVOZIZU_NMH_PIPE=a", "PATH=/bin", "ravozizu_nmh_pipe=b"}), "b");
  EXPECT_EQ(agentEnvNmhPipe({"PATH=/bin", "RAVOZIZU_NMH_PIPES=x"}), "");
}

std::string Zstd(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 1));
  return out;
}

// A carried bundle made in the test, with or without a relay program.
struct RelayBundle {
  std::map<std::string, std::string, std::less<>> files;
  Manifest manifest;
  RelayBundle(bool withRelay) {
    manifest.Schema = 1;
    manifest.EngineVersion = "kd-relay-1";
    manifest.ProtocolVersion = 8;
    manifest.Target = "linux-amd64";
    add("agent", "deck-dl-agent", "#!/bin/sh\n");
    if (withRelay) add("nmh", "deck-dl-nmh", "#!/bin/sh\necho relay\n");
  }
  void add(const std::string& role, const std::string& name, const std::string& content) {
    const std::string blob = role + ".zst";
    files["assets/" + blob] = Zstd(content);
    manifest.Files.push_back({role, name, blob, static_cast<int64_t>(content.size()), Sha256Hex(content),
                              Sha256Hex(files["assets/" + blob])});
  }
  MemoryBundle make(bool available = true) {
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

TEST(RelayPath, WithAndWithoutUnpackingAndItsErrors) {
  testutil::TempDir tmp;
  Paths p = NewPaths(tmp.path() + "/roam", tmp.path() + "/local");
  RelayBundle rb(true);
  auto bundle = rb.make();
  auto m = Manager::NewManager(bundle, {}, p);
  const std::string want = p.VersionDir("kd-relay-1") + "/deck-dl-nmh";

  auto lazy = m->RelayPath(false);
  ASSERT_TRUE(lazy.has_value()) << lazy.error().message();
  EXPECT_EQ(*lazy, want);
  EXPECT_FALSE(Exists(p.VersionDir("kd-relay-1")));  // nothing unpacked

  auto unpacked = m->RelayPath(true);
  ASSERT_TRUE(unpacked.has_value()) << unpacked.error().message();
  EXPECT_EQ(*unpacked, want);
  EXPECT_EQ(ReadFile(want).value_or(""), "#!/bin/sh\necho relay\n");

  RelayBundle none(false);
  auto noRelay = none.make();
  auto m2 = Manager::NewManager(noRelay, {}, p);
  auto r2 = m2->RelayPath(false);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(ErrorKind(r2.error()), kKindEngineConfig);

  auto absent = none.make(false);
  auto m3 = Manager::NewManager(absent, {}, p);
  auto r3 = m3->RelayPath(false);
  ASSERT_FALSE(r3.has_value());
  EXPECT_EQ(ErrorKind(r3.error()), kKindUnbundled);

  auto broken = none.make();
  none.files["assets/manifest.json"] = "{";
  auto m4 = Manager::NewManager(broken, {}, p);
  auto r4 = m4->RelayPath(false);
  ASSERT_FALSE(r4.has_value());
  EXPECT_EQ(ErrorKind(r4.error()), kKindUnbundled);
}

TEST(NmhRuntime, NoAgentRecordedAtFirst) {
  testutil::TempDir tmp;
  Paths p = NewPaths(tmp.path() + "/roam", tmp.path() + "/local");
  RelayBundle rb(true);
  auto bundle = rb.make();
  auto m = Manager::NewManager(bundle, {}, p);
  EXPECT_EQ(m->NmhRuntime(), std::make_pair(std::string(), false));
  EXPECT_EQ(m->NmhConfiguredPipe(), "");
}

}  // namespace
}  // namespace deck::dlengine
