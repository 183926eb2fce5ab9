#include "doctor/doctor.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/testutil.h"

namespace deck::doctor {
namespace {

// Every test starts from the real table and puts it back afterwards.
class DoctorTest : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  Ops saved = ops();
  void SetUp() override {
    ops().backupDir = [this]() -> Result<std::string> { return JoinPath(dir.path(), "bk"); };
    // The machine's own runtime, engine and network stay out of a run.
    ops().portableNodeDir = [this]() -> Result<std::string> { return JoinPath(dir.path(), "runtime/node"); };
    ops().dlAvailable = [] { return false; };
    ops().tlsProbe = [](const Context&) { return std::optional<tlsProbeResult>(); };
  }
  void TearDown() override { ops() = saved; }
};

std::vector<sysenv::PathEntry> entries(std::initializer_list<std::pair<const char*, bool>> list) {
  std::vector<sysenv::PathEntry> out;
  for (auto [d, e] : list) out.push_back({d, e});
  return out;
}

TEST_F(DoctorTest, CheckErrorAndPanicBecomeOneInfoFindingEach) {
  Context ctx;
  auto failing = [](const Context&) -> Result<std::vector<Finding>> { return std::unexpected(Error("boom")); };
  auto got = runCheckSafely(ctx, "x", failing);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, "check-error:x");
  EXPECT_EQ(got[0].Severity, "info");
  EXPECT_EQ(got[0].Domain, "runtime");
  EXPECT_EQ(got[0].Title, "体检项失败（check failed）: x");
  EXPECT_EQ(got[0].Detail, "boom");

  auto panicking = [](const Context&) -> Result<std::vector<Finding>> { throw std::runtime_error("kaputt"); };
  got = runCheckSafely(ctx, "y", panicking);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ID, "check-panic:y");
  EXPECT_EQ(got[0].Title, "体检项异常（check crashed）: y");
  EXPECT_EQ(got[0].Detail, "kaputt");
  EXPECT_TRUE(got[0].FixID.empty());
}

TEST_F(DoctorTest, ReportWithoutFindingsHasNullFindingsAndAllKeys) {
  // Nothing to report: no config folders, no disks, an empty PATH.
  ops().configPaths = [] { return std::map<std::string, std::string>{}; };
  ops().listDiskRoots = [] { return std::vector<std::string>{}; };
  ops().userPath = []() -> Result<std::vector<sysenv::PathEntry>> { return std::vector<sysenv::PathEntry>{}; };
  nlohmann::ordered_json j = doctor::Run(Context());
  EXPECT_TRUE(j["findings"].is_null());
  EXPECT_TRUE(j["durationMs"].is_number_integer());
  EXPECT_TRUE(Contains(j["ranAt"].get<std::string>(), "."));  // fractional seconds

  Finding f;
  f.ID = "a";
  nlohmann::ordered_json fj = f;
  std::vector<std::string> keys;
  for (auto& [k, v] : fj.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "severity", "domain", "title", "detail", "fixId", "fixLabel",
                                            "reversible"}));
}

TEST_F(DoctorTest, UnreadablePathFailsBothPathChecksButTheRunGoesOn) {
  ops().configPaths = [] { return std::map<std::string, std::string>{}; };
  ops().listDiskRoots = [] { return std::vector<std::string>{}; };
  ops().userPath = []() -> Result<std::vector<sysenv::PathEntry>> { return std::unexpected(Error("hive gone")); };
  auto r = doctor::Run(Context());
  ASSERT_EQ(r.Findings.size(), 3u);
  EXPECT_EQ(r.Findings[0].ID, "check-error:path-orphans");
  EXPECT_EQ(r.Findings[1].ID, "check-error:path-duplicates");
  EXPECT_EQ(r.Findings[2].ID, "check-error:tool-shadowing");
  EXPECT_EQ(r.Findings[1].Detail, "hive gone");
}

TEST_F(DoctorTest, HumanGBAndWingetStage) {
  EXPECT_EQ(humanGB(1073741823ull), "1023 MB");
  EXPECT_EQ(humanGB(1610612736ull), "1.5 GB");
  EXPECT_EQ(humanGB(0), "0 MB");
  EXPECT_EQ(humanGB(1ull << 30), "1.0 GB");
  struct {
    const char* text;
    const char* stage;
  } cases[] = {{"Downloading https://x/Git.exe", "download"},
               {"正在下载 Git", "download"},
               {"Starting package install...", "install"},
               {"正在安装 Git", "install"},
               {"Found Git [Git.Git]", ""}};
  for (auto& c : cases) EXPECT_EQ(wingetStage(c.text), c.stage) << c.text;
}

