#include "app/app.h"
#include "toolconfig/toolconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/balance/balance.h"
#include "app/system/selftest.h"
#include "app/tools/tool_files.h"
#include "appfiles/appfiles.h"
#include "applog/applog.h"
#include "configapply/applier.h"
#include "configwatch/configwatch.h"
#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "netproxy/netproxy.h"
#include "platform/http/client.h"
#include "platform/shell/web_shell.h"
#include "startuptrace/startuptrace.h"
#include "uiruntime/uiruntime.h"

namespace deck::app {
namespace {

using namespace std::chrono_literals;
using platform::shell::Json;
using platform::shell::WindowContext;
using testutil::TempDir;

// Polls `done` for up to ten seconds.
template <class F>
bool Eventually(F done) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Records what is emitted and lets the test play the page's events.
class FakeEvents final : public platform::shell::EventBus {
 public:
  void Emit(const std::string& name, const Json& data) override {
    std::lock_guard lock(mu);
    emitted.push_back(name + " " + data.dump());
  }
  std::function<void()> On(const std::string& name, platform::shell::EventCallback cb) override {
    std::lock_guard lock(mu);
    listeners.emplace_back(name, std::move(cb));
    size_t index = listeners.size() - 1;
    return [this, index] {
      std::lock_guard lock(mu);
      listeners[index].second = nullptr;
    };
  }
  void PageEmits(const std::string& name) {
    std::vector<platform::shell::EventCallback> hit;
    {
      std::lock_guard lock(mu);
      for (auto& [n, cb] : listeners) {
        if (n == name && cb) hit.push_back(cb);
      }
    }
    for (auto& cb : hit) cb(Json());
  }
  // Every event but the memory server's status, which each ready repeats
  // (the memory service's own tests follow it).
  std::vector<std::string> Emitted() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : emitted) {
      if (!e.starts_with("memory:status ")) out.push_back(e);
    }
    return out;
  }

  std::mutex mu;
  std::vector<std::string> emitted;
  std::vector<std::pair<std::string, platform::shell::EventCallback>> listeners;
};

class FakeFrontend final : public platform::shell::Frontend {
 public:
  void WindowShow() override { ++shown; }
  void WindowHide() override {}
  void WindowSetTitle(const std::string&) override {}
  void Quit() override {}
  void BrowserOpenURL(const std::string&) override {}
  Result<std::string> OpenFileDialog(const platform::shell::OpenDialogOptions&) override { return ""; }
  Result<std::vector<std::string>> OpenMultipleFilesDialog(const platform::shell::OpenDialogOptions&) override {
    return std::vector<std::string>{};
  }
  Result<std::string> OpenDirectoryDialog(const platform::shell::OpenDialogOptions&) override { return ""; }
  Result<std::string> SaveFileDialog(const platform::shell::SaveDialogOptions&) override { return ""; }
  Result<void> ClipboardSetText(const std::string&) override { return {}; }
  Result<std::string> ClipboardGetText() override { return ""; }
  Result<void> InitializeNotifications() override { return {}; }
  bool IsNotificationAvailable() override { return false; }
  Result<void> SendNotificationWithActions(const platform::shell::NotificationOptions&) override { return {}; }
  Result<void> RegisterNotificationCategory(const platform::shell::NotificationCategory&) override { return {}; }
  bool OnNotificationResponse(std::function<void(const platform::shell::NotificationResult&)>) override {
    return false;
  }

  std::atomic<int> shown{0};
};

struct Window {
  std::shared_ptr<FakeFrontend> frontend = std::make_shared<FakeFrontend>();
  std::shared_ptr<FakeEvents> events = std::make_shared<FakeEvents>();
  WindowContext ctx{frontend, events, nullptr};
};

std::unique_ptr<App> QuietApp(const std::string& dir) {
  std::FILE* sink = std::fopen("/dev/null", "w");
  auto app = App::NewAppIn(dir, "1.2.3", sink);
  std::fclose(sink);
  return app;
}

