#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/gateway/endpoint_settings.h"
#include "app/proxyclients/app_audit_proxycore.h"
#include "app/proxyclients/register.h"
#include "app/services.h"
#include "app/tools/launch_env.h"
#include "appconfig/settings.h"
#include "audit/audit.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "dlengine/errors.h"
#include "datadir/datadir.h"
#include "installplan/engine_delegate.h"
#include "proxycore/supervisor.h"

namespace deck::app {

namespace {

using proxycore::CommandPreview;
using proxycore::Inbound;
using proxycore::Report;
using proxycore::SessionStatus;
using proxycore::StartSpec;

constexpr auto kCallLimit = std::chrono::seconds(12);
constexpr auto kApplyTestLimit = std::chrono::seconds(20);
constexpr std::string_view kNoSupervisor = "托管功能不可用";
constexpr std::string_view kGuiConfig = "该客户端的配置不读取,只按常见端口探测";

Error lockRefusal() { return proxyCoreLockRefusal(); }

uiruntime::Context windowContext() {
  App* app = ActiveApp();
  return app ? app->Context() : uiruntime::Context{};
}

bool endUserMode() {
  auto s = appconfig::LoadAppSettings();
  return s && s->appMode == "enduser";
}

std::string cleaned(const std::string& path) { return CleanPath(TrimSpace(path)); }

struct Memories {
  std::mutex mu;
  std::map<std::string, std::string> picks;  // cleaned path -> "config" or "exe"
  std::set<std::string> previewed;           // keys of the previewed starts (kind, program, configuration)
};

Memories& memories() {
  static Memories m;
  return m;
}

std::once_flag g_sup_once;
std::atomic<proxyCoreSupervisor*> g_sup{nullptr};
std::unique_ptr<proxyCoreSupervisor> g_sup_owned;

bool isLocked(const proxyCoreDeps& d) { return d.locked && d.locked(); }

// The inbounds of a configuration the user may read, probed; the error text when there are none.
std::pair<std::vector<Inbound>, std::string> proxyCoreParse(const Context& ctx, const proxyCoreDeps& d,
                                                            const std::string& path, const proxycore::coreSpec& row) {
  proxycore::Deps deps = d.defaultDeps ? d.defaultDeps() : proxycore::Deps{};
  auto data = proxycore::ReadConfig(path, deps);
  if (!data) {
    if (data.error().Is(proxycore::ErrReadLimit())) return {{}, "配置文件超过 2MB,未解析"};
    return {{}, "配置文件无法读取"};
  }
  auto parsed = proxycore::ParseLocalInboundsAll(row.configFormat, *data);
  auto probed = proxycore::Probe(ctx, parsed.inbounds, deps);
  return {probed, parsed.err ? parsed.err->message() : ""};
}

}  // namespace

Error proxyCoreLockRefusal() { return dlengine::MakeError(dlengine::kKindLocked, "下载中心在该模式下不可用"); }

proxyCoreDeps proxyCore() {
  proxyCoreDeps d = newProxyCoreDeps()();
  if (!d.record) d.record = [](auto, auto, const auto&, const auto&, const auto&) {};
  if (d.goos.empty()) d.goos = "windows";
  return d;
}

std::function<proxyCoreDeps()>& newProxyCoreDeps() {
  static std::function<proxyCoreDeps()> make = [] {
    proxyCoreDeps d;
    d.locked = [] { return installplan::dlLocked(); };
    d.detect = [](const Context& ctx) {
      proxycore::Deps deps = proxycore::DefaultDeps();
      deps.ManagedSession = proxyCoreManagedSession;
      return proxycore::Detect(ctx, deps);
    };
    d.defaultDeps = [] { return proxycore::DefaultDeps(); };
    d.openFile = [](const Context&, const uiruntime::OpenDialogOptions& opts) {
      return uiruntime::OpenFileDialog(windowContext(), opts);
    };
    d.upstream = [] {
      proxy::ProxyManager* mgr = Core().proxyMgr.get();
      if (!mgr) return netproxy::Settings{};
      return mgr->GetSettings().UpstreamProxy.value_or(netproxy::Settings{});
    };
    d.test = [](const Context& ctx, const netproxy::Settings& s) { return netproxy::Test(ctx, s); };
    d.saveUpstream = [](const netproxy::Settings& s) -> Result<void> {
      proxy::ProxyManager* mgr = Core().proxyMgr.get();
      if (!mgr) return Fail("proxy manager not initialized");
      proxy::ProxySettings next = mgr->GetSettings();
      next.UpstreamProxy = s;
      return SaveProxySettings(next);
    };
    d.envAdditions = [] { return proxyEnvAdditions("linux"); };
    d.record = [](std::string_view op, std::string_view target, const std::optional<nlohmann::ordered_json>& before,
                  const nlohmann::ordered_json& after, const std::optional<Error>& err) {
      audit::RecordOutcomeFull(Core().auditJournal.get(), op, target, before ? audit::Value(*before) : nullptr,
                               audit::Value(after), err);
    };
    d.goos = "linux";
    d.supervisor = [] { return proxyCoreSup(); };
    return d;
  };
  return make;
}

namespace {

// The process's session supervisor behind the methods' interface.
class sessionSupervisor final : public proxyCoreSupervisor {
 public:
  explicit sessionSupervisor(std::unique_ptr<proxycore::Supervisor> sup) : sup_(std::move(sup)) {}
  Result<std::vector<std::string>> LogTail(const std::string& id, int lines) override { return sup_->LogTail(id, lines); }
  Result<CommandPreview> Preview(const Context& ctx, const StartSpec& spec) override { return sup_->Preview(ctx, spec); }
  std::vector<SessionStatus> Sessions() override { return sup_->Sessions(); }
  Result<SessionStatus> Start(const Context& ctx, const StartSpec& spec, SessionStatus* partial) override {
    return sup_->Start(ctx, spec, partial);
  }
  Result<void> Stop(const std::string& id) override { return sup_->Stop(id); }
  std::optional<std::string> ManagedSession(int pid) override { return sup_->ManagedSession(pid); }
  void StopAll() override { sup_->StopAll(); }
  void SetOnStatus(std::function<void(const SessionStatus&)> callback) override {
    sup_->SetOnStatus(std::move(callback));
  }

