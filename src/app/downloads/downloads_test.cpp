#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/downloads/app_audit_dl.h"
#include "app/downloads/blobs.h"
#include "app/downloads/register.h"
#include "appconfig/settings.h"
#include "base/testutil.h"
#include "dlengine/embed/embedded.h"
#include "dlengine/errors.h"

namespace deck::app {
namespace {

namespace fs = std::filesystem;

// The carried engine's manager over this test's private folders; never started.
dlengine::Manager* testManager() {
  static dlengine::Manager* m = [] {
    auto paths = dlengine::DefaultPaths();
    EXPECT_TRUE(paths.has_value());
    return dlengine::Manager::NewManager(dlengine::embeddedBundle(), dlengine::defaultAllowedOrigins(), *paths)
        .release();
  }();
  return m;
}

class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    dlManagerSource() = [] { return testManager(); };
    writeSettings("");
  }
  void TearDown() override { writeSettings(""); }
  void writeSettings(const std::string& mode) {
    auto path = appconfig::SettingsPath();
    ASSERT_TRUE(path.has_value());
    fs::create_directories(fs::path(*path).parent_path());
    std::ofstream(*path) << (mode.empty() ? std::string("{}") : "{\"appMode\":\"" + mode + "\"}");
  }
};

TEST_F(Downloads, EndUserModeLocksAllButStatusAndPrefs) {
  writeSettings("enduser");
  EXPECT_TRUE(dlLocked());
  auto st = DlEngineStatus();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->state, "locked");
  EXPECT_EQ(st->ToJSON().dump(), dlengine::Status{"locked"}.ToJSON().dump());
  EXPECT_TRUE(DlGetPrefs().has_value());
  std::vector<Error> refusals;
  refusals.push_back(DlEnsureEngine().error());
  refusals.push_back(DlRestartEngine().error());
  refusals.push_back(DlStopEngine().error());
  refusals.push_back(DlConnectInfo().error());
  refusals.push_back(DlSavePrefs({}).error());
  refusals.push_back(DlPickDirectory("/tmp").error());
  refusals.push_back(DlOpenEngineFolder("data").error());
  for (const auto& e : refusals) EXPECT_EQ(e.message(), "dl-locked: 下载中心在该模式下不可用");
}

TEST_F(Downloads, UnreadableSettingsNeverLock) {
  auto path = appconfig::SettingsPath();
  fs::remove(*path);
  fs::create_directories(*path);  // a folder where the file should be cannot be read
  EXPECT_FALSE(dlLocked());
  fs::remove(*path);
}

TEST_F(Downloads, IdleEngineAnswersAndRefusesConnectInfo) {
  auto st = DlEngineStatus();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->state, "idle");
  auto ci = DlConnectInfo();
  ASSERT_FALSE(ci.has_value());
  EXPECT_EQ(dlengine::ErrorKind(ci.error()), "dl-busy");
}

TEST_F(Downloads, SavePrefsStoresAnUnknownStartModeAsLazy) {
  dlengine::Prefs p;
  p.StartMode = "sometimes";
  p.NotifyDone = false;
  ASSERT_TRUE(DlSavePrefs(p).has_value());
  auto got = DlGetPrefs();
  EXPECT_EQ(got->StartMode, "lazy");
  EXPECT_FALSE(got->NotifyDone);
  p.StartMode = "always";
  ASSERT_TRUE(DlSavePrefs(p).has_value());
  EXPECT_EQ(DlGetPrefs()->StartMode, "always");
}

TEST_F(Downloads, PrefsDecodeKeepsDefaultsForMissingKeys) {
  dlengine::Prefs p;
  from_json(nlohmann::ordered_json{{"startMode", "always"}, {"clipboardWatch", true}, {"notifyDone", "yes"}}, p);
  EXPECT_EQ(p.StartMode, "always");
  EXPECT_TRUE(p.ClipboardWatch);
  EXPECT_TRUE(p.NotifyDone);
  nlohmann::ordered_json j = p;
  EXPECT_EQ(j.dump(),
            R"({"startMode":"always","followDeckProxy":true,"notifyDone":true,"notifyFailed":true,)"
            R"("notifyApproval":true,"clipboardWatch":true,"mcpAllowRss":false,"mcpAllowDeleteFiles":false})");
}