TEST(NewServices, BuildsEveryServiceOfThisBuildInAFreshFolder) {
  TempDir dir;
  BuiltServices built = NewServices(dir.path(), "1.2.3");
  ASSERT_NE(built.services, nullptr);
  EXPECT_TRUE(built.warnings.empty()) << Join(built.warnings, "\n");
  Services& s = *built.services;
  ASSERT_NE(s.database, nullptr);
  EXPECT_NE(s.auditJournal, nullptr);
  EXPECT_NE(s.tracker, nullptr);
  EXPECT_TRUE(s.runtimeLogOpen);
  EXPECT_NE(s.meterStore, nullptr);
  EXPECT_NE(s.catalogMgr, nullptr);
  ASSERT_NE(s.appRegistry, nullptr);
  EXPECT_EQ(s.appRegistry->List().size(), 15u);
  EXPECT_TRUE(Exists(dir.path() + "/app-registry.json"));
  ASSERT_NE(s.proxyMgr, nullptr);
  EXPECT_EQ(s.proxyMgr->configPath(), dir.path() + "/configs/proxy.json");
  ASSERT_NE(s.relayStore, nullptr);
  EXPECT_EQ(s.relayStore->ListEndpoints()->size(), 1u);
  ASSERT_NE(s.relayRouter, nullptr);
  EXPECT_NE(s.relayRouter->Breaker(), nullptr);

  ASSERT_NE(s.budgetGuard, nullptr);
  EXPECT_TRUE(s.budgetGuard->HasSpendSource());
  ASSERT_TRUE(s.budgetGuard->SetConfig(budget::Config{.Enabled = true, .DailyTokens = 10}));
  EXPECT_TRUE(Exists(dir.path() + "/budget.json"));

  EXPECT_EQ(s.database->SchemaVersion().value_or(-1), 17);
  ASSERT_TRUE(s.database->Close());
}

TEST(NewServices, ADamagedBudgetFileKeepsItsLastGoodSettingsAndWarns) {
  TempDir dir;
  {
    BuiltServices first = NewServices(dir.path(), "1.2.3");
    auto& g = *first.services->budgetGuard;
    ASSERT_TRUE(g.SetConfig(budget::Config{.Enabled = true, .DailyTokens = 10, .SoftWarnPct = 80}));
    ASSERT_TRUE(g.SetConfig(budget::Config{.Enabled = true, .DailyTokens = 20, .SoftWarnPct = 80}));
    ASSERT_TRUE(first.services->database->Close());
  }
  ASSERT_TRUE(atomicfile::WriteFile(dir.path() + "/budget.json", "{\"enabled\": tr", 0644));
  BuiltServices built = NewServices(dir.path(), "1.2.3");
  ASSERT_EQ(built.warnings.size(), 1u) << Join(built.warnings, "\n");
  EXPECT_TRUE(HasPrefix(built.warnings[0], "budget: ")) << built.warnings[0];
  EXPECT_TRUE(built.services->budgetGuard->GetConfig().Enabled);
  EXPECT_EQ(built.services->budgetGuard->GetConfig().DailyTokens, 10);
  ASSERT_TRUE(built.services->database->Close());
}

TEST(NewServices, EachFailureIsOneWarningAndTheRestIsStillBuilt) {
  TempDir dir;
  // deck.db taken by a folder: only the database fails.
  ASSERT_TRUE(MkdirAll(dir.path() + "/deck.db", 0755));
  BuiltServices built = NewServices(dir.path(), "1.2.3");
  ASSERT_EQ(built.warnings.size(), 1u) << Join(built.warnings, "\n");
  EXPECT_TRUE(HasPrefix(built.warnings[0], "database: ")) << built.warnings[0];
  EXPECT_EQ(built.services->database, nullptr);
  // Agent profiles live in the database: no database, no profile store.
  EXPECT_EQ(built.services->agentStore, nullptr);
  EXPECT_NE(built.services->auditJournal, nullptr);
  EXPECT_NE(built.services->tracker, nullptr);
}

