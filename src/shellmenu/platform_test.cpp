#include "shellmenu/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/testutil.h"

namespace deck::shellmenu {
namespace {

namespace winreg = platform::winreg;

bool executable(const std::string& path) {
  struct stat sb{};
  return ::stat(path.c_str(), &sb) == 0 && (sb.st_mode & 0100) != 0;
}

struct fixture {
  testutil::TempDir tmp;
  std::string hivePath = JoinPath(tmp.path(), "hkcu.json");
  ProjectionDirs dirs{JoinPath(tmp.path(), "share"), JoinPath(tmp.path(), "data/shellmenu")};
  std::shared_ptr<hiveRegistry> reg = std::make_shared<hiveRegistry>(winreg::Hive(hivePath), dirs);
  Manager mgr{reg, dirs.scriptDir};
  // A stand-in for the program that records the arguments it was run with.
  std::string exe = JoinPath(tmp.path(), "bin dir/kavra-deck");
  std::string argsFile = JoinPath(tmp.path(), "args.txt");

  fixture() {
    (void)MkdirAll(ParentDir(exe));
    std::ofstream(exe) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << argsFile << "'\n";
    ::chmod(exe.c_str(), 0755);
  }
  size_t hiveKeys() {
    auto j = json::Unmarshal(*ReadFile(hivePath));
    size_t n = 0;
    for (auto it = j->begin(); it != j->end(); ++it) {
      if (HasPrefix(it.key(), "Software\\Classes\\Directory\\")) {
        if (IsOwned(it.key())) ++n;
      }
    }
    return n;
  }
  std::string run(const std::string& script, const std::string& arg, const std::string& cwd = "/") {
    (void)std::remove(argsFile.c_str());
    const std::string cmd = "cd '" + cwd + "' && '" + script + "' " + (arg.empty() ? "" : "'" + arg + "'");
    if (std::system(cmd.c_str()) != 0) return "(failed)";
    auto out = ReadFile(argsFile);
    return out ? *out : "(no run)";
  }
};

TEST(HiveRegistry, InstallProjectsAndUninstallRemoves) {
  fixture f;
  auto spec = Build(f.exe, {"claude"}, "en");
  ASSERT_TRUE(spec);
  auto sel = spec->Select({"assist", "distill"}, false);
  auto name = f.mgr.Install(*sel);
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(*name, "");
  EXPECT_EQ(f.hiveKeys(), 12u);
  EXPECT_EQ(f.reg->projectionError(), "");

  const std::string dolphin = dolphinMenuPath(f.dirs.dataHome);
  ASSERT_TRUE(Exists(dolphin));
  EXPECT_TRUE(executable(dolphin));
  const std::string text = *ReadFile(dolphin);
  EXPECT_TRUE(Contains(text, "Actions=01-assist;02-distill;\n")) << text;
  EXPECT_TRUE(Contains(text, "X-KDE-Submenu=Kavra Deck\n"));
  EXPECT_TRUE(Contains(text, "Name=Work here with Deck assistant\n"));
  EXPECT_TRUE(Contains(text, "Exec=\"" + f.dirs.scriptDir + "/01-assist.sh\" %f\n")) << text;
  EXPECT_TRUE(executable(JoinPath(nautilusDir(f.dirs.dataHome), "Distill this project")));
  const std::string nemo = JoinPath(nemoActionsDir(f.dirs.dataHome), "kavra-deck-01-assist.nemo_action");
  EXPECT_TRUE(Contains(*ReadFile(nemo), "Selection=s\n"));
  EXPECT_TRUE(Contains(*ReadFile(JoinPath(nemoActionsDir(f.dirs.dataHome), "kavra-deck-02-distill-background.nemo_action")),
                       "Selection=none\n"));

  // The entry script hands the folder, undecoded and last, to the program.
  const std::string script = JoinPath(f.dirs.scriptDir, "01-assist.sh");
  ASSERT_TRUE(executable(script));
  const std::string odd = JoinPath(f.tmp.path(), "a b&c=%20 $(x)");
  ASSERT_TRUE(MkdirAll(odd));
  EXPECT_EQ(f.run(script, odd), "deck://open?action=assist&cwd=" + odd + "/.\n");
  EXPECT_EQ(f.run(script, "", odd), "deck://open?action=assist&cwd=" + odd + "/.\n");
  EXPECT_EQ(f.run(script, "a b&c=%20 $(x)", f.tmp.path()), "deck://open?action=assist&cwd=" + odd + "/.\n");
  // Nautilus names the selection in its variable; without one, the open folder.
  const std::string naut = JoinPath(nautilusDir(f.dirs.dataHome), "Work here with Deck assistant");
  ::setenv("NAUTILUS_SCRIPT_SELECTED_FILE_PATHS", (odd + "\n").c_str(), 1);
  EXPECT_EQ(f.run(naut, ""), "deck://open?action=assist&cwd=" + odd + "/.\n");
  ::unsetenv("NAUTILUS_SCRIPT_SELECTED_FILE_PATHS");
  EXPECT_EQ(f.run(naut, "", odd), "deck://open?action=assist&cwd=" + odd + "/.\n");

  // A smaller menu drops the files of the removed entries.
  ASSERT_TRUE(f.mgr.Install(*spec->Select({"terminal:claude"}, false)));
  EXPECT_FALSE(Exists(JoinPath(f.dirs.scriptDir, "02-distill.sh")));
  EXPECT_FALSE(Exists(JoinPath(nautilusDir(f.dirs.dataHome), "Distill this project")));
  EXPECT_EQ(f.run(JoinPath(f.dirs.scriptDir, "01-terminal-claude.sh"), odd),
            "deck://open?action=terminal&tool=claude&cwd=" + odd + "/.\n");

  { std::ofstream(JoinPath(nemoActionsDir(f.dirs.dataHome), "someone-else.nemo_action")) << "[Nemo Action]\n"; }
  ASSERT_TRUE(f.mgr.Uninstall());
  EXPECT_EQ(f.hiveKeys(), 0u);
  EXPECT_FALSE(Exists(dolphin));
  EXPECT_FALSE(Exists(nautilusDir(f.dirs.dataHome)));
  EXPECT_FALSE(Exists(JoinPath(f.dirs.scriptDir, "01-terminal-claude.sh")));
  EXPECT_TRUE(Exists(JoinPath(nemoActionsDir(f.dirs.dataHome), "someone-else.nemo_action")));
  EXPECT_EQ(f.mgr.ListBackups().size(), 2u);  // the backups stay beside the scripts
}

// The preview on this system is the file managers' files, each of which the install then writes.
TEST(HiveRegistry, PreviewNamesTheFilesTheInstallWrites) {
  fixture f;
  auto spec = Build(f.exe, {}, "en");
  ASSERT_TRUE(spec);
  auto sel = spec->Select({"assist", "distill"}, false);
  ASSERT_TRUE(sel);
  const auto rows = ProjectionPreview(*sel, f.dirs);
  std::set<std::string> previewed;
  for (const auto& r : rows) {
    EXPECT_EQ(r.Op, "write-file");
    EXPECT_FALSE(HasPrefix(r.Key, "HKCU")) << r.Key;
    EXPECT_FALSE(r.Exists) << r.Key;
    EXPECT_FALSE(r.Name.empty());
    previewed.insert(r.Key);
  }
  EXPECT_EQ(rows.front().Value, "Work here with Deck assistant; Distill this project");
  ASSERT_TRUE(f.mgr.Install(*sel));
  std::set<std::string> written;
  for (const std::string& dir : {f.dirs.scriptDir, nautilusDir(f.dirs.dataHome), nemoActionsDir(f.dirs.dataHome),
                                 ParentDir(dolphinMenuPath(f.dirs.dataHome))}) {
    for (const auto& e : ListDir(dir).value_or(std::vector<DirEntry>{})) {
      const std::string path = JoinPath(dir, e.name);
      if (!e.is_dir && (HasSuffix(e.name, ".sh") || !HasSuffix(e.name, ".json"))) written.insert(path);
    }
  }
  EXPECT_EQ(previewed, written);
  for (const auto& r : ProjectionPreview(*sel, f.dirs)) EXPECT_TRUE(r.Exists) << r.Key;
}

TEST(HiveRegistry, ValueTypesAndGuards) {
  fixture f;
  const std::string key = Roots()[0];
  ASSERT_TRUE(f.reg->CreateKey(key));
  struct Case {
    Value v;
    std::string error;
  } cases[] = {
      {Value{.Name = "s", .Type = kRegSZ, .Str = "x"}, ""},
      {Value{.Name = "e", .Type = kRegExpandSZ, .Str = "%HOME%"}, ""},
      {Value{.Name = "b", .Type = kRegBinary, .Bin = std::string("\0\1", 2)}, ""},
      {Value{.Name = "d", .Type = kRegDword, .Int = 0x1'0000'0020}, ""},
      {Value{.Name = "m", .Type = kRegMultiSZ, .Strs = {"a", "b"}}, ""},
      {Value{.Name = "q", .Type = kRegQword, .Int = 0x1'0000'0020}, ""},
      {Value{.Name = "n", .Type = 0, .Bin = "x"}, "不支持的值类型 0"},
  };
  for (const auto& c : cases) {
    auto r = f.reg->SetValue(key, c.v);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.error) << c.v.Name;
  }
  auto read = f.reg->ReadKey(key);
  ASSERT_TRUE(read && read->exists);
  ASSERT_EQ(read->values.size(), 6u);
  EXPECT_EQ(read->values[1].Str, "%HOME%");  // stays unexpanded
  EXPECT_EQ(read->values[2].Bin, std::string("\0\1", 2));
  EXPECT_EQ(read->values[3].Int, 0x20u);  // the low 32 bits
  EXPECT_EQ(read->values[5].Int, 0x1'0000'0020u);