TEST_F(DoctorTest, PathWithinOnBothPlatforms) {
  EXPECT_TRUE(pathWithin("/home/u/x", "/home/u/"));
  EXPECT_TRUE(pathWithin("/home/u", "/home/u"));
  EXPECT_FALSE(pathWithin("/home/user2", "/home/user"));
  EXPECT_FALSE(pathWithin("/Home/u/x", "/home/u"));  // Linux folders differ by case
  EXPECT_FALSE(pathWithin("/home/u", ""));
  ops().platform = [] { return std::string("windows"); };
  EXPECT_TRUE(pathWithin("C:\\Users\\Me\\OneDrive\\Docs", "c:/users/me/onedrive/"));
  EXPECT_FALSE(pathWithin("C:\\Users\\Me\\OneDrive2", "c:/users/me/onedrive"));
}

TEST_F(DoctorTest, StageReporterIsCalledOnlyWhenPresent) {
  reportStage(Context(), "prepare");  // nothing happens, nothing crashes
  std::vector<std::string> seen;
  auto ctx = withStageReporter(Context(), [&](const std::string& s) { seen.push_back(s); });
  reportStage(ctx, "download");
  EXPECT_EQ(seen, (std::vector<std::string>{"download"}));
}

TEST_F(DoctorTest, CommandExitCodeAndTimeout) {
  auto r = realRunCommand(Context(), "/bin/sh", {"-c", "echo out; echo err >&2; exit 1"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exitCode, 1u);
  EXPECT_EQ(r->stdoutText, "out\n");
  EXPECT_EQ(r->stderrText, "err\n");
  auto t = runWithTimeout(Context(), std::chrono::milliseconds(200), "/bin/sh", {"-c", "sleep 30"});
  EXPECT_FALSE(t);
  auto missing = realRunCommand(Context(), "/nonexistent/prog", {});
  EXPECT_FALSE(missing);
}

// The observer sees standard output while the program still runs: the script
// only goes on once the observer has answered its first line, so an observer
// fed at the end would leave it waiting until the limit.
TEST_F(DoctorTest, OutputObserverSeesOutputWhileTheProgramRuns) {
  const std::string flag = JoinPath(dir.path(), "seen");
  std::string seen;
  auto ctx = withOutputObserver(Context().WithTimeout(std::chrono::seconds(60)), [&](const std::string& chunk) {
    seen += chunk;
    if (Contains(seen, "downloading\n")) std::ofstream(flag).put('\n');
  });
  auto r = realRunCommand(ctx, "/bin/sh",
                          {"-c", "echo downloading; echo quiet >&2; while [ ! -e \"$1\" ]; do sleep 0.05; done; "
                                 "echo installing",
                           "sh", flag});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exitCode, 0u);
  EXPECT_EQ(r->stdoutText, "downloading\ninstalling\n");
  EXPECT_EQ(r->stderrText, "quiet\n");
  EXPECT_EQ(seen, r->stdoutText);  // standard error is not observed
}

// A cancelled run ends the program and its children and is an error, not an
// exit code.
TEST_F(DoctorTest, CancelledCommandIsAnErrorWithCodeZero) {
  std::stop_source stop;
  auto ctx = withOutputObserver(Context(stop.get_token()), [&](const std::string&) { stop.request_stop(); });
  auto r = realRunCommand(ctx, "/bin/sh", {"-c", "echo go; sleep 60 & wait"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrContextCanceled())) << r.error().message();
}

