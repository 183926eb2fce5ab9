#include <gtest/gtest.h>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "dlengine/errors.h"
#include "doctor/doctor.h"
#include "doctor/testcerts_test.h"

namespace deck::doctor {
namespace {

using testcerts::put;

class DlCheckTest : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  Ops saved = ops();
  void TearDown() override { ops() = saved; }
};

DlStatus failed(std::string kind, std::string message = "", std::string owner = "") {
  DlStatus s;
  s.State = "failed";
  s.LastError = DlErrorInfo{std::move(kind), std::move(message), std::move(owner)};
  return s;
}

TEST_F(DlCheckTest, StatusRows) {
  DlStatus crash;
  crash.State = "crashloop";
  DlStatus running;
  running.State = "running";
  running.DaemonConnected = true;
  DlStatus degraded = running;
  degraded.Degraded = true;
  degraded.RestartCount = 2;
  DlStatus offline = running;
  offline.DaemonConnected = false;
  offline.RestartCount = 3;
  DlStatus idle;
  idle.State = "idle";
  idle.LastError = DlErrorInfo{"dl-spawn", "", ""};
  DlStatus noKind;
  noKind.State = "failed";

  struct Row {
    std::string name;
    std::optional<DlStatus> st;
    std::vector<std::string> ids, severities;
    std::vector<bool> fixable;
  };
  const std::vector<Row> rows = {
      {"none", std::nullopt, {}, {}, {}},
      {"idle with an old error", idle, {}, {}, {}},
      {"crash loop without an error", crash, {"dl-engine:crashloop"}, {"critical"}, {true}},
      {"port", failed("dl-port", "", "nginx"), {"dl-engine:port"}, {"critical"}, {true}},
      {"unbundled", failed("dl-unbundled"), {"dl-engine:unbundled"}, {"info"}, {false}},
      {"incompatible", failed("dl-incompatible"), {"dl-engine:incompatible"}, {"critical"}, {false}},
      {"timeout", failed("dl-timeout"), {"dl-engine:timeout"}, {"warn"}, {true}},
      {"unknown kind", failed("dl-weird"), {"dl-engine:weird"}, {"critical"}, {true}},
      {"kind without prefix", failed("odd"), {"dl-engine:odd"}, {"critical"}, {true}},
      {"no kind", noKind, {"dl-engine:failed"}, {"critical"}, {true}},
      {"locked", failed("dl-locked"), {}, {}, {}},
      {"busy", failed("dl-busy"), {}, {}, {}},
      {"running well", running, {}, {}, {}},
      {"degraded, restarted twice", degraded, {"dl-engine:degraded", "dl-engine:restarted"}, {"warn", "info"}, {true, false}},
      {"daemon offline, restarted three times", offline, {"dl-engine:daemon-offline", "dl-engine:restarted"},
       {"warn", "warn"}, {true, false}},
  };
  for (const auto& r : rows) {
    auto got = dlStatusFindings(r.st);
    std::vector<std::string> ids, sev;
    std::vector<bool> fix;
    for (const auto& f : got) {
      ids.push_back(f.ID);
      sev.push_back(f.Severity);
      fix.push_back(f.FixID == "dl-engine-restart");
      EXPECT_EQ(f.Domain, "download");
      EXPECT_FALSE(f.Reversible);
    }
    EXPECT_EQ(ids, r.ids) << r.name;
    EXPECT_EQ(sev, r.severities) << r.name;
    EXPECT_EQ(fix, r.fixable) << r.name;
  }
  auto port = dlStatusFindings(failed("dl-port", "", "  nginx  "));
  EXPECT_TRUE(HasSuffix(port[0].Detail, "（占用端口的程序：nginx）"));
  EXPECT_EQ(port[0].Title, "下载引擎需要的端口被别的程序占着");
  EXPECT_EQ(dlStatusFindings(crash)[0].Detail,
            dlKinds().at("dl-crashloop").why + " 下一步：" + dlKinds().at("dl-crashloop").next);
  EXPECT_EQ(dlStatusFindings(degraded)[1].Title, "下载引擎自动重启过 2 次");
}

TEST_F(DlCheckTest, EngineMessagesAreMaskedAndCut) {
  const std::string long300(300, 'x');
  auto f = dlBuild("id", DlErrorInfo{"dl-x", "  " + long300 + "  ", std::string(100, 'p')}, "warn", "t", "why", "next", false);
  EXPECT_EQ(f.Detail, "why 下一步：next（引擎回报：" + std::string(200, 'x') + "…）（占用端口的程序：" + std::string(80, 'p') + "…）");
  EXPECT_TRUE(f.FixID.empty());
  // Characters, not bytes.
  std::string han;
  for (int i = 0; i < 201; ++i) han += "错";
  EXPECT_EQ(clipRunes(han, 200), han.substr(0, 600) + "…");
  EXPECT_EQ(clipRunes("短", 200), "短");

  const std::vector<std::pair<std::string, std::string>> masks = {
      {"fetch https://alice:s3cret@example.com/f failed", "fetch https://***@example.com/f failed"},
      {"task magnet:?xt=urn:btih:abcdef&dn=x stalled", "task magnet:*** stalled"},
      {"header Authorization: Bearer abc.def.ghi", "header Authorization: Bearer ***"},
      {"url?token=abc123&x=1", "url?token=***&x=1"},
      {"open /home/alice/.config/x", "open /home/***/.config/x"},
      {"plain message", "plain message"},
  };
  for (const auto& [in, want] : masks) EXPECT_EQ(redactEngineText(in), want) << in;
  ops().redactLogLine = [](std::string_view s) { return "<" + std::string(s) + ">"; };
  auto g = dlBuild("id", DlErrorInfo{"k", "msg", ""}, "warn", "t", "w", "n", true);
  EXPECT_EQ(g.Detail, "w 下一步：n（引擎回报：<msg>）");
  EXPECT_EQ(g.FixID, "dl-engine-restart");
  EXPECT_EQ(g.FixLabel, "重启下载引擎");
}

class DlFilesTest : public DlCheckTest {
 protected:
  DlPaths paths;
  std::string version = "1.2.3";
  void SetUp() override {
    paths = {JoinPath(dir.path(), "data"), JoinPath(dir.path(), "data/state.json"), JoinPath(dir.path(), "bin")};
    ASSERT_TRUE(MkdirAll(JoinPath(paths.BinRoot, version), 0755));
    ASSERT_TRUE(MkdirAll(paths.DataDir, 0755));
    ops().dlExpectedFiles = [this] { return DlExpected{version, {{"deck-dl-agent", 10}, {"deck-dl-daemon", 20}}}; };
    state(version);
    file("deck-dl-agent", 10);
    file("deck-dl-daemon", 20);
  }
  void state(const std::string& v) { ASSERT_TRUE(put(paths.StateFile, "{\"engineVersion\": \" " + v + " \"}")); }
  void file(const std::string& name, int size) {
    ASSERT_TRUE(put(JoinPath(JoinPath(paths.BinRoot, version), name), std::string(static_cast<std::size_t>(size), 'b')));
  }
  std::string detail() {
    auto f = dlFilesFinding(std::nullopt, paths);
    return f.empty() ? std::string() : f[0].Detail;
  }
};

TEST_F(DlFilesTest, DamagedProgramFiles) {
  EXPECT_EQ(detail(), "");
  file("deck-dl-daemon", 19);
  auto f = dlFilesFinding(std::nullopt, paths);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].ID, "dl-engine:files-damaged");
  EXPECT_EQ(f[0].FixID, "dl-engine-restart");
  EXPECT_EQ(f[0].FixLabel, "重新准备并重启下载引擎");
  EXPECT_TRUE(HasPrefix(f[0].Detail, "以下文件有问题：deck-dl-daemon（文件不完整）。常见原因是安全软件")) << f[0].Detail;
  ::unlink(JoinPath(JoinPath(paths.BinRoot, version), "deck-dl-agent").c_str());
  EXPECT_TRUE(HasPrefix(detail(), "以下文件有问题：deck-dl-agent（找不到了）、deck-dl-daemon（文件不完整）。"));
  ops().statPath = [](const std::string&) -> Result<FileInfo> { return std::unexpected(ErrnoError("stat", EACCES)); };
  EXPECT_TRUE(HasPrefix(detail(), "以下文件有问题：deck-dl-agent（读取失败）、deck-dl-daemon（读取失败）。"));
  ops().statPath = saved.statPath;

  // An older version set up: the new one is not unpacked yet, nothing to judge.
  state("1.2.2");
  EXPECT_EQ(detail(), "");
  ::unlink(paths.StateFile.c_str());
  EXPECT_EQ(detail(), "");
  state(version);
  DlStatus busy;
  busy.State = "extracting";
  EXPECT_TRUE(dlFilesFinding(busy, paths).empty());
  ops().dlExpectedFiles = [] { return DlExpected{}; };
  EXPECT_EQ(detail(), "");
}