  // Other types come back as raw bytes (written here behind the guard's back).
  winreg::Hive hive(f.hivePath);
  winreg::Value raw;
  raw.type = winreg::ValueType::kRaw;
  raw.bin = "zz";
  raw.rawType = 0;
  ASSERT_TRUE(hive.SetValue(key, "none", raw));
  read = f.reg->ReadKey(key);
  EXPECT_EQ(read->values.back().Type, 0u);
  EXPECT_EQ(read->values.back().Bin, "zz");
  raw.bin = std::string(kMaxRawBytes + 1, 'x');
  ASSERT_TRUE(hive.SetValue(key, "big", raw));
  auto big = f.reg->ReadKey(key);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "读取值 \"big\": 值过大(65537 字节)");

  EXPECT_FALSE(f.reg->ReadKey(key + "\\missing")->exists);
  EXPECT_TRUE(f.reg->SubKeys(key + "\\missing")->empty());
  EXPECT_TRUE(f.reg->DeleteKey(key + "\\missing"));
  EXPECT_FALSE(f.reg->SetValue(key + "\\missing", Value{.Name = "x"}));
  for (const std::string& outside : {std::string("Environment"), std::string("Software\\Classes\\deck")}) {
    EXPECT_TRUE(Is(f.reg->CreateKey(outside).error(), ErrOutOfScope()));
    EXPECT_TRUE(Is(f.reg->SetValue(outside, Value{.Name = "x"}).error(), ErrOutOfScope()));
    EXPECT_TRUE(Is(f.reg->DeleteKey(outside).error(), ErrOutOfScope()));
  }
  EXPECT_EQ(f.reg->CurrentBuild(), 0);
}

}  // namespace
}  // namespace deck::shellmenu