TEST_F(DoctorTest, PathOrphansAndDuplicates) {
  ops().userPath = []() -> Result<std::vector<sysenv::PathEntry>> {
    return entries({{"/gone", false}, {"/h/bin", true}, {"  ", false}, {"/h/bin/", true}, {"/h/bin", true}});
  };
  auto o = checkPathOrphans(Context());
  ASSERT_TRUE(o);
  ASSERT_EQ(o->size(), 1u);
  EXPECT_EQ((*o)[0].ID, "path-orphan:/gone");
  EXPECT_EQ((*o)[0].FixID, "path-remove:/gone");
  EXPECT_EQ((*o)[0].FixLabel, "从 PATH 移除");
  EXPECT_TRUE((*o)[0].Reversible);
  auto d = checkPathDuplicates(Context());
  ASSERT_TRUE(d);
  ASSERT_EQ(d->size(), 2u);
  EXPECT_EQ((*d)[0].ID, "path-duplicate:/h/bin/#1");
  EXPECT_EQ((*d)[1].ID, "path-duplicate:/h/bin#2");
  EXPECT_EQ((*d)[0].Detail, "已保留 /h/bin，重复项 /h/bin/ 需手动从「设置→环境变量」或系统 PATH 编辑器中移除");

  ops().platform = [] { return std::string("windows"); };
  ops().userPath = []() -> Result<std::vector<sysenv::PathEntry>> {
    return entries({{"C:\\A", true}, {"c:\\a\\", true}, {"C:\\A", true}});
  };
  d = checkPathDuplicates(Context());
  ASSERT_EQ(d->size(), 2u);
  EXPECT_EQ((*d)[0].ID, "path-duplicate:c:\\a\\#1");
  EXPECT_EQ((*d)[1].ID, "path-duplicate:C:\\A#2");
}

TEST_F(DoctorTest, ConfigWritabilityReportsOnlyExistingFoldersThatRefuse) {
  const std::string ro = JoinPath(dir.path(), "ro");
  const std::string rw = JoinPath(dir.path(), "rw");
  ASSERT_TRUE(MkdirAll(ro));
  ASSERT_TRUE(MkdirAll(rw));
  ops().configPaths = [&] {
    return std::map<std::string, std::string>{{"claude", ro + "/settings.json"},
                                              {"codex", rw + "/config.toml"},
                                              {"gemini", dir.path() + "/none/settings.json"}};
  };
  ops().writableProbe = [&](const std::string& d) -> Result<void> {
    if (d == ro) return std::unexpected(Error("permission denied"));
    return probeWritable(d);
  };
  auto got = checkConfigWritability(Context());
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].ID, "config-not-writable:claude");
  EXPECT_EQ((*got)[0].Severity, "critical");
  EXPECT_EQ((*got)[0].Title, "工具 claude 的配置目录不可写");
  EXPECT_EQ((*got)[0].Detail, ro + "：permission denied");
  // The real probe leaves nothing behind.
  auto left = ListDir(rw);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

TEST_F(DoctorTest, DiskThresholds) {
  constexpr uint64_t kGiB = 1ull << 30;
  struct {
    uint64_t free;
    const char* id;  // "" for none
  } cases[] = {{kGiB - 1, "disk-critical:/"}, {kGiB, "disk-low:/"}, {5 * kGiB - 1, "disk-low:/"}, {5 * kGiB, ""}};
  ops().listDiskRoots = [] { return std::vector<std::string>{"/"}; };
  for (auto& c : cases) {
    ops().diskFree = [&](const std::string&) -> Result<DiskFree> { return DiskFree{c.free, 100 * kGiB}; };
    auto got = checkDiskSpace(Context());
    ASSERT_TRUE(got);
    if (std::string(c.id).empty()) {
      EXPECT_TRUE(got->empty()) << c.free;
    } else {
      ASSERT_EQ(got->size(), 1u) << c.free;
      EXPECT_EQ((*got)[0].ID, c.id);
    }
  }
  ops().diskFree = [&](const std::string&) -> Result<DiskFree> { return DiskFree{kGiB / 2, 0}; };
  EXPECT_TRUE(checkDiskSpace(Context())->empty());  // a zero-sized volume is skipped
  ops().diskFree = [&](const std::string&) -> Result<DiskFree> { return DiskFree{kGiB + kGiB / 2, 10 * kGiB}; };
  EXPECT_EQ((*checkDiskSpace(Context()))[0].Title, "/ 盘空间偏紧（剩 1.5 GB）");
}

TEST_F(DoctorTest, DiskRootsMeasureEachFileSystemOnce) {
  ops().dataRoot = [&] { return JoinPath(dir.path(), "not-made-yet/kavra-deck"); };
  ops().tempDir = [&] { return dir.path(); };
  auto roots = diskRoots();
  ASSERT_FALSE(roots.empty());
  EXPECT_EQ(roots[0], dir.path());  // the missing data folder is measured at its nearest existing parent
  std::set<dev_t> devs;
  for (const auto& r : roots) {
    struct stat st {};
    ASSERT_EQ(::stat(r.c_str(), &st), 0);
    EXPECT_TRUE(devs.insert(st.st_dev).second) << r;
  }
  EXPECT_TRUE(diskFreeBytes("/"));
  EXPECT_FALSE(diskFreeBytes("/nonexistent/x"));
}