TEST_F(Downloads, OpenEngineFolderRefusesAnUnknownKind) {
  auto r = DlOpenEngineFolder("secrets");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "dl-engine-config: 未知的目录分类: secrets");
}

TEST_F(Downloads, NoticeLanguage) {
  struct Case {
    std::string lang, want;
  } cases[] = {{"zh", "zh"}, {"zh-CN", "zh"}, {" ZH_tw", "zh"}, {"en", "en"}, {"fr", "en"}};
  for (const auto& c : cases) {
    auto path = appconfig::SettingsPath();
    std::ofstream(*path) << "{\"language\":\"" + c.lang + "\"}";
    EXPECT_EQ(dlLang(), c.want) << c.lang;
  }
}

TEST_F(Downloads, FileAndLogMethodsAreLockedButTheSummaryIsZero) {
  writeSettings("enduser");
  auto sum = DlSummary();
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(*sum, dlengine::Summary{});
  std::vector<Error> refusals;
  refusals.push_back(DlEngineLogTail(10).error());
  refusals.push_back(DlExportLogs().error());
  refusals.push_back(DlPickTorrentFiles().error());
  refusals.push_back(DlUploadBlob("torrents", "/tmp/a.torrent").error());
  refusals.push_back(DlRotateAccessKey().error());
  refusals.push_back(DlPickPluginFile().error());
  refusals.push_back(DlCopyAccessKey().error());
  for (const auto& e : refusals) EXPECT_EQ(e.message(), "dl-locked: 下载中心在该模式下不可用");
}

TEST_F(Downloads, LogViewAndExportWithoutAWindow) {
  auto logs = testManager()->GetPaths().LogsDir;
  fs::create_directories(logs);
  std::ofstream(logs + "/agent.log") << "one\nGET https://h/x?token=1\n";
  auto tail = DlEngineLogTail(1);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(*tail, std::vector<std::string>{"GET https://h/x?\xE2\x80\xA6"});
  auto exported = DlExportLogs();
  ASSERT_FALSE(exported.has_value());
  EXPECT_EQ(dlengine::ErrorKind(exported.error()), "dl-dialog");
  EXPECT_NE(exported.error().message().find("无法打开保存窗口"), std::string::npos);
  fs::remove(logs + "/agent.log");
}

TEST_F(Downloads, NoEngineInThisBuildIsSaidPlainly) {
  dlManagerSource() = [] { return static_cast<dlengine::Manager*>(nullptr); };
  EXPECT_EQ(dlengine::ErrorKind(DlEnsureEngine().error()), "dl-engine-config");
  EXPECT_EQ(DlGetPrefs()->StartMode, "lazy");
}

}  // namespace
}  // namespace deck::app

