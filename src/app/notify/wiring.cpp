#include "app/notify/wiring.h"

#include <chrono>
#include <condition_variable>
#include <optional>
#include <thread>
#include <unordered_map>

#include "app/app.h"
#include "routine/scheduler.h"
#include "app/notify/register.h"
#include "applog/applog.h"
#include "base/fmt.h"
#include "datadir/datadir.h"
#include "livesession/watcher.h"
#include "notify/feishu/feishu.h"
#include "notify/rules/rules.h"
#include "notify/slack/slack.h"
#include "notify/telegram/telegram.h"
#include "routine/notify_trigger.h"

namespace deck::app {

using notify::store::AppConfig;

namespace {

struct Wiring {
  std::mutex mu;
  std::shared_ptr<notify::Bus> bus;
  std::unique_ptr<notify::rules::Engine> engine;
  std::shared_ptr<notify::telegram::ApprovalTransport> approval;
};

Wiring& wiring() {
  static Wiring* w = new Wiring();
  return *w;
}

// Deliveries of events someone is waiting for, by event ID: every bus gets
// the same tracer, so tests running at once each see their own answers.
class Waiters {
 public:
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::optional<Error>> results;
  };
  std::shared_ptr<Slot> add(const std::string& id) {
    auto s = std::make_shared<Slot>();
    std::lock_guard lock(mu_);
    slots_[id] = s;
    return s;
  }
  void remove(const std::string& id) {
    std::lock_guard lock(mu_);
    slots_.erase(id);
  }
  void trace(const std::string& transport, const notify::Event& e, const std::optional<Error>& err) {
    if (routine::IsInternalTransport(transport)) return;
    std::shared_ptr<Slot> s;
    {
      std::lock_guard lock(mu_);
      auto it = slots_.find(e.ID);
      if (it == slots_.end()) return;
      s = it->second;
    }
    {
      std::lock_guard lock(s->mu);
      s->results.push_back(err);
    }
    s->cv.notify_all();
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Slot>> slots_;
};

Waiters& waiters() {
  static Waiters* w = new Waiters();
  return *w;
}

// The approval poller first (its long poll is cancelled at once), then the rules engine.
void stopRunningLocked(Wiring& w) {
  if (w.approval) {
    w.approval->Stop();
    w.approval.reset();
  }
  if (w.engine) {
    w.engine->Stop();
    // An evaluation in progress may still be publishing to a slow channel:
    // the engine is let go on a thread of its own rather than waited for here.
    std::thread([e = std::move(w.engine)]() mutable { e.reset(); }).detach();
  }
}

void finishNotifyWiringLocked(App* app, std::shared_ptr<notify::Bus> bus, const AppConfig& cfg) {
  Wiring& w = wiring();
  w.bus = bus;
  auto watcher = app ? app->LiveWatcher() : nullptr;
  if (!watcher) return;
  auto engine = notify::rules::NewEngine(
      cfg.Rules.ToRulesConfig(), [watcher] { return watcher->Snapshot(); },
      [bus](const Context& ctx, const notify::Event& e) { return bus->Publish(ctx, e); });
  if (notifySessionActive) engine->SetSessionActiveCheck(notifySessionActive);
  engine->Start();
  w.engine = std::move(engine);
}

}  // namespace

std::function<bool(const std::string&)> notifySessionActive;

std::vector<routine::SessionRef> routineSessionRefs(App* app) {
  std::vector<routine::SessionRef> out;
  auto w = app ? app->LiveWatcher() : nullptr;
  if (!w) return out;
  for (const auto& s : w->Snapshot()) out.push_back({s.SessionID, s.Cwd, s.TranscriptPath, s.ProjectName});
  return out;
}

std::shared_ptr<notify::Transport> routineTriggerTransport(App* app) {
  // The scheduler is looked up at each notice: before start-up sets it, payloads are dropped.
  return std::make_shared<routine::NotifyTrigger>([app] { return routineSessionRefs(app); },
                                                  [](const routine::EventPayload& p) {
                                                    if (auto* s = CurrentRoutineScheduler()) s->Trigger(p);
                                                  });
}

std::mutex& notifyMu() { return wiring().mu; }

std::string notifyDataDir() {
  if (App* app = ActiveApp(); app && !app->DataDir().empty()) return app->DataDir();
  return datadir::AppDataBaseDir();
}

void rebuildNotifyLocked(App* app, const AppConfig& cfg) {
  Wiring& w = wiring();
  stopRunningLocked(w);
  auto desktop = desktopTransportFactory ? desktopTransportFactory(app, cfg.Desktop) : nullptr;
  if (!cfg.Enabled && !desktop) {
    w.bus.reset();
    return;
  }
  auto bus = notify::NewBus();
  bus->SetTracer([](const std::string& t, const notify::Event& e, const std::optional<Error>& err) {
    waiters().trace(t, e, err);
  });
  bus->Register(routineTriggerTransport(app));
  if (desktop) bus->Register(desktop);
  if (cfg.Enabled) {
    if (!cfg.Feishu.WebhookURL.empty()) {
      auto f = cfg.Feishu;
      f.HTTPTimeout = std::chrono::seconds(10);
      bus->Register(notify::feishu::New(f));
    }
    if (!cfg.Telegram.BotToken.empty() && !cfg.Telegram.ChatID.empty()) {
      auto t = cfg.Telegram;
      t.HTTPTimeout = std::chrono::seconds(10);
      if (t.EnableApproval) {
        auto a = notify::telegram::NewApproval(t, notify::notifyApprovalRouter());
        a->Start();
        w.approval = a;
        bus->Register(a);
      } else {
        bus->Register(notify::telegram::New(t));
      }
    }
    if (!cfg.Slack.WebhookURL.empty()) {
      auto s = cfg.Slack;
      s.HTTPTimeout = std::chrono::seconds(10);
      bus->Register(notify::slack::New(s));
    }
  }
  finishNotifyWiringLocked(app, bus, cfg);
}

void startNotifySubsystem(App& app) {
  std::lock_guard lock(notifyMu());
  auto cfg = notify::store::Load(app.DataDir().empty() ? datadir::AppDataBaseDir() : app.DataDir());
  if (!cfg) {
    applog::Printf("notify: load config failed (using defaults): %v", cfg.error());
    cfg = notify::store::DefaultAppConfig();
  }
  rebuildNotifyLocked(&app, *cfg);
}

void stopNotifySubsystem() {
  std::lock_guard lock(notifyMu());
  Wiring& w = wiring();
  stopRunningLocked(w);
  w.bus.reset();
}

std::shared_ptr<notify::Bus> currentNotifyBus() {
  std::lock_guard lock(notifyMu());
  return wiring().bus;
}

bool notifyEngineRunning() {
  std::lock_guard lock(notifyMu());
  return wiring().engine && wiring().engine->Running();
}

int publishNotice(const Context& ctx, const notify::Event& e) {
  auto bus = currentNotifyBus();
  return bus ? bus->Publish(ctx, e) : 0;
}

std::vector<std::string> userNotifyTransports(const notify::Bus& bus) {
  std::vector<std::string> out;
  for (auto& n : bus.TransportNames()) {
    if (!routine::IsInternalTransport(n)) out.push_back(n);
  }
  return out;
}

AppConfig GetNotifyConfig() {
  auto cfg = notify::store::Load(notifyDataDir());
  if (!cfg) {
    applog::Printf("notify: GetNotifyConfig load failed (returning defaults): %v", cfg.error());
    return notify::store::Masked(notify::store::DefaultAppConfig());
  }
  return notify::store::Masked(*cfg);
}

Result<void> SaveNotifyConfig(AppConfig cfg) {
  std::string dir = notifyDataDir();
  auto stored = notify::store::Load(dir);
  // The page shows stored credentials masked; the marker it sends back keeps them.
  cfg = notify::store::Unmasked(std::move(cfg), stored ? *stored : notify::store::DefaultAppConfig());
  const auto& d = cfg.Desktop;
  if (!d.Enabled && !d.Kinds && d.QuietFrom.empty() && d.QuietTo.empty()) {
    cfg.Desktop = stored ? stored->Desktop : notify::desktop::DefaultConfig();
  }
  if (auto r = cfg.Desktop.Validate(); !r) return r;
  if (cfg.Enabled) {
    if (!cfg.Feishu.WebhookURL.empty()) {
      if (auto r = cfg.Feishu.Validate(); !r) return r;
    }
    if (!cfg.Telegram.BotToken.empty() || !cfg.Telegram.ChatID.empty()) {
      if (auto r = cfg.Telegram.Validate(); !r) return r;
    }
    if (!cfg.Slack.WebhookURL.empty()) {
      if (auto r = cfg.Slack.Validate(); !r) return r;
    }
  }
  if (auto r = notify::store::Save(dir, cfg); !r) return Fail(Errorf("save notify config: %w", r.error()));
  std::lock_guard lock(notifyMu());
  rebuildNotifyLocked(ActiveApp(), cfg);
  return {};
}

Result<void> TestNotify() {
  auto bus = currentNotifyBus();
  if (!bus) return Fail("notify 子系统未启用 — 请先在设置中开启并填写至少一个渠道的凭证");
  size_t n = userNotifyTransports(*bus).size();
  if (n == 0) {
    return Fail("没有已注册的推送渠道 — 请开启系统通知,或填写至少一个渠道(Feishu / Telegram / Slack)的凭证后再试");
  }
  Time now = Now();
  notify::Event e;
  e.ID = Sprintf("test:%d", now.UnixNano());
  e.time = now;
  e.Kind = "test";
  e.Severity = "info";
  e.Title = "Deck 测试通知";
  e.Body = "如果你在群里看到这张卡片,说明 Webhook 已正确接通 🎉";
  e.Project = "kavra-deck";
  auto slot = waiters().add(e.ID);
  struct Cleanup {
    std::string id;
    ~Cleanup() { waiters().remove(id); }
  } cleanup{e.ID};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  Context ctx(std::stop_token(), deadline);
  (void)bus->Publish(ctx, e);
  std::unique_lock lock(slot->mu);
  for (size_t i = 0; i < n; ++i) {
    if (!slot->cv.wait_until(lock, deadline, [&] { return slot->results.size() > i; })) {
      return Fail("等待推送结果超时");
    }
    if (slot->results[i]) return Fail(*slot->results[i]);
  }
  return {};
}

std::vector<notify::Event> GetRecentNotifications() {
  auto bus = currentNotifyBus();
  if (!bus) return {};
  return bus->Recent();
}

}  // namespace deck::app