TEST_F(DoctorTest, UserPathsAndLongPathsOnlyOnWindows) {
  ops().userHomeDir = [] { return std::string("C:\\Users\\张三"); };
  ops().dataRoot = [] { return std::string("C:\\Users\\Me\\OneDrive\\AppData\\kavra-deck"); };
  ops().getenv = [](std::string_view n) { return n == "OneDrive" ? std::string(" C:\\Users\\Me\\OneDrive ") : std::string(); };
  ops().toolConfigDirs = [] { return std::vector<std::string>{"C:\\elsewhere"}; };
  ops().shellFolders = [] {
    return std::map<std::string, std::string>{{"桌面", "C:\\Users\\Me\\OneDrive\\Desktop"},
                                              {"文档", "c:/users/me/onedrive/Documents"}};
  };
  ops().longPathsEnabled = [] { return LongPaths{false, true}; };
  EXPECT_TRUE(checkUserPaths(Context())->empty());
  EXPECT_TRUE(checkLongPaths(Context())->empty());

  ops().platform = [] { return std::string("windows"); };
  auto got = checkUserPaths(Context());
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].ID, "userpath-non-ascii");
  EXPECT_TRUE(HasPrefix((*got)[0].Detail, "C:\\Users\\张三 含有非英文字符。"));
  EXPECT_EQ((*got)[1].ID, "userpath-onedrive-managed");
  EXPECT_TRUE(HasPrefix((*got)[1].Detail, "C:\\Users\\Me\\OneDrive\\AppData\\kavra-deck 会被"));
  EXPECT_EQ((*got)[2].Title, "「文档」「桌面」被 OneDrive 接管了");

  for (std::size_t n : {79u, 80u}) {
    ops().dataRoot = [n] { return std::string(n, 'a'); };
    auto lp = checkLongPaths(Context());
    if (n == 79) {
      EXPECT_TRUE(lp->empty());
    } else {
      ASSERT_EQ(lp->size(), 1u);
      EXPECT_TRUE(Contains((*lp)[0].Detail, " 已经有 80 个字符"));
    }
  }
  ops().longPathsEnabled = [] { return LongPaths{false, false}; };
  EXPECT_TRUE(checkLongPaths(Context())->empty());
}

// ---- fixes ----

TEST_F(DoctorTest, PathRemoveFixAndUnknownIds) {
  std::vector<std::string> removed;
  ops().removeFromUserPath = [&](std::string_view d) -> Result<void> {
    removed.emplace_back(d);
    return {};
  };
  auto r = ApplyFix(Context(), "path-remove:/gone");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Success);
  EXPECT_EQ(r->Message, "已从 PATH 移除 /gone");
  EXPECT_EQ(removed, (std::vector<std::string>{"/gone"}));
  nlohmann::ordered_json rj = *r;
  EXPECT_EQ(rj["rollbackId"], "");

  auto empty = ApplyFix(Context(), "path-remove:");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "doctor: path-remove: missing target directory");
  auto p = PreviewFix(Context(), "path-remove:");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Changes[0].before, "包含 ");
  nlohmann::ordered_json pj = *p;
  EXPECT_FALSE(pj.contains("warning"));

  for (const char* id : {"bogus", "git-longpath", "dl-engine-restart:x", "motw-unblock:x"}) {
    EXPECT_EQ(ApplyFix(Context(), id).error().message(), Sprintf("doctor: unknown fix id %q", id));
    EXPECT_EQ(PreviewFix(Context(), id).error().message(), Sprintf("doctor: unknown fix id %q", id));
  }
  EXPECT_EQ(ApplyFix(Context(), "tool-reinstall:codex").error().message(), "doctor: installer manager not initialized");
  nlohmann::ordered_json nj = *PreviewFix(Context(), "node-reinstall");
  EXPECT_TRUE(nj["changes"].is_null());
  EXPECT_EQ(nj["warning"], "需要联网，耗时取决于网速。");

  ops().removeFromUserPath = [&](std::string_view) -> Result<void> { return std::unexpected(Error("locked")); };
  r = ApplyFix(Context(), "path-remove:/gone");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Success);
  EXPECT_EQ(r->Message, "locked");
}

