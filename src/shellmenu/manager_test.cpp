#include "shellmenu/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/testutil.h"

namespace deck::shellmenu {
namespace {

// An in-memory registry with switches to make single operations fail.
class fakeRegistry : public Registry {
 public:
  struct key {
    std::string path;
    std::vector<Value> values;
  };
  std::map<std::string, key> keys;  // by lower-cased path
  int notified = 0;
  int build = 0;
  std::string failSetOn;     // SetValue of a value of this name fails
  int failSetTimes = 0;      // ... this many times (negative: always)
  std::string failDeleteOn;  // DeleteKey of a path ending in this fails
  int failDeleteTimes = 0;

  Result<ReadKeyResult> ReadKey(const std::string& path) override {
    auto it = keys.find(ToLowerASCII(path));
    if (it == keys.end()) return ReadKeyResult{};
    return ReadKeyResult{it->second.values, true};
  }
  Result<std::vector<std::string>> SubKeys(const std::string& path) override {
    std::vector<std::string> out;
    const std::string prefix = ToLowerASCII(path) + "\\";
    for (const auto& [lower, k] : keys) {
      if (HasPrefix(lower, prefix) && lower.find('\\', prefix.size()) == std::string::npos) {
        out.push_back(k.path.substr(prefix.size()));
      }
    }
    return out;
  }
  Result<void> CreateKey(const std::string& path) override {
    std::string prefix;
    for (const auto& part : Split(path, "\\")) {
      prefix = prefix.empty() ? part : prefix + "\\" + part;
      keys.try_emplace(ToLowerASCII(prefix), key{prefix, {}});
    }
    return {};
  }
  Result<void> SetValue(const std::string& path, const Value& v) override {
    if (auto r = AssertOwned(path); !r) return r;
    if (!failSetOn.empty() && v.Name == failSetOn && failSetTimes != 0) {
      --failSetTimes;
      return Fail(Error("access denied"));
    }
    if (v.Type != kRegSZ && v.Type != kRegExpandSZ && v.Type != kRegBinary && v.Type != kRegDword &&
        v.Type != kRegMultiSZ && v.Type != kRegQword) {
      return Fail(Errorf("不支持的值类型 %d", v.Type));
    }
    auto it = keys.find(ToLowerASCII(path));
    if (it == keys.end()) return Fail(Error("missing key"));
    for (auto& cur : it->second.values) {
      if (EqualFold(cur.Name, v.Name)) {
        cur = v;
        return {};
      }
    }
    it->second.values.push_back(v);
    return {};
  }
  Result<void> DeleteKey(const std::string& path) override {
    if (!failDeleteOn.empty() && HasSuffix(path, failDeleteOn) && failDeleteTimes != 0) {
      --failDeleteTimes;
      return Fail(Error("in use"));
    }
    keys.erase(ToLowerASCII(path));
    return {};
  }
  int CurrentBuild() override { return build; }
  void Notify() override { ++notified; }

  void put(const std::string& path, std::vector<Value> values = {}) {
    (void)CreateKey(path);
    keys[ToLowerASCII(path)].values = std::move(values);
  }
  size_t owned() const {
    return std::ranges::count_if(keys, [](const auto& kv) { return IsOwned(kv.second.path); });
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& [lower, k] : keys) out.push_back(k.path);
    return out;
  }
};

const std::string& folder() { return Roots()[0]; }
const std::string& background() { return Roots()[1]; }

struct fixture {
  testutil::TempDir tmp;
  std::shared_ptr<fakeRegistry> reg = std::make_shared<fakeRegistry>();
  int64_t ms = 1'700'000'000'000;
  std::string dir = JoinPath(tmp.path(), "shellmenu");
  Manager mgr{reg, dir, [this] { return Time::FromUnixMilli(ms).WithOffset(0); }};

  Spec spec(std::vector<std::string> tools = {"claude"}) { return *Build("/opt/deck/kavra-deck", tools, "zh"); }
  std::vector<std::string> files() {
    std::vector<std::string> out;
    if (auto l = ListDir(dir)) {
      for (const auto& e : *l) out.push_back(e.name);
    }
    std::ranges::sort(out);
    return out;
  }
};

TEST(Manager, NothingInstalled) {
  fixture f;
  auto st = f.mgr.GetStatus();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->installed);
  EXPECT_FALSE(st->partial);
  EXPECT_TRUE(st->items.empty());
  EXPECT_EQ(st->installedExe, "");
  EXPECT_EQ(Json(*st).dump(), R"({"installed":false,"partial":false,"items":[],"installedExe":"","backupCount":0,)"
                              R"("win11":false,"build":0,"classicMenu":false})");
  auto un = f.mgr.Uninstall();
  ASSERT_TRUE(un);
  EXPECT_EQ(*un, "");
  EXPECT_EQ(f.reg->notified, 0);
  auto in = f.mgr.Install(f.spec());
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(*in, "");
  EXPECT_TRUE(f.files().empty());
  EXPECT_EQ(f.reg->notified, 1);
}