TEST(NewServices, AnUnusableDataFolderGivesWarningsInConstructionOrder) {
  TempDir dir;
  std::string file = dir.path() + "/not-a-folder";
  ASSERT_TRUE(atomicfile::WriteFile(file, "x", 0600));
  BuiltServices built = NewServices(file, "1.2.3");
  ASSERT_NE(built.services, nullptr);
  std::vector<std::string> prefixes;
  for (const auto& w : built.warnings) prefixes.push_back(w.substr(0, w.find(": ")));
  // A scanner without the policy file still guards requests.
  EXPECT_NE(built.services->dlpScanner, nullptr);
  EXPECT_EQ(prefixes, (std::vector<std::string>{"config store", "snapshot store", "prompt store", "mcp store", "analytics tracker", "pricing rules", "relay store", "app registry",
                                                "metering store", "database", "audit journal", "conversation index",
                                                "custom provider store", "dlp policy store", "config watch", "runtime log"}));
  EXPECT_EQ(built.services->store, nullptr);
  EXPECT_TRUE(HasPrefix(built.warnings[0], "config store: failed to create config directory: ")) << built.warnings[0];
  EXPECT_NE(built.services->appRegistry, nullptr);  // kept, with the built-ins in memory
  EXPECT_EQ(built.services->conversationIndex, nullptr);
  auto conv = std::find_if(built.warnings.begin(), built.warnings.end(),
                           [](const std::string& w) { return HasPrefix(w, "conversation index: "); });
  ASSERT_NE(conv, built.warnings.end());
  EXPECT_TRUE(HasPrefix(*conv, "conversation index: conversation index: mkdir: ")) << *conv;
}

TEST(NewServices, DamagedRulesFileKeepsTheRouterWithAWarning) {
  TempDir dir;
  ASSERT_TRUE(atomicfile::WriteFile(dir.path() + "/relay-rules.yaml", "rules: [ {name: x\n", 0600));
  BuiltServices built = NewServices(dir.path(), "1.2.3");
  ASSERT_EQ(built.warnings.size(), 1u) << Join(built.warnings, "\n");
  EXPECT_TRUE(HasPrefix(built.warnings[0], "relay router: relay router: load rules: ")) << built.warnings[0];
  ASSERT_NE(built.services->relayRouter, nullptr);
  EXPECT_TRUE(built.services->relayRouter->Rules().empty());
  ASSERT_TRUE(built.services->database->Close());
}

TEST(NewServices, AppliesTheStoredUpstreamProxyAndTellsWhatTheStoresFound) {
  TempDir dir;
  ASSERT_TRUE(atomicfile::WriteFile(dir.path() + "/configs/proxy.json",
                                    R"({"apiEndpoint":"","apiKey":"","upstreamProxy":{"enabled":true,"url":"http://127.0.0.1:7890"}})",
                                    0600));
  ASSERT_TRUE(atomicfile::WriteFile(dir.path() + "/relay-endpoints.json", "{\"not\": \"a list\"}", 0600));
  BuiltServices built = NewServices(dir.path(), "1.2.3");
  EXPECT_TRUE(netproxy::Current().enabled);
  EXPECT_EQ(netproxy::Current().url, "http://127.0.0.1:7890");
  ASSERT_EQ(built.warnings.size(), 1u) << Join(built.warnings, "\n");
  EXPECT_TRUE(HasPrefix(built.warnings[0], "渠道列表 relay-endpoints.json 无法读取")) << built.warnings[0];

  // An address the transport cannot use is one warning; the settings still load.
  ASSERT_TRUE(atomicfile::WriteFile(dir.path() + "/configs/proxy.json",
                                    R"({"apiEndpoint":"https://e","apiKey":"","upstreamProxy":{"enabled":true,"url":"http://"}})",
                                    0600));
  ASSERT_TRUE(atomicfile::WriteFile(dir.path() + "/relay-endpoints.json", "[]", 0600));
  BuiltServices again = NewServices(dir.path(), "1.2.3");
  ASSERT_EQ(again.warnings.size(), 1u) << Join(again.warnings, "\n");
  EXPECT_TRUE(HasPrefix(again.warnings[0], "upstream proxy: ")) << again.warnings[0];
  EXPECT_EQ(again.services->proxyMgr->GetSettings().APIEndpoint, "https://e");
  ASSERT_TRUE(netproxy::Apply(netproxy::Settings{}));
  for (auto* b : {&built, &again}) ASSERT_TRUE(b->services->database->Close());
}