TEST_F(DoctorTest, BackupStoreAndListing) {
  EXPECT_TRUE(ListFixBackups()->empty());  // no folder yet
  backupRecord older;
  older.FixID = "git-longpaths";
  older.Kind = "git-config";
  older.Summary = "old";
  older.CreatedAt = Now() - std::chrono::seconds(1);
  backupRecord newer;
  newer.FixID = "motw-unblock";
  newer.Kind = "zone-id";
  newer.Summary = "new";
  ASSERT_TRUE(saveBackup(older));
  ASSERT_TRUE(saveBackup(newer));
  EXPECT_EQ(newer.ID.size(), 36u);
  const std::string bk = JoinPath(dir.path(), "bk");
  struct stat st {};
  ASSERT_EQ(::stat(JoinPath(bk, newer.ID + ".json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Files to skip: not JSON, no id, a folder.
  ASSERT_TRUE(MkdirAll(JoinPath(bk, "sub.json")));
  { FILE* f = std::fopen(JoinPath(bk, "bad.json").c_str(), "w"); std::fputs("{", f); std::fclose(f); }
  { FILE* f = std::fopen(JoinPath(bk, "noid.json").c_str(), "w"); std::fputs("{\"kind\":\"env\"}", f); std::fclose(f); }
  auto list = ListFixBackups();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Summary, "new");
  EXPECT_EQ((*list)[1].Summary, "old");
  auto back = loadBackup(older.ID);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Kind, "git-config");
}

TEST_F(DoctorTest, RestoreRefusesBadIdsAndKeepsUnknownKinds) {
  for (const char* id : {"a.b", "a/b", "a\\b"}) {
    auto r = RestoreFix(Context(), id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), Sprintf("无效的备份编号 %q", id));
  }
  EXPECT_FALSE(Exists(JoinPath(dir.path(), "bk")));  // nothing touched
  auto gone = RestoreFix(Context(), "missing");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(HasPrefix(gone.error().message(), "找不到备份 \"missing\"（可能已还原过）: "));

  backupRecord odd;
  odd.FixID = "x";
  odd.Kind = "mystery";
  ASSERT_TRUE(saveBackup(odd));
  auto r = RestoreFix(Context(), odd.ID);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Success);
  EXPECT_EQ(r->Message, "还原没有成功，备份已保留，可稍后重试：不认识的备份类型 \"mystery\"");
  EXPECT_TRUE(loadBackup(odd.ID));
}