TEST(Manager, InstallWritesThePlanAndStatusReadsItBack) {
  fixture f;
  f.reg->build = 22000;
  auto sel = f.spec().Select({"assist", "distill"}, false);
  ASSERT_TRUE(f.mgr.Install(*sel));
  EXPECT_EQ(f.reg->owned(), 12u);
  auto st = f.mgr.GetStatus();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->installed);
  EXPECT_FALSE(st->partial);
  EXPECT_EQ(st->items, (std::vector<std::string>{"assist", "distill"}));
  EXPECT_EQ(st->installedExe, "/opt/deck/kavra-deck");
  EXPECT_TRUE(st->win11);
  f.reg->build = 21999;
  EXPECT_FALSE(f.mgr.GetStatus()->win11);

  // A second install takes a backup of the first.
  f.ms += 1;
  auto name = f.mgr.Install(f.spec());
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "backup-20231114-221320.001.json");
  auto list = f.mgr.ListBackups();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].reason, "before-install");
  EXPECT_EQ(list[0].keyCount, 12);
  EXPECT_EQ(list[0].items, (std::vector<std::string>{"assist", "distill"}));
  struct stat sb{};
  ASSERT_EQ(::stat(JoinPath(f.dir, *name).c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(f.mgr.GetStatus()->items, (std::vector<std::string>{"assist", "distill", "terminal:claude"}));
}

TEST(Manager, PartialAndUnquotedCommands) {
  fixture f;
  f.reg->put(background());
  f.reg->put(background() + "\\shell\\01-assist");
  auto st = f.mgr.GetStatus();
  EXPECT_TRUE(st->installed);
  EXPECT_TRUE(st->partial);
  f.reg->put(folder());
  f.reg->put(folder() + "\\shell\\01-assist");
  EXPECT_FALSE(f.mgr.GetStatus()->partial);
  f.reg->put(folder() + "\\shell\\02-distill");
  st = f.mgr.GetStatus();
  EXPECT_TRUE(st->partial);
  EXPECT_EQ(st->items, (std::vector<std::string>{"assist", "distill"}));
  // An unquoted command gives no path; the next entry's command is read.
  f.reg->put(folder() + "\\shell\\01-assist\\command", {Value{.Name = "", .Str = "/x/deck deck://open"}});
  f.reg->put(folder() + "\\shell\\02-distill\\command", {Value{.Name = "", .Str = "\"/y/deck\" \"deck://open\""}});
  EXPECT_EQ(f.mgr.GetStatus()->installedExe, "/y/deck");
  f.reg->put("Software\\Classes\\CLSID\\{86ca1aa0-34aa-4e8b-a509-50c905bae2a2}\\InprocServer32");
  EXPECT_TRUE(f.mgr.GetStatus()->classicMenu);
}

TEST(Manager, PreviewLines) {
  fixture f;
  auto full = f.spec();
  auto first = f.mgr.Preview(full);
  ASSERT_TRUE(first);
  for (const auto& c : *first) {
    EXPECT_EQ(c.Op, "set");
    EXPECT_FALSE(c.Exists);
    EXPECT_FALSE(HasSuffix(c.Key, "\\shell") && c.Name.empty()) << "the empty \\shell key gives no line";
  }
  ASSERT_TRUE(f.mgr.Install(full));
  auto same = f.mgr.Preview(full);
  ASSERT_TRUE(same);
  ASSERT_EQ(same->size(), first->size());
  for (const auto& c : *same) {
    EXPECT_EQ(c.Op, "set");
    EXPECT_TRUE(c.Exists && c.Unchanged) << c.Key << " " << c.Name;
  }
  f.reg->put(folder(), {Value{.Name = "MUIVerb", .Str = "Kavra Deck"}, Value{.Name = "Icon", .Str = "/opt/deck/kavra-deck,0"},
                        Value{.Name = "SubCommands"}, Value{.Name = "Extra", .Type = kRegDword, .Int = 5}});
  auto fewer = f.mgr.Preview(*full.Select({"assist", "distill"}, false));
  ASSERT_TRUE(fewer);
  std::vector<std::string> deleted;
  int deleteValues = 0;
  for (const auto& c : *fewer) {
    if (c.Op == "delete-key") deleted.push_back(c.Key);
    if (c.Op == "delete-value") {
      ++deleteValues;
      EXPECT_EQ(c.Name, "Extra");
      EXPECT_EQ(c.Type, "REG_DWORD");
      EXPECT_EQ(c.Old, "0x5");
    }
  }
  EXPECT_EQ(deleteValues, 1);
  EXPECT_EQ(deleted, (std::vector<std::string>{"HKCU\\" + folder() + "\\shell\\03-terminal-claude",
                                               "HKCU\\" + folder() + "\\shell\\03-terminal-claude\\command",
                                               "HKCU\\" + background() + "\\shell\\03-terminal-claude",
                                               "HKCU\\" + background() + "\\shell\\03-terminal-claude\\command"}));
}

TEST(Manager, BackupNamesCollideAndOnlyFiveAreKept) {
  fixture f;
  ASSERT_TRUE(f.mgr.Install(f.spec()));
  ASSERT_TRUE(MkdirAll(JoinPath(f.dir, "backup-20000101-000000.000.json")));  // a folder: never counted
  { std::ofstream(JoinPath(f.dir, "notes.txt")) << "mine"; }
  auto a = f.mgr.Install(f.spec());
  auto b = f.mgr.Install(f.spec());  // same millisecond
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, "backup-20231114-221320.000.json");
  EXPECT_EQ(*b, "backup-20231114-221320.000-1.json");
  // Byte order: the suffixed name counts as older than the plain one.
  EXPECT_EQ(f.mgr.ListBackups().front().file, *a);
  for (int i = 0; i < 4; ++i) {
    f.ms += 1000;
    ASSERT_TRUE(f.mgr.Install(f.spec()));
  }
  auto files = f.files();
  EXPECT_EQ(files.size(), 7u);  // five backups, the folder and notes.txt
  EXPECT_EQ(std::ranges::count(files, *b), 0);  // oldest in byte order goes first
  EXPECT_EQ(std::ranges::count(files, *a), 1);
  EXPECT_EQ(std::ranges::count(files, "notes.txt"), 1);
  EXPECT_EQ(f.mgr.GetStatus()->backupCount, 5);
}