TEST(NewApp, PrintsEachWarning) {
  TempDir dir;
  ASSERT_TRUE(MkdirAll(dir.path() + "/deck.db", 0755));
  std::string out_path = dir.path() + "/out.txt";
  std::FILE* out = std::fopen(out_path.c_str(), "w");
  auto app = App::NewAppIn(dir.path(), "1.2.3", out);
  std::fclose(out);
  auto text = ReadFile(out_path);
  ASSERT_TRUE(text);
  ASSERT_EQ(app->Warnings().size(), 1u);
  EXPECT_EQ(*text, "Warning: " + app->Warnings()[0] + "\n");
}

TEST(Startup, RecordsThePhasesInOrder) {
  TempDir dir;
  auto app = QuietApp(dir.path());
  startuptrace::Global().MarkStart();
  size_t before = startuptrace::Global().Snapshot().Phases.size();
  Window w;
  app->Startup(w.ctx);
  auto phases = startuptrace::Global().Snapshot().Phases;
  std::vector<std::string> names;
  for (size_t i = before; i < phases.size(); ++i) names.push_back(phases[i].Name);
  EXPECT_EQ(names, std::vector<std::string>(kStartupPhases.begin(), kStartupPhases.end()));
  EXPECT_EQ(ActiveApp(), app.get());
  app->Shutdown(w.ctx);
}

TEST(Startup, RunsTheBalanceWatcherUntilShutdown) {
  TempDir dir;
  auto app = QuietApp(dir.path());
  Window w;
  ASSERT_FALSE(balanceWatcherRunning());
  app->Startup(w.ctx);
  EXPECT_TRUE(balanceWatcherRunning());
  app->Shutdown(w.ctx);
  EXPECT_FALSE(balanceWatcherRunning());
}

TEST(Startup, TheAssistantManagerLivesBesideTheDatabaseUntilShutdown) {
  TempDir dir;
  auto app = QuietApp(dir.path());
  auto mgr = app->services().assistMgr;
  ASSERT_NE(mgr, nullptr);
  Window w;
  app->Startup(w.ctx);
  app->Shutdown(w.ctx);
  auto after = mgr->StartTask(assist::TaskRequest{.Prompt = "x", .Cwd = dir.path()}, std::nullopt);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message(), "assist: shutting down");

  TempDir broken;
  ASSERT_TRUE(MkdirAll(broken.path() + "/deck.db", 0755));
  EXPECT_EQ(QuietApp(broken.path())->services().assistMgr, nullptr);
}

TEST(Startup, HoldsEventsUntilThePageIsReady) {
  TempDir dir;
  auto app = QuietApp(dir.path());
  Window w;
  app->Startup(w.ctx);
  auto op = app->activityBus().Op("op-1", "安装", "Install");
  uiruntime::EventsEmit(app->Context(), "config:drift", Json{{"id", "d1"}});
  EXPECT_TRUE(w.events->Emitted().empty());

  w.events->PageEmits("frontend:ready");
  auto got = w.events->Emitted();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(HasPrefix(got[0], "activity:event ")) << got[0];
  EXPECT_EQ(got[1], R"(config:drift {"id":"d1"})");

  // Once the page listens, events go straight out; a reload's second ready
  // sends nothing twice.
  op.Done("完成", "done");
  EXPECT_EQ(w.events->Emitted().size(), 3u);
  w.events->PageEmits("frontend:ready");
  EXPECT_EQ(w.events->Emitted().size(), 3u);
  app->Shutdown(w.ctx);
}