 private:
  std::unique_ptr<proxycore::Supervisor> sup_;
};

std::string proxyCoreLogsDir() {
  const std::string data = ActiveApp() ? ActiveApp()->DataDir() : datadir::AppDataBaseDir();
  return JoinPath(JoinPath(data, "proxycore"), "logs");
}

}  // namespace

std::function<std::unique_ptr<proxyCoreSupervisor>()>& newProxyCoreSupervisor() {
  static std::function<std::unique_ptr<proxyCoreSupervisor>()> make = []() -> std::unique_ptr<proxyCoreSupervisor> {
    proxycore::Deps deps = proxycore::DefaultDeps();
    auto now = deps.Now;
    return std::make_unique<sessionSupervisor>(
        std::make_unique<proxycore::Supervisor>(proxyCoreLogsDir(), deps, proxycore::platformLaunch, now));
  };
  return make;
}

proxyCoreSupervisor* proxyCoreSup() {
  std::call_once(g_sup_once, [] {
    auto sup = newProxyCoreSupervisor()();
    if (!sup) return;
    sup->SetOnStatus([](const SessionStatus& st) {
      if (ActiveApp()) uiruntime::EventsEmit(windowContext(), "proxycore:session:status", bind::detail::Encode(st));
    });
    g_sup_owned = std::move(sup);
    g_sup.store(g_sup_owned.get());
  });
  return g_sup.load();
}

std::optional<std::string> proxyCoreManagedSession(int pid) {
  if (endUserMode()) return std::nullopt;
  proxyCoreSupervisor* sup = proxyCoreSup();
  return sup ? sup->ManagedSession(pid) : std::nullopt;
}

void proxyCoreFrontendReady() {
  if (endUserMode()) return;
  proxyCoreSupervisor* sup = g_sup.load();
  if (!sup) return;
  for (const auto& st : sup->Sessions()) {
    uiruntime::EventsEmit(windowContext(), "proxycore:session:status", bind::detail::Encode(st));
  }
}

void proxyCoreShutdown() {
  if (proxyCoreSupervisor* sup = g_sup.load()) sup->StopAll();
}

std::optional<std::string> validLocalPath(const std::string& path) {
  std::string p(TrimSpace(path));
  bool bad = p.empty() || p.front() != '/' || p.starts_with("//") || p.starts_with("\\\\") ||
             p.find('\0') != std::string::npos;
  if (bad) return "只接受本机绝对路径(不接受相对路径或网络共享路径)";
  return std::nullopt;
}

std::string proxyCoreSpecKey(const StartSpec& spec) {
  return spec.Kind + "|" + cleaned(spec.ExePath) + "|" + cleaned(spec.ConfigPath);
}

void proxyCoreRememberPick(const std::string& path, const std::string& category) {
  if (TrimSpace(path).empty()) return;
  std::lock_guard lock(memories().mu);
  memories().picks[cleaned(path)] = category;
}

bool proxyCoreWasPicked(const std::string& path, const std::string& category) {
  std::lock_guard lock(memories().mu);
  auto it = memories().picks.find(cleaned(path));
  return it != memories().picks.end() && it->second == category;
}

void proxyCoreForgetAll() {
  std::lock_guard lock(memories().mu);
  memories().picks.clear();
  memories().previewed.clear();
}

std::optional<std::string> proxyCoreCheckSpecPaths(const StartSpec& spec) {
  if (auto bad = validLocalPath(spec.ExePath)) return bad;
  if (auto bad = validLocalPath(spec.ConfigPath)) return bad;
  if (!proxyCoreWasPicked(spec.ExePath, "exe") || !proxyCoreWasPicked(spec.ConfigPath, "config")) {
    return "程序与配置必须通过「选择…」对话框选定(程序须已识别),不接受其它来源的路径";
  }
  return std::nullopt;
}

Result<Report> ProxyCoreDetect() {
  auto d = proxyCore();
  if (isLocked(d)) {
    Report r;
    r.Locked = true;
    r.CheckedAt = FormatRFC3339(deck::Now());
    return r;
  }
  Report report = d.detect ? d.detect(ActiveAppContext().WithTimeout(kCallLimit)) : Report{};
  for (const auto& core : report.Cores) {
    if (!core.ConfigPath.empty()) proxyCoreRememberPick(core.ConfigPath, "config");
  }
  return report;
}

Result<ProxyCoreInboundsResult> ProxyCoreInbounds(const std::string& kind, const std::string& config_path) {
  auto d = proxyCore();
  if (isLocked(d)) return Fail(lockRefusal());
  const proxycore::coreSpec* row = proxycore::specOf(kind);
  if (!row) return Fail("proxycore: unknown core kind");
  ProxyCoreInboundsResult res;
  res.Kind = kind;
  res.ConfigPath = config_path;
  if (row->gui) {
    res.Error = std::string(kGuiConfig);
  } else if (!TrimSpace(config_path).empty()) {
    if (auto bad = validLocalPath(config_path)) return Fail(*bad);
    if (!proxyCoreWasPicked(config_path, "config")) return Fail("只解析识别结果里的配置或经「选择…」对话框选定的配置");
    auto [inbounds, err] = proxyCoreParse(ActiveAppContext().WithTimeout(kCallLimit), d, config_path, *row);
    res.Inbounds = std::move(inbounds);
    res.Error = err;
  } else {
    res.Error = "未指定配置文件";
  }
  return res;
}

Result<ProxyCorePickResult> ProxyCorePickConfig(const std::string& kind) {
  auto d = proxyCore();
  if (isLocked(d)) return Fail(lockRefusal());
  const proxycore::coreSpec* row = proxycore::specOf(kind);
  if (!row) return Fail("proxycore: unknown core kind");
  if (row->gui) return Fail(Sprintf("%s 是图形客户端,Deck 不读取其配置", std::string(row->name)));
  std::string pattern;
  for (auto p : row->configPatterns) pattern += (pattern.empty() ? "" : ";") + std::string(p);
  if (pattern.empty()) pattern = "*.*";
  uiruntime::OpenDialogOptions opts;
  opts.title = "选择 " + std::string(row->name) + " 的配置文件(只读取本地入口)";
  opts.filters = {{std::string(row->name) + " 配置 (" + pattern + ")", pattern}};
  const Context ctx = ActiveAppContext().WithTimeout(kCallLimit);
  auto chosen = d.openFile ? d.openFile(ctx, opts) : Result<std::string>(std::string());
  if (!chosen) return Fail(Errorf("文件对话框无法打开: %w", chosen.error()));
  ProxyCorePickResult res;
  res.Kind = kind;
  if (chosen->empty()) {
    res.Cancelled = true;
    return res;
  }
  proxyCoreRememberPick(*chosen, "config");
  res.Path = *chosen;
  auto [inbounds, err] = proxyCoreParse(ctx, d, *chosen, *row);
  res.Inbounds = std::move(inbounds);
  res.Error = err;
  return res;
}

Result<ProxyCorePickResult> ProxyCorePickExe() {
  auto d = proxyCore();
  if (isLocked(d)) return Fail(lockRefusal());
  uiruntime::OpenDialogOptions opts;
  opts.title = "选择已安装的代理核心程序";
  if (d.goos == "windows") {
    opts.filters = {{"可执行文件 (*.exe)", "*.exe"}};
  } else {
    opts.filters = {{"程序 (*.*)", "*.*"}};
  }
  const Context ctx = ActiveAppContext().WithTimeout(kCallLimit);
  auto chosen = d.openFile ? d.openFile(ctx, opts) : Result<std::string>(std::string());
  if (!chosen) return Fail(Errorf("文件对话框无法打开: %w", chosen.error()));
  ProxyCorePickResult res;
  if (chosen->empty()) {
    res.Cancelled = true;
    return res;
  }
  auto id = proxycore::IdentifyExe(ctx, *chosen, d.defaultDeps ? d.defaultDeps() : proxycore::Deps{});
  if (id.identified) proxyCoreRememberPick(*chosen, "exe");
  res.Path = *chosen;
  res.Kind = id.kind;
  res.Version = id.version;
  res.Identified = id.identified;
  if (!id.identified) res.Error = "无法识别为任何已知的代理核心(版本命令没有给出可辨认的名字)";
  return res;
}

std::vector<std::string> ProxyCoreEnvAdditions() {
  auto d = proxyCore();
  if (isLocked(d) || !d.envAdditions) return {};
  return d.envAdditions();
}

Result<CommandPreview> ProxyCorePreviewStart(const StartSpec& spec) {
  auto d = proxyCore();
  if (isLocked(d)) return Fail(lockRefusal());
  if (auto bad = proxyCoreCheckSpecPaths(spec)) return Fail(*bad);
  proxyCoreSupervisor* sup = d.supervisor ? d.supervisor() : nullptr;
  if (!sup) return Fail(std::string(kNoSupervisor));
  auto preview = sup->Preview(ActiveAppContext().WithTimeout(kCallLimit), spec);
  if (!preview) return Fail(preview.error());
  if (preview->Identified) {
    std::lock_guard lock(memories().mu);
    memories().previewed.insert(proxyCoreSpecKey(spec));
  }
  return preview;
}

Result<SessionStatus> ProxyCoreStart(const StartSpec& spec) {
  auto d = proxyCore();
  if (isLocked(d)) return Fail(lockRefusal());
  if (auto bad = proxyCoreCheckSpecPaths(spec)) return Fail(*bad);
  {
    std::lock_guard lock(memories().mu);
    if (!memories().previewed.contains(proxyCoreSpecKey(spec))) return Fail("请先预览命令并确认,再启动");
  }
  proxyCoreSupervisor* sup = d.supervisor ? d.supervisor() : nullptr;
  if (!sup) return Fail(std::string(kNoSupervisor));
  SessionStatus partial;
  auto started = sup->Start(ActiveAppContext().WithTimeout(kCallLimit), spec, &partial);
  const SessionStatus& st = started ? *started : partial;
  nlohmann::ordered_json after = {{"kind", spec.Kind},     {"exePath", spec.ExePath}, {"configPath", spec.ConfigPath},
                                  {"sessionId", st.ID}, {"pid", st.PID}};
  d.record("proxycore.session.start", spec.ExePath, std::nullopt, after,
           started ? std::nullopt : std::optional<Error>(started.error()));
  if (!started) return Fail(started.error());
  return started;
}

Result<void> ProxyCoreStop(const std::string& session_id) {
  auto d = proxyCore();
  if (isLocked(d)) return Fail(lockRefusal());
  proxyCoreSupervisor* sup = d.supervisor ? d.supervisor() : nullptr;
  if (!sup) return Fail(std::string(kNoSupervisor));
  auto stopped = sup->Stop(session_id);
  if (!stopped && stopped.error().Is(proxycore::ErrNotManaged())) return stopped;
  d.record("proxycore.session.stop", session_id, std::nullopt, {{"sessionId", session_id}},
           stopped ? std::nullopt : std::optional<Error>(stopped.error()));
  return stopped;
}

std::vector<SessionStatus> ProxyCoreSessions() {
  auto d = proxyCore();
  if (isLocked(d)) return {};
  proxyCoreSupervisor* sup = d.supervisor ? d.supervisor() : nullptr;
  return sup ? sup->Sessions() : std::vector<SessionStatus>{};
}

Result<std::vector<std::string>> ProxyCoreLogTail(const std::string& session_id, int lines) {
  auto d = proxyCore();
  if (isLocked(d)) return Fail(lockRefusal());
  proxyCoreSupervisor* sup = d.supervisor ? d.supervisor() : nullptr;
  if (!sup) return Fail(std::string(kNoSupervisor));
  return sup->LogTail(session_id, lines);
}

namespace {

nlohmann::ordered_json settingsJSON(const netproxy::Settings& s) {
  nlohmann::ordered_json j;
  netproxy::to_json(j, s);
  return j;
}

}  // namespace

Result<ProxyCoreApplyResult> ProxyCoreApplyUpstream(const ProxyCoreApplyRequest& req) {
  auto d = proxyCore();
  if (isLocked(d)) return Fail(lockRefusal());
  auto url = validateLoopbackProxyURL(req.URL);
  if (!url) return Fail(url.error());
  ProxyCoreApplyResult res;
  res.Before = d.upstream ? d.upstream() : netproxy::Settings{};
  res.After = res.Before;
  res.After.enabled = true;
  res.After.url = *url;
  if (d.test) res.Test = d.test(ActiveAppContext().WithTimeout(kApplyTestLimit), res.After);
  res.Tested = true;
  if (!res.Test.ok && !req.Force) {
    res.Reason = "连通性测试未通过,未写入;勾选确认框可强制写入";
    res.ReasonCode = "test_failed";
    return res;
  }
  Result<void> saved = d.saveUpstream ? d.saveUpstream(res.After) : Result<void>(Fail("proxy manager not initialized"));
  const nlohmann::ordered_json before = {{"upstream", settingsJSON(stripUpstreamCreds(res.Before))}};
  const nlohmann::ordered_json after = {
      {"upstream", settingsJSON(stripUpstreamCreds(res.After))}, {"force", req.Force}, {"testOk", res.Test.ok}};
  d.record("proxycore.upstream.apply", *url, before, after, saved ? std::nullopt : std::optional<Error>(saved.error()));
  if (!saved) {
    res.Reason = saved.error().message();
    res.ReasonCode = "save_failed";
    return res;
  }
  res.Saved = true;
  if (d.envAdditions) res.EnvAdditions = d.envAdditions();
  return res;
}

Result<void> RegisterProxyClientsBindings(bind::BindingTable& table) {
  if (auto r = table.Register("ProxyCoreDetect", [] { return ProxyCoreDetect(); }); !r) return r;
  if (auto r = table.Register(
          "ProxyCoreInbounds",
          [](const std::string& kind, const std::string& path) { return ProxyCoreInbounds(kind, path); },
          {"kind", "configPath"});
      !r)
    return r;
  if (auto r = table.Register("ProxyCorePickConfig", [](const std::string& kind) { return ProxyCorePickConfig(kind); },
                              {"kind"});
      !r)
    return r;
  if (auto r = table.Register("ProxyCorePickExe", [] { return ProxyCorePickExe(); }); !r) return r;
  if (auto r = table.Register("ProxyCoreEnvAdditions", [] { return ProxyCoreEnvAdditions(); }); !r) return r;
  if (auto r = table.Register("ProxyCorePreviewStart", [](const StartSpec& s) { return ProxyCorePreviewStart(s); },
                              {"spec"});
      !r)
    return r;
  if (auto r = table.Register("ProxyCoreStart", [](const StartSpec& s) { return ProxyCoreStart(s); }, {"spec"}); !r)
    return r;
  if (auto r = table.Register("ProxyCoreStop", [](const std::string& id) { return ProxyCoreStop(id); }, {"sessionId"});
      !r)
    return r;
  if (auto r = table.Register("ProxyCoreSessions", [] { return ProxyCoreSessions(); }); !r) return r;
  if (auto r = table.Register(
          "ProxyCoreApplyUpstream", [](const ProxyCoreApplyRequest& req) { return ProxyCoreApplyUpstream(req); },
          {"request"});
      !r)
    return r;
  return table.Register(
      "ProxyCoreLogTail", [](const std::string& id, int lines) { return ProxyCoreLogTail(id, lines); },
      {"sessionId", "lines"});
}

}  // namespace deck::app