TEST(Manager, RestoreAndRefusedBackups) {
  fixture f;
  ASSERT_TRUE(f.mgr.Install(*f.spec().Select({"assist"}, false)));
  f.ms += 1;
  auto name = f.mgr.Install(f.spec());
  ASSERT_TRUE(name);
  f.ms += 1;
  auto back = f.mgr.Restore(*name);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(f.mgr.GetStatus()->items, std::vector<std::string>{"assist"});
  auto list = f.mgr.ListBackups();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].file, *back);
  EXPECT_EQ(list[0].reason, "before-restore");

  // Edited to name a key outside the roots: refused whole, not listed.
  const std::string path = JoinPath(f.dir, *name);
  std::string text = *ReadFile(path);
  text = ReplaceAll(text, "Directory\\\\shell\\\\KavraDeck\\\\shell\\\\01-assist\"", "Environment\"");
  { std::ofstream(path, std::ios::trunc) << text; }
  const auto before = f.reg->paths();
  auto refused = f.mgr.Restore(*name);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(HasPrefix(refused.error().message(), "invalid: 备份里含有越界的键,拒绝还原: out-of-scope:"))
      << refused.error().message();
  EXPECT_TRUE(Is(refused.error(), ErrOutOfScope()));
  EXPECT_EQ(f.reg->paths(), before);
  EXPECT_EQ(f.mgr.ListBackups().size(), 1u);

  struct Case {
    std::string name, content, error;
  } cases[] = {
      {"../x.json", "", "invalid: 不是有效的备份文件名 \"../x.json\""},
      {"backup-20231114-221320.009.json", "", "not-found: 备份 backup-20231114-221320.009.json 不存在,可能已被清理"},
      {"backup-20231114-221320.010.json", "{", "invalid: 备份文件已损坏: "},
      {"backup-20231114-221320.011.json", R"({"version":2,"keys":[]})", "invalid: 不认识的备份版本 2"},
  };
  for (const auto& c : cases) {
    if (!c.content.empty()) std::ofstream(JoinPath(f.dir, c.name)) << c.content;
    auto r = f.mgr.Restore(c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(HasPrefix(r.error().message(), c.error)) << r.error().message();
  }
  // An empty keys list restores to nothing installed.
  { std::ofstream(JoinPath(f.dir, "backup-20231114-221320.012.json")) << R"({"version":1,"keys":[]})"; }
  ASSERT_TRUE(f.mgr.Restore("backup-20231114-221320.012.json"));
  EXPECT_FALSE(f.mgr.GetStatus()->installed);
}