TEST(Startup, AHeldQueueKeepsTheNewestEvents) {
  Window w;
  HeldEvents held(w.ctx);
  for (size_t i = 0; i < HeldEvents::kMaxHeld + 5; ++i) held.Emit("e", Json(i));
  EXPECT_EQ(held.HeldCount(), HeldEvents::kMaxHeld);
  EXPECT_EQ(held.DroppedCount(), 5u);
  held.Release();
  auto got = w.events->Emitted();
  ASSERT_EQ(got.size(), HeldEvents::kMaxHeld);
  EXPECT_EQ(got.front(), "e 5");
  EXPECT_EQ(got.back(), "e " + std::to_string(HeldEvents::kMaxHeld + 4));
}

TEST(GatewayAutostartFailure, IsDeliveredOnceAtTheNextReady) {
  TempDir dir;
  auto app = QuietApp(dir.path());
  // Before the window exists the message stays where it is.
  app->SetPendingGatewayAutostartErr("early");
  app->FlushPendingGatewayAutostartErr();
  Window w;
  app->Startup(w.ctx);
  w.events->PageEmits("frontend:ready");
  EXPECT_EQ(w.events->Emitted(), std::vector<std::string>{R"(gateway:autostart-failed {"message":"early"})"});
  w.events->PageEmits("frontend:ready");
  EXPECT_EQ(w.events->Emitted().size(), 1u);

  // A failure after the page was ready waits for its next announcement.
  app->SetPendingGatewayAutostartErr("listen tcp 127.0.0.1:19090: address already in use");
  EXPECT_EQ(w.events->Emitted().size(), 1u);
  w.events->PageEmits("frontend:ready");
  auto got = w.events->Emitted();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], R"(gateway:autostart-failed {"message":"listen tcp 127.0.0.1:19090: address already in use"})");
  app->Shutdown(w.ctx);
}

TEST(Events, HotkeyShowsTheWindowAndCrashCarriesAttempt) {
  TempDir dir;
  auto app = QuietApp(dir.path());
  Window w;
  app->Startup(w.ctx);
  w.events->PageEmits("frontend:ready");
  app->HandleHotkey("showWindow");
  app->EmitGatewayCrash(2, Error("accept: too many open files"));
  app->EmitGatewayCrash(3, std::nullopt);
  EXPECT_EQ(w.frontend->shown.load(), 1);
  EXPECT_EQ(w.events->Emitted(), (std::vector<std::string>{
                                     "hotkey:showWindow null",
                                     R"(gateway:crash {"attempt":2,"error":"accept: too many open files"})",
                                     R"(gateway:crash {"attempt":3,"error":""})",
                                 }));
  app->Shutdown(w.ctx);
}

TEST(SafeGo, APanicEndsOnlyItsTaskAndIsLogged) {
  TempDir dir;
  applog::Options opts;
  opts.stderr_sink = [](std::string_view) -> Result<void> { return {}; };
  auto closer = applog::Init(dir.path(), opts);
  ASSERT_TRUE(closer);
  auto app = QuietApp(dir.path());
  std::atomic<bool> other_done{false};
  app->Go("refresh-manifest", [](std::stop_token) { throw std::runtime_error("manifest: bad index"); });
  app->Go("sync-tool-status", [&](std::stop_token) { other_done = true; });
  EXPECT_TRUE(Eventually([&] { return other_done.load(); }));
  std::string log;
  EXPECT_TRUE(Eventually([&] {
    auto text = ReadFile(dir.path() + "/logs/deck.log");
    log = text ? *text : "";
    return Contains(log, "PANIC [refresh-manifest]: manifest: bad index");
  })) << log;
  app.reset();  // waits for both tasks
  (*closer)();
}