namespace deck::app {
namespace {

TEST(DlAudit, CloneDetailTable) {
  using J = nlohmann::ordered_json;
  struct Case {
    std::string name;
    J in, want;
  } cases[] = {
      {"secret keys in any case", J{{"Token", "t"}, {"sessionCOOKIE", "c"}, {"apiKey", "k"}, {"authHeader", "a"}, {"path", "/x"}},
       J{{"path", "/x"}}},
      {"a link with a query is left out, without stays",
       J{{"src", "https://h/a?sig=1"}, {"frag", "https://h/a#x"}, {"plain", "https://h/a"}}, J{{"plain", "https://h/a"}}},
      {"maps of texts", J{{"m", {{"password", "p"}, {"u", "http://h/?q"}, {"ok", "v"}}}}, J{{"m", {{"ok", "v"}}}}},
      {"lists", J{{"l", {"a", "http://h/?q", 3, J{{"secret", 1}}}}}, J{{"l", {"a", 3, J::object()}}}},
      {"numbers, booleans and nulls pass", J{{"n", 2}, {"b", false}, {"z", nullptr}}, J{{"n", 2}, {"b", false}, {"z", nullptr}}},
  };
  for (const auto& c : cases) EXPECT_EQ(cloneDetail(c.in).dump(), c.want.dump()) << c.name;
}

TEST(DlAudit, EndpointAndOutcomeTexts) {
  EXPECT_EQ(sanitizeDlEndpoint(" http://u:p@127.0.0.1:9/mcp?token=x#f "), "http://127.0.0.1:9/mcp");
  EXPECT_EQ(sanitizeDlEndpoint("127.0.0.1:9/mcp"), "");
  EXPECT_EQ(sanitizeDlEndpoint("not a url"), "");
  EXPECT_FALSE(dlOutcomeError(true, "", std::nullopt).has_value());
  EXPECT_EQ(dlOutcomeError(false, "  ", std::nullopt)->message(), "操作没有成功 / operation did not succeed");
  EXPECT_EQ(dlOutcomeError(false, " no ", std::nullopt)->message(), "no");
  configapply::ApplyResult r;
  EXPECT_EQ(applyResultError(r)->message(), "写入没有成功 / apply did not succeed");
  r.RawError = " raw ";
  EXPECT_EQ(applyResultError(r)->message(), "raw");
  r.WhatHappened = "what";
  EXPECT_EQ(applyResultError(r)->message(), "what");
}

TEST(DlAudit, NotesKeepTheNewest64) {
  for (int i = 0; i < 65; ++i) noteDlMcpPlan("p" + std::to_string(i), "claude", false, "");
  EXPECT_FALSE(takeDlMcpNote("p0").second);
  auto [n, found] = takeDlMcpNote("p1");
  EXPECT_TRUE(found);
  EXPECT_EQ(n.Tool, "claude");
  EXPECT_FALSE(takeDlMcpNote("p1").second);
  noteDlMcpPlan("", "x", true, "");
  EXPECT_FALSE(takeDlMcpNote("").second);
}

}  // namespace
}  // namespace deck::app

#include "app/services.h"

namespace deck::app {
namespace {

// A journal of the test's own, with the download undo handlers registered;
// records are made for a stand-in application object (a key only).
class DlAuditJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCore(&services_);
    auto j = audit::NewJournal(data_.path());
    ASSERT_TRUE(j) << j.error().message();
    services_.auditJournal = std::move(*j);
    registerDlAuditUndo(services_.auditJournal.get());
  }
  void TearDown() override {
    setDlAuditHooks(nullptr, {});
    SetCore(nullptr);
  }
  std::vector<audit::Entry> entries(const std::string& op) {
    audit::Filter f;
    f.operation = op;
    return services_.auditJournal->List(0, f);
  }
  App* app() { return reinterpret_cast<App*>(&key_); }
  // Undo handlers act for the active application, none in tests.
  void useHooks(dlAuditHooks h) { setDlAuditHooks(nullptr, std::move(h)); }

  testutil::TempDir data_{"dl-audit"};
  Services services_;
  int key_ = 0;
};

TEST_F(DlAuditJournal, BrowserHostWithNothingChangedIsNotRecordedUnlessItFailed) {
  recordDlNmhApply(app(), "p1", {{"changed", false}, {"manifest", "/m.json"}}, true, "", std::nullopt);
  EXPECT_TRUE(entries("dl.nmh.apply").empty());
  recordDlNmhApply(app(), "p2", {{"changed", false}, {"token", "t"}}, false, "", std::nullopt);
  auto es = entries("dl.nmh.apply");
  ASSERT_EQ(es.size(), 1u);
  EXPECT_EQ(es[0].outcome, "error");
  EXPECT_EQ(es[0].error, "操作没有成功 / operation did not succeed");
  EXPECT_EQ(es[0].after->dump(), R"({"changed":false,"planId":"p2"})");
  recordDlNmhApply(nullptr, "p3", {{"changed", true}}, true, "", std::nullopt);
  EXPECT_EQ(entries("dl.nmh.apply").size(), 1u);
}

TEST_F(DlAuditJournal, ClipboardUndoOnlyTheNewestAndWithoutAnEntryOfItsOwn) {
  std::vector<bool> set;
  useHooks({.SetClipboardWatch = [&](bool v) -> Result<void> {
    set.push_back(v);
    // What the switch itself would record is suppressed during the undo.
    recordDlClipboardWatch(nullptr, !v, v, std::nullopt);
    return {};
  }});
  recordDlClipboardWatch(app(), false, true, std::nullopt);
  recordDlClipboardWatch(app(), true, false, std::nullopt);
  auto es = entries("dl.clipboard.watch");
  ASSERT_EQ(es.size(), 2u);
  auto older = services_.auditJournal->Undo(es[1].id);
  ASSERT_FALSE(older.has_value());
  EXPECT_EQ(older.error().message(), "undo handler failed: 先撤销更新的那条剪贴板开关记录 / undo the newer clipboard change first");
  ASSERT_TRUE(services_.auditJournal->Undo(es[0].id).has_value());
  EXPECT_EQ(set, std::vector<bool>{true});
  EXPECT_EQ(entries("dl.clipboard.watch").size(), 2u);
}