TEST_F(DoctorTest, RestoreEachKind) {
  std::map<std::string, std::string> env{{"NODE_EXTRA_CA_CERTS", "/user/own.pem"}};
  ops().getUserEnv = [&](std::string_view k) -> Result<std::string> { return env.count(std::string(k)) ? env[std::string(k)] : ""; };
  ops().setUserEnv = [&](std::string_view k, std::string_view v) -> Result<void> { env[std::string(k)] = v; return {}; };
  ops().deleteUserEnv = [&](std::string_view k) -> Result<void> { env.erase(std::string(k)); return {}; };
  std::map<std::string, std::string> proc{{"NODE_EXTRA_CA_CERTS", "in-process"}};
  ops().setProcessEnv = [&](const std::string& k, const std::string& v) { proc[k] = v; };
  ops().unsetProcessEnv = [&](const std::string& k) { proc.erase(k); };
  const std::string certFile = JoinPath(dir.path(), "ca.pem");
  { FILE* f = std::fopen(certFile.c_str(), "w"); std::fclose(f); }

  // The user changed the variable since: left alone, counted as success.
  backupRecord e;
  e.FixID = "cert-extra-ca:ab";
  e.Kind = "env";
  e.Key = "NODE_EXTRA_CA_CERTS";
  e.NewValue = certFile;
  e.CreatedFile = certFile;
  ASSERT_TRUE(saveBackup(e));
  auto r = RestoreFix(Context(), e.ID);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Success);
  EXPECT_EQ(r->Message, "环境变量 NODE_EXTRA_CA_CERTS 已经被你改成了别的值，已保留你的设置，没有删除。");
  EXPECT_EQ(env["NODE_EXTRA_CA_CERTS"], "/user/own.pem");
  EXPECT_TRUE(Exists(certFile));
  EXPECT_FALSE(loadBackup(e.ID));

  // Still the fix's value: deleted, and the created file goes.
  env["NODE_EXTRA_CA_CERTS"] = certFile;
  e.ID.clear();
  ASSERT_TRUE(saveBackup(e));
  r = RestoreFix(Context(), e.ID);
  EXPECT_EQ(r->Message, "已撤销对环境变量的修改。已打开的终端需要重开。");
  EXPECT_FALSE(env.count("NODE_EXTRA_CA_CERTS"));
  EXPECT_FALSE(proc.count("NODE_EXTRA_CA_CERTS"));  // gone from this process too
  EXPECT_FALSE(Exists(certFile));

  // A variable that existed before gets its old value back, here and stored.
  env["NODE_EXTRA_CA_CERTS"] = certFile;
  e.ID.clear();
  e.OldExists = true;
  e.OldValue = "/etc/ssl/old.pem";
  ASSERT_TRUE(saveBackup(e));
  r = RestoreFix(Context(), e.ID);
  EXPECT_TRUE(r->Success);
  EXPECT_EQ(env["NODE_EXTRA_CA_CERTS"], "/etc/ssl/old.pem");
  EXPECT_EQ(proc["NODE_EXTRA_CA_CERTS"], "/etc/ssl/old.pem");

  // git: exit code 5 for a key that never existed is success; other codes fail.
  ops().detectGit = [] { return GitInfo{"", "/usr/bin/git", "/usr", true}; };
  uint32_t code = 5;
  std::vector<std::string> gitArgs;
  ops().runCommand = [&](const Context&, const std::string&, const std::vector<std::string>& a) -> Result<CommandResult> {
    gitArgs = a;
    return CommandResult{"", " bad key \n", code};
  };
  backupRecord g;
  g.FixID = "git-longpaths";
  g.Kind = "git-config";
  g.Key = "core.longpaths";
  ASSERT_TRUE(saveBackup(g));
  r = RestoreFix(Context(), g.ID);
  EXPECT_TRUE(r->Success);
  EXPECT_EQ(r->Message, "已把 Git 设置改回原来的样子。");
  EXPECT_EQ(gitArgs, (std::vector<std::string>{"config", "--global", "--unset", "core.longpaths"}));
  g.ID.clear();
  g.OldExists = true;
  g.OldValue = "false";
  ASSERT_TRUE(saveBackup(g));
  r = RestoreFix(Context(), g.ID);
  EXPECT_FALSE(r->Success);
  EXPECT_EQ(r->Message, "还原没有成功，备份已保留，可稍后重试：git 返回 5：bad key");
  EXPECT_TRUE(loadBackup(g.ID));

  // winget
  ops().wingetExe = [] { return std::string("winget"); };
  code = 0;
  backupRecord w;
  w.FixID = "git-install-winget";
  w.Kind = "winget-install";
  w.Package = "Git.Git";
  ASSERT_TRUE(saveBackup(w));
  r = RestoreFix(Context(), w.ID);
  EXPECT_EQ(r->Message, "已卸载这次安装的 Git.Git。");
  EXPECT_EQ(gitArgs, (std::vector<std::string>{"uninstall", "--id", "Git.Git", "-e", "--silent"}));

  // zone streams: a missing file is skipped and not counted.
  std::vector<std::string> written;
  ops().fileExists = [](const std::string& p) { return p != "/gone"; };
  ops().writeZoneStream = [&](const std::string& p, const std::string&) -> Result<void> { written.push_back(p); return {}; };
  backupRecord z;
  z.FixID = "motw-unblock";
  z.Kind = "zone-id";
  z.Streams = {{"/a", "[ZoneTransfer]"}, {"/gone", "x"}};
  ASSERT_TRUE(saveBackup(z));
  r = RestoreFix(Context(), z.ID);
  EXPECT_EQ(r->Message, "已恢复 1 个文件的下载标记。");
  EXPECT_EQ(written, (std::vector<std::string>{"/a"}));

  // the environment journal
  std::string applied;
  ops().applyRollback = [&](std::string_view id) -> Result<void> { applied = id; return {}; };
  backupRecord s;
  s.FixID = "git-path-add:/g";
  s.Kind = "sysenv-rollback";
  s.SysenvRollbackID = "rb1";
  ASSERT_TRUE(saveBackup(s));
  r = RestoreFix(Context(), s.ID);
  EXPECT_EQ(r->Message, "已把 PATH 改回原样。已打开的终端需要重开。");
  EXPECT_EQ(applied, "rb1");
}

TEST_F(DoctorTest, TailLines) {
  EXPECT_EQ(tailLines("a\r\n\n b \nc\n\n", 2), "b / c");
  EXPECT_EQ(tailLines("", 2), "");
}

}  // namespace
}  // namespace deck::doctor