TEST(SafeGo, TasksSeeTheStopOfShutdown) {
  TempDir dir;
  auto app = QuietApp(dir.path());
  std::atomic<bool> stopped{false};
  app->Go("wsl-warmup", [&](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    stopped = true;
  });
  Window w;
  app->Startup(w.ctx);
  app->Shutdown(w.ctx);
  EXPECT_TRUE(Eventually([&] { return stopped.load(); }));
}

TEST(Shutdown, ClosesTheDatabaseLastAndLeavesNoWriteAheadLog) {
  TempDir dir;
  auto app = QuietApp(dir.path());
  ASSERT_NE(app->services().database, nullptr);
  // A background task that still reads once it has seen the stop finishes
  // before the database closes.
  std::atomic<bool> read_ok{false};
  app->Go("late-reader", [&, db = app->services().database](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // still busy with its last piece of work
    read_ok = db->SchemaVersion().has_value();
  });
  Window w;
  app->Startup(w.ctx);
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/deck.db-wal"));
  app->Shutdown(w.ctx);
  EXPECT_TRUE(read_ok.load());
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/deck.db-wal"));
  EXPECT_TRUE(Is(app->services().database->SchemaVersion().error(), db::ErrClosed()));
}

TEST(Shutdown, WithoutADatabaseSkipsItsClose) {
  TempDir dir;
  ASSERT_TRUE(MkdirAll(dir.path() + "/deck.db", 0755));
  auto app = QuietApp(dir.path());
  Window w;
  app->Startup(w.ctx);
  app->Shutdown(w.ctx);  // must not touch the missing database
  EXPECT_EQ(app->services().database, nullptr);
}

// The page's real path: held events reach /events once the page posts
// "frontend:ready" to /emit.
TEST(WebShell, ReadyOverEmitFlushesHeldEventsToTheStream) {
  TempDir dir;
  auto app = QuietApp(dir.path());
  platform::shell::Options options;
  options.log_warning = [](std::string_view) {};
  platform::shell::WebShellConfig cfg;
  cfg.port = 0;
  cfg.token = "sesame";
  cfg.keepalive = 50ms;
  auto shell = platform::shell::WebShell::New(options, cfg);
  ASSERT_TRUE(shell) << shell.error().message();
  ASSERT_TRUE((*shell)->Listen());
  ASSERT_TRUE((*shell)->Serve());
  std::string base = "http://127.0.0.1:" + std::to_string((*shell)->Port());
  app->Startup((*shell)->Context());
  uiruntime::EventsEmit(app->Context(), "config:drift", Json{{"id", "held-1"}});

  namespace http = platform::http;
  http::Client client(http::NewCurlTransport());
  http::ClientRequest stream_req;
  stream_req.url = base + "/events";
  stream_req.header.Set("Authorization", "Bearer sesame");
  stream_req.timeout = 10s;
  auto stream = client.Do(stream_req);
  ASSERT_TRUE(stream) << stream.error().message();

  http::ClientRequest emit;
  emit.method = "POST";
  emit.url = base + "/emit";
  emit.header.Set("Authorization", "Bearer sesame");
  emit.body = R"({"event":"frontend:ready","data":null})";
  emit.timeout = 10s;
  auto posted = client.Do(emit);
  ASSERT_TRUE(posted) << posted.error().message();
  EXPECT_EQ((*posted)->status, 204);

  const std::string want = "event: config:drift\ndata: {\"id\":\"held-1\"}\n\n";
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!Contains(seen, want) && std::chrono::steady_clock::now() < deadline) {
    auto chunk = (*stream)->ReadChunk();
    if (!chunk || !*chunk) break;
    seen += **chunk;
  }
  EXPECT_TRUE(Contains(seen, want)) << seen;
  stream->reset();
  app->Shutdown((*shell)->Context());
  EXPECT_TRUE((*shell)->Stop());
}

}  // namespace
}  // namespace deck::app