TEST_F(DlFilesTest, ReadOnlyDataFolder) {
  EXPECT_TRUE(dlDataDirFinding(paths).empty());
  ops().writableProbe = [](const std::string&) -> Result<void> { return std::unexpected(Error(std::string(250, 'e'))); };
  auto f = dlDataDirFinding(paths);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].ID, "dl-engine:data-readonly");
  EXPECT_EQ(f[0].Severity, "critical");
  EXPECT_EQ(f[0].Detail, "引擎要在 " + paths.DataDir + " 里保存任务列表和设置，现在写入失败：" + std::string(200, 'e') +
                             "…。下一步：检查这个文件夹有没有被设为只读、所在磁盘是否已满，或被安全软件锁住；处理后再运行一次体检。");
  EXPECT_TRUE(dlDataDirFinding(DlPaths{JoinPath(dir.path(), "nowhere"), "", ""}).empty());
}

TEST_F(DlCheckTest, SaveFolderDisk) {
  ops().platform = [] { return std::string("windows"); };
  std::map<std::string, std::string> volumes = {{"D:\\Downloads", "D:"}, {"C:\\data", "C:"}};
  ops().volumeOf = [&](const std::string& p) { return volumes.count(p) ? volumes[p] : std::string(); };
  ops().listDiskRoots = [] { return std::vector<std::string>{"C:\\data"}; };
  ops().dlSaveDir = [] { return std::string("D:\\Downloads"); };
  bool exists = true;
  std::string measured;
  ops().dirExists = [&](const std::string&) { return exists; };
  uint64_t free = 1ull << 30;
  ops().diskFree = [&](const std::string& p) -> Result<DiskFree> {
    measured = p;
    return DiskFree{free, 100ull << 30};
  };
  auto f = dlSaveDirFinding();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].ID, "dl-engine:save-disk-low:d:");
  EXPECT_EQ(f[0].Title, "下载文件夹所在的 D: 盘空间偏紧（剩 1.0 GB）");
  EXPECT_EQ(measured, "D:\\Downloads");
  free = 500ull << 20;
  f = dlSaveDirFinding();
  EXPECT_EQ(f[0].ID, "dl-engine:save-disk-low:d:");  // 500 MiB is not below 500 MiB
  free = (500ull << 20) - 1;
  EXPECT_EQ(dlSaveDirFinding()[0].ID, "dl-engine:save-disk-critical:d:");
  exists = false;  // not made yet: its drive's root is measured
  dlSaveDirFinding();
  EXPECT_EQ(measured, "D:\\");
  free = 3ull << 30;
  EXPECT_TRUE(dlSaveDirFinding().empty());
  free = 1ull << 30;
  // The same drive as a measured folder: the disk-space check speaks for it.
  volumes["D:\\Downloads"] = "c:";
  EXPECT_TRUE(dlSaveDirFinding().empty());
  ops().dlSaveDir = [] { return std::string(); };
  EXPECT_TRUE(dlSaveDirFinding().empty());
}