TEST(Manager, RestoringTheOldestOfFiveStillCompletes) {
  fixture f;
  ASSERT_TRUE(f.mgr.Install(*f.spec().Select({"distill"}, false)));
  std::string oldest;
  for (int i = 0; i < 5; ++i) {
    f.ms += 1000;
    auto n = f.mgr.Install(f.spec());
    if (i == 0) oldest = *n;
  }
  ASSERT_EQ(f.mgr.ListBackups().size(), 5u);
  f.ms += 1000;
  ASSERT_TRUE(f.mgr.Restore(oldest));
  EXPECT_FALSE(Exists(JoinPath(f.dir, oldest)));
  EXPECT_EQ(f.mgr.GetStatus()->items, std::vector<std::string>{"distill"});
}

TEST(Manager, FailedWriteRollsBack) {
  fixture f;
  ASSERT_TRUE(f.mgr.Install(*f.spec().Select({"assist"}, false)));
  const auto before = f.reg->paths();
  f.reg->failSetOn = "CommandFlags";
  f.reg->failSetTimes = 1;
  f.ms += 1;
  const int notified = f.reg->notified;
  auto r = f.mgr.Install(f.spec());
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasPrefix(r.error().message(), "failed: 写入 " + folder() + "\\shell\\03-terminal-claude\\CommandFlags: access denied"))
      << r.error().message();
  EXPECT_EQ(f.reg->paths(), before);
  EXPECT_EQ(f.reg->notified, notified + 1);
  EXPECT_EQ(f.mgr.ListBackups().size(), 1u);  // the backup stays
}

TEST(Manager, FailedRollbackNamesTheBackup) {
  fixture f;
  ASSERT_TRUE(f.mgr.Install(*f.spec().Select({"assist"}, false)));
  f.reg->failSetOn = "MUIVerb";
  f.reg->failSetTimes = -1;
  f.ms += 1;
  auto r = f.mgr.Install(f.spec());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed: 写入 " + folder() + "\\MUIVerb: access denied; 回滚失败: failed: 写入 " +
                                     folder() + "\\MUIVerb: access denied,请用备份 backup-20231114-221320.001.json 还原");
}

TEST(Manager, UnwritableTypeFailsTheRestoreAndRollsBack) {
  fixture f;
  ASSERT_TRUE(f.mgr.Install(*f.spec().Select({"assist"}, false)));
  f.reg->put(folder(), {Value{.Name = "MUIVerb", .Str = "Kavra Deck"}, Value{.Name = "Odd", .Type = 0, .Bin = "zz"}});
  f.ms += 1;
  auto taken = f.mgr.Install(*f.spec().Select({"distill"}, false));
  ASSERT_TRUE(taken);
  const auto before = f.reg->paths();
  f.ms += 1;
  auto r = f.mgr.Restore(*taken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed: 写入 " + folder() + "\\Odd: 不支持的值类型 0");
  EXPECT_EQ(f.reg->paths(), before);
  EXPECT_EQ(f.mgr.GetStatus()->items, std::vector<std::string>{"distill"});
}

TEST(Manager, DeepOrLargeSubtreesStopReading) {
  fixture f;
  std::string deep = folder();
  for (int i = 0; i < 9; ++i) deep += "\\k";
  f.reg->put(deep);
  auto r = f.mgr.Uninstall();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed: " + deep + " 层级过深,已停止读取");

  fixture g;
  for (int i = 0; i < 500; ++i) g.reg->put(background() + "\\shell\\" + std::to_string(1000 + i));
  auto big = g.mgr.Uninstall();
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "failed: 右键菜单子树键数量异常(超过 500),已停止读取");
}

TEST(Manager, ValidBackupNames) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{"backup-20231114-221320.000.json", true}, {"backup-20231114-221320.000-12.json", true},
               {"backup-20231114-221320.000-.json", false}, {"backup-20231114-22132.000.json", false},
               {"backup-20231114-221320.000.json.tmp", false}, {"x/backup-20231114-221320.000.json", false},
               {"backup-2023111a-221320.000.json", false}, {"backup-20231114-221320.0000.json", false}};
  for (const auto& c : cases) EXPECT_EQ(ValidBackupName(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace deck::shellmenu