TEST_F(DlAuditJournal, McpPlanWithoutNoteIsUnattributedAndItsUndoNeedsATool) {
  configapply::ChangePlan other{.ID = "x", .Intent = "tool-connect"};
  EXPECT_FALSE(recordDlMcpApplied(app(), other, {}));
  noteDlMcpPlan("noted", "gemini", true, "http://u:p@127.0.0.1:7/mcp?k=1");
  configapply::ApplyResult ok{.TxID = "tx1", .Success = true, .FilesWritten = {"/a"}};
  EXPECT_TRUE(recordDlMcpApplied(app(), {.ID = "noted", .Intent = "dl-mcp-connect"}, ok));
  EXPECT_TRUE(recordDlMcpApplied(app(), {.ID = "lost", .Intent = "dl-mcp-connect"}, ok));
  auto dis = entries("dl.mcp.disconnect");
  ASSERT_EQ(dis.size(), 1u);
  EXPECT_EQ(dis[0].target, "gemini");
  EXPECT_EQ(dis[0].after->dump(),
            R"({"planId":"noted","remove":true,"filesWritten":["/a"],"endpoint":"http://127.0.0.1:7/mcp","txId":"tx1"})");
  auto con = entries("dl.mcp.connect");
  ASSERT_EQ(con.size(), 1u);
  EXPECT_EQ(con[0].target, "");
  EXPECT_EQ((*con[0].after)["unattributed"], true);
  auto r = services_.auditJournal->Undo(con[0].id);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "undo handler failed: undo dl.mcp.connect: 记录里没有工具标识,无法撤销 / entry has no tool id");

  // A rebuilt plan that changes nothing is not applied.
  bool applied = false;
  useHooks({.BuildPlan = [](const std::string&, const configapply::Params& p) -> Result<configapply::ChangePlan> {
              EXPECT_EQ(p.value("tool", ""), "gemini");
              EXPECT_EQ(p.value("remove", true), false);
              return configapply::ChangePlan{.Changes = {{.Path = "/a", .Kind = "update", .Before = "x", .After = "x"}}};
            },
            .ApplyPlan = [&](const configapply::ChangePlan&) {
              applied = true;
              return configapply::ApplyResult{.Success = true};
            }});
  EXPECT_TRUE(services_.auditJournal->Undo(dis[0].id).has_value());
  EXPECT_FALSE(applied);
}

TEST_F(DlAuditJournal, UnwiredHooksSayWhatIsMissing) {
  recordDlNmhApply(app(), "p", {{"changed", true}}, true, "", std::nullopt);
  auto r = services_.auditJournal->Undo(entries("dl.nmh.apply")[0].id);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "undo handler failed: undo dl.nmh.apply: 浏览器扩展还原功能尚未接入 / restore not wired");
  // After a newer restore there is nothing left to do.
  recordDlNmhRestore(app(), "user", {}, true, "", std::nullopt);
  EXPECT_TRUE(services_.auditJournal->Undo(entries("dl.nmh.apply")[0].id).has_value());
}

}  // namespace
}  // namespace deck::app

namespace deck::app {
namespace {

TEST(DlColdStart, ANewerLinkReplacesTheOlderAndIsTakenOnce) {
  deeplink::Payload open{.Type = "open"};
  stashPendingDownloadValid(open);
  EXPECT_FALSE(takePendingDownloadValid().has_value());
  stashPendingDownloadValid({.Type = "download", .Raw = "deck://download?a"});
  stashPendingDownloadValid({.Type = "download", .Raw = "deck://download?b"});
  auto got = takePendingDownloadValid();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Raw, "deck://download?b");
  EXPECT_FALSE(takePendingDownloadValid().has_value());
}

}  // namespace
}  // namespace deck::app