namespace deck::app {
namespace {

// The container's drift watcher: outside edits of the tools' files reach the
// page as "config:drift" with an "external-edit" snapshot; the program's own
// writes (section writes, change plans) are announced and stay silent.
TEST(ConfigWatch, OutsideEditsReachThePageAndOwnWritesDoNot) {
  TempDir dir;
  std::string home = dir.path() + "/home";
  auto env = SetEnvLookupForTest(EnvFromMap({{"HOME", home}}));
  std::string codex = home + "/.codex/config.toml";
  std::string claude = home + "/.claude/settings.json";
  ASSERT_TRUE(atomicfile::WriteFile(codex, "model = \"a\"\n", 0600));

  auto app = QuietApp(dir.path() + "/data");
  auto watcher = app->services().configWatcher;
  ASSERT_NE(watcher, nullptr);
  EXPECT_EQ(watcher->GetStatus().IntervalSeconds, 20);
  EXPECT_EQ(watcher->GetStatus().WatchedCount, 11);  // every row of the tool configuration file table
  Window w;
  app->Startup(w.ctx);
  w.events->PageEmits("frontend:ready");

  ASSERT_TRUE(atomicfile::WriteFile(codex, "model = \"b\"\n", 0600));
  watcher->Scan();
  auto got = w.events->Emitted();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(HasPrefix(got[0], "config:drift {\"id\":\"codex-")) << got[0];
  EXPECT_NE(got[0].find("\"kind\":\"modified\""), std::string::npos) << got[0];
  auto snaps = ListDir(dir.path() + "/data/snapshots/codex");
  ASSERT_TRUE(snaps);
  ASSERT_EQ(snaps->size(), 1u);
  EXPECT_TRUE(HasSuffix((*snaps)[0].name, "-external-edit.json")) << (*snaps)[0].name;

  // Own writes are baselines: neither within the grace window nor after it
  // (compared with the announced content) do they show up.
  ASSERT_TRUE(appfiles::WriteJSONSection(claude, {"mcpServers", "x"}, nlohmann::ordered_json{{"url", "u"}}));
  configapply::PackageHooks().on_write(codex);  // as the applier announces a write
  ASSERT_TRUE(toolconfig::WriteConfig("zeroclaw", "# mine\n"));  // the table's own writer
  watcher->Scan();
  EXPECT_EQ(w.events->Emitted().size(), 1u);
  app->Shutdown(w.ctx);
}

TEST(ConfigWatch, AnnouncedWritesKeepTheirBaselineAfterTheGraceWindow) {
  TempDir dir;
  std::string home = dir.path() + "/home";
  auto env = SetEnvLookupForTest(EnvFromMap({{"HOME", home}}));
  std::string claude = home + "/.claude/settings.json";
  ASSERT_TRUE(atomicfile::WriteFile(claude, "{}", 0600));
  BuiltServices built = NewServices(dir.path() + "/data", "1.2.3");  // installs the own-write hooks
  FakeClock clock;
  auto watcher = configwatch::Init(AllConfigPaths(), dir.path() + "/data", std::chrono::seconds(20), clock);
  ASSERT_TRUE(watcher);
  std::vector<std::string> kinds;
  configwatch::OnDrift = [&](const configwatch::DriftEvent& e) { kinds.push_back(e.Tool + ":" + e.Kind); };

  ASSERT_TRUE(appfiles::WriteJSONSection(claude, {"hooks"}, nlohmann::ordered_json::object()));
  clock.Advance(std::chrono::seconds(5));
  (*watcher)->Scan();
  EXPECT_TRUE(kinds.empty());
  ASSERT_TRUE(atomicfile::WriteFile(claude, "{\"user\": 1}", 0600));
  (*watcher)->Scan();
  EXPECT_EQ(kinds, std::vector<std::string>{"claude:modified"});
  configwatch::OnDrift = nullptr;
  configwatch::ResetForTest();
}

TEST(SelfTest, ProbeLinesAndVerdict) {
  TempDir dir;
  auto app = QuietApp(dir.path());
  auto saved = ProbeHooks();
  auto probes = runBootProbes(app.get());
  ASSERT_EQ(probes.size(), 8u);
  std::string out_path = dir.path() + "/out.txt";
  std::FILE* out = std::fopen(out_path.c_str(), "w");
  EXPECT_EQ(printSelftest(probes, out), 1);
  std::fclose(out);
  EXPECT_EQ(*ReadFile(out_path),
            "PROBE services: OK\n"
            "PROBE gatewaySrv: OK\n"
            "PROBE instMgr: OK\n"
            "PROBE configwatch: OK (intervalSeconds=20)\n"
            "PROBE runtimelog: OK\n"
            "PROBE updatecenter: OK (intervalHours=24)\n"
            "PROBE dlengine: FAIL (manifest unreadable: download engine is not carried in this build)\n"
            "PROBE memory: FAIL (memory service is not available in this build)\n"
            "SELFTEST FAIL: probe \"dlengine\" did not pass\n");

  // Everything present, the runtime log degraded: still a pass.
  ProbeHooks().hasGatewayServer = [] { return true; };
  ProbeHooks().hasInstallerManager = [] { return true; };
  ProbeHooks().dlEngineManifest = [] { return Result<DlEngineManifestView>(DlEngineManifestView{"1.4", {"agent", "daemon"}}); };
  ProbeHooks().memorySelfCheck = [] { return Result<void>(); };
  probes = runBootProbes(app.get());
  probes[4] = {"runtimelog", false, true, "summary is nil"};
  out = std::fopen(out_path.c_str(), "w");
  EXPECT_EQ(printSelftest(probes, out), 0);
  std::fclose(out);
  std::string text = *ReadFile(out_path);
  EXPECT_NE(text.find("PROBE runtimelog: DEGRADED (summary is nil)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("PROBE dlengine: OK (engine 1.4 embedded)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("PROBE memory: OK\n"), std::string::npos) << text;
  EXPECT_TRUE(HasSuffix(text, "PROBE updatecenter: OK (intervalHours=24)\nPROBE dlengine: OK (engine 1.4 embedded)\nPROBE memory: OK\nSELFTEST OK\n")) << text;

  ProbeHooks().dlEngineManifest = [] { return Result<DlEngineManifestView>(DlEngineManifestView{"1.4", {"agent"}}); };
  EXPECT_EQ(probeDlEngine().detail, "manifest incomplete (engineVersion/agent/daemon)");
  ProbeHooks() = saved;

  auto none = runBootProbes(nullptr);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_FALSE(none[0].ok);
  configwatch::ResetForTest();
  auto nowatch = runBootProbes(app.get());
  EXPECT_EQ(nowatch[3].detail, "configwatch: not initialized");
  EXPECT_FALSE(nowatch[3].ok);
}

TEST(Startup, AHeldStateEventKeepsOnlyItsLatest) {
  Window w;
  HeldEvents held(w.ctx);
  held.KeepLatestOnly("tick");
  held.Emit("a", Json(1));
  for (int i = 0; i < 3000; ++i) held.Emit("tick", Json(i));
  held.Emit("b", Json(2));
  EXPECT_EQ(held.HeldCount(), 3u);
  EXPECT_EQ(held.DroppedCount(), 0u);
  held.Release();
  EXPECT_EQ(w.events->Emitted(), (std::vector<std::string>{"a 1", "tick 2999", "b 2"}));
}

}  // namespace
}  // namespace deck::app