TEST_F(DlCheckTest, EndUserModeAndTheRestartFix) {
  ops().dlAvailable = [] { return false; };
  ops().dlStatus = [] { return std::optional<DlStatus>(failed("dl-port")); };
  EXPECT_TRUE(checkDownloadEngine(Context())->empty());
  std::vector<std::string> stages;
  const Context ctx = withStageReporter(Context(), [&](const std::string& s) { stages.push_back(s); });
  auto r = ApplyFix(ctx, "dl-engine-restart");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Success);
  EXPECT_EQ(r->Message, "当前模式下下载中心不可用，无需处理。");
  EXPECT_TRUE(stages.empty());

  ops().dlAvailable = [] { return true; };
  Result<DlStatus> outcome = DlStatus{"running", 0, true, false, std::nullopt};
  ops().dlRestart = [&](const Context&) { return outcome; };
  r = ApplyFix(ctx, "dl-engine-restart");
  EXPECT_TRUE(r->Success);
  EXPECT_EQ(r->Message, "下载引擎已重新启动，下载会自动续传。");
  EXPECT_TRUE(r->RollbackID.empty());
  EXPECT_EQ(stages, std::vector<std::string>{"prepare"});

  const std::vector<std::pair<Result<DlStatus>, std::string>> cases = {
      {DlStatus{"failed", 0, false, false, std::nullopt}, "引擎没有恢复运行，请再运行一次体检，看新的提示怎么说。"},
      {std::unexpected(ErrContextCanceled()), "已取消，下载引擎保持原样。"},
      {std::unexpected(dlengine::MakeError("dl-spawn", "无法启动")),
       "下载引擎启动不了。到安全软件的拦截记录里把引擎程序放行（或把 Deck 数据文件夹加入信任名单），再点下面的按钮重试。"},
      {std::unexpected(Error("dl-timeout: 引擎没有及时就绪")),
       "下载引擎启动太慢。等一会儿再点下面的按钮重试；反复出现的话，到「下载中心 → 设置 → 诊断」导出日志发给我们。"},
      {std::unexpected(Error("socket https://bob:pw@h/x closed")), "重启没有成功：socket https://***@h/x closed"},
  };
  for (const auto& [res, msg] : cases) {
    outcome = res;
    EXPECT_EQ(ApplyFix(ctx, "dl-engine-restart")->Message, msg);
  }
  auto p = PreviewFix(Context(), "dl-engine-restart");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Title, "重启下载引擎");
  EXPECT_TRUE(p->Changes.empty());
  EXPECT_EQ(p->Warning, "正在进行的下载会暂停几秒，引擎恢复后自动续传。");
  EXPECT_EQ(ApplyDLFix(Context(), "dl-other").error().message(), "doctor: unknown fix id \"dl-other\"");
}

TEST_F(DlCheckTest, TheCheckGathersStatusFilesDataAndDisk) {
  ops().dlAvailable = [] { return true; };
  ops().dlStatus = [] { return std::optional<DlStatus>(failed("dl-spawn")); };
  ops().dlPaths = []() -> Result<DlPaths> { return std::unexpected(Error("no home")); };
  ops().dlSaveDir = [] { return std::string(); };
  auto got = checkDownloadEngine(Context());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].ID, "dl-engine:spawn");
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(checkDownloadEngine(Context(stop.get_token())));
}

}  // namespace
}  // namespace deck::doctor
