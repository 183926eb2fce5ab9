#include "app/gateway/quick_setup.h"

#include <mutex>

#include "app/configs/original_config.h"
#include "app/services.h"
#include "app/tools/toolconfig_access.h"
#include "base/encoding.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "installer/runtime.h"

namespace deck::app {

namespace {

using Json = nlohmann::ordered_json;
using Map = std::map<std::string, std::string>;

constexpr auto kTicketLife = std::chrono::minutes(10);
constexpr std::string_view kNoSnapshots = "快照服务不可用,为安全起见未改配置";
constexpr std::string_view kNoInstaller = "installer manager not initialized";

std::mutex ticketMu;
std::map<std::string, Time> tickets;
std::function<Time()> ticketNow;

Time nowForTickets() { return ticketNow ? ticketNow() : Now(); }

std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::vector<std::string> installedTools() { return InstalledToolIDs(); }

Result<void> configureTool(const std::string& tool, const std::string& base, const std::string& key) {
  if (!Installers().configureTool) return Fail(Error(std::string(kNoInstaller)));
  return Installers().configureTool(tool, base, key);
}

// One ticket per confirmed plan, taken (removed) on use.
bool takeTicket(const std::string& key) {
  std::lock_guard lock(ticketMu);
  auto it = tickets.find(key);
  if (it == tickets.end()) return false;
  bool valid = nowForTickets() < it->second;
  tickets.erase(it);
  return valid;
}

void storeTicket(const std::string& key) {
  std::lock_guard lock(ticketMu);
  Time now = nowForTickets();
  std::erase_if(tickets, [&](const auto& kv) { return !(now < kv.second); });
  tickets[key] = now + kTicketLife;
}

Result<void> quickSetupBackup(const std::string& tool, const std::string& target) {
  // Without a snapshot store nothing could be restored afterwards, so the
  // tool is not written (as every other overwrite path refuses).
  snapshot::Store* store = Core().snapshotStr.get();
  if (!store) return Fail(Error(std::string(kNoSnapshots)));
  auto info = ReadToolConfig(tool);
  if (!info || !info->exists || TrimSpace(info->content).empty()) return {};
  if (!target.empty() && info->content.find(target) != std::string::npos) {
    return store->Take(tool, "pre-quicksetup", info->content);
  }
  return snapshotBeforeOverwrite(tool);
}

// Writes every installed tool with a snapshot first; tools whose snapshot
// fails are left untouched.
Map configureAllWithSnapshots(const std::string& endpoint, const std::string& key) {
  Map out;
  for (const auto& tool : installedTools()) {
    if (auto s = snapshotBeforeOverwrite(tool); !s) {
      out[tool] = Sprintf("已跳过:无法备份现有配置,未覆盖 / skipped: snapshot failed: %v", s.error());
      continue;
    }
    if (auto r = configureTool(tool, ToolEndpoint(tool, endpoint), key); !r) out[tool] = r.error().message();
  }
  return out;
}

}  // namespace

InstallerHooks& Installers() {
  static InstallerHooks hooks;
  return hooks;
}

std::vector<std::string> InstalledToolIDs() {
  const InstallerHooks& h = Installers();
  if (h.installedToolIDs) return h.installedToolIDs();
  std::vector<std::string> ids;
  if (!h.detectAll) return ids;
  auto all = h.detectAll();
  if (!all) return ids;
  for (const auto& [id, st] : *all) {  // std::map: ascending byte order
    if (st.installed) ids.push_back(id);
  }
  return ids;
}

std::string ToolEndpoint(std::string_view tool, std::string_view url) { return installer::ToolEndpoint(tool, url); }

Json ToJSON(const QuickSetupPreview& p) {
  Json j;
  j["ready"] = p.Ready;
  j["blockers"] = p.Blockers;
  j["model"] = p.Model;
  j["endpoint"] = p.Endpoint;
  j["rows"] = Json::array();
  for (const auto& r : p.Rows) {
    j["rows"].push_back({{"tool", r.Tool},
                         {"currentEndpoint", r.CurrentEndpoint},
                         {"targetEndpoint", r.TargetEndpoint},
                         {"alreadyTarget", r.AlreadyTarget}});
  }
  return j;
}

std::string quickSetupKey(const std::string& model, const std::string& endpoint, const std::string& key,
                          const std::vector<std::string>& tools) {
  std::string text = model;
  text.push_back('\0');
  text += endpoint;
  text.push_back('\0');
  text += key;
  text.push_back('\0');
  text += Join(tools, ",");
  return Sha256Hex(text);
}

void SetQuickSetupClockForTest(std::function<Time()> now) {
  std::lock_guard lock(ticketMu);
  ticketNow = std::move(now);
  tickets.clear();
}

Result<void> snapshotBeforeOverwrite(const std::string& tool) {
  snapshot::Store* store = Core().snapshotStr.get();
  if (!store) return Fail(Error(std::string(kNoSnapshots)));
  if (auto r = snapshotOriginalTaken(tool, gatewayBaseURL()); !r) return Fail(r.error());
  auto info = ReadToolConfig(tool);
  if (!info || !info->exists) return {};
  return store->Take(tool, kLabelPreConnect, info->content);
}

QuickSetupPreview PreviewQuickSetup(const std::string& model) {
  QuickSetupPreview p;
  p.Model = model;
  proxy::ProxyManager* mgr = Core().proxyMgr.get();
  if (!mgr) {
    p.Blockers.push_back("设置管理器还没准备好，请重启 Deck 后再试 / settings manager not ready, restart Deck");
    return p;
  }
  auto settings = mgr->GetSettings();
  p.Endpoint = std::string(TrimSpace(settings.APIEndpoint));
  std::string key = settings.BuildToolAPIKey();
  if (p.Endpoint.empty()) p.Blockers.push_back("还没有填写服务地址：到「设置」里填写后再来 / no API endpoint configured");
  if (key.empty()) {
    p.Blockers.push_back("还没有登录账号，也没有填写访问密钥：先登录或填写密钥 / no account login and no API key");
  }
  auto tools = installedTools();
  for (const auto& tool : tools) {
    QuickSetupRow row;
    row.Tool = tool;
    if (Installers().currentEndpoint) row.CurrentEndpoint = Installers().currentEndpoint(tool);
    if (!p.Endpoint.empty()) {
      row.TargetEndpoint = ToolEndpoint(tool, p.Endpoint);
      row.AlreadyTarget = trimSlashes(row.CurrentEndpoint) == trimSlashes(row.TargetEndpoint);
    }
    p.Rows.push_back(std::move(row));
  }
  if (tools.empty()) p.Blockers.push_back("还没有安装任何工具：先到「开始」页安装 / no tool is installed yet");
  p.Ready = p.Blockers.empty();
  if (p.Ready) storeTicket(quickSetupKey(model, p.Endpoint, key, tools));
  return p;
}

Map QuickSetup(const std::string& model) {
  proxy::ProxyManager* mgr = Core().proxyMgr.get();
  if (!mgr) return {{"error", "proxy manager not initialized"}};
  auto settings = mgr->GetSettings();
  std::string endpoint(TrimSpace(settings.APIEndpoint));
  std::string key = settings.BuildToolAPIKey();
  if (endpoint.empty()) return {{"error", "API endpoint not configured"}};
  if (key.empty()) return {{"error", "no API key or user token configured"}};
  auto tools = installedTools();
  if (!takeTicket(quickSetupKey(model, endpoint, key, tools))) {
    return {{"error",
             "需要先预览并确认这次改动（预览已过期或内容已变化）/ preview and confirm first (call PreviewQuickSetup; "
             "the preview expired or the plan changed)"}};
  }
  settings.Model = model;
  if (auto r = mgr->SaveSettings(settings); !r) return {{"error", Sprintf("failed to save settings: %v", r.error())}};

  Map out;
  bool skipped = false;
  for (const auto& tool : tools) {
    std::string base = ToolEndpoint(tool, endpoint);
    if (auto b = quickSetupBackup(tool, base); !b) {
      out[tool] = Sprintf("已跳过：无法备份现有配置，未覆盖 / skipped: snapshot of existing config failed: %v", b.error());
      skipped = true;
      continue;
    }
    if (auto r = configureTool(tool, base, key); !r) out[tool] = Sprintf("proxy: %v", r.error());
  }
  if (model.empty()) return out;
  if (skipped) {
    out["model"] = "未写入模型：有工具因无法备份被跳过，为避免改动未备份的配置 / model not written: some tools were skipped for lack of a backup";
    return out;
  }
  if (!Installers().configureAllModels) {
    out["model"] = Sprintf("model: %s", kNoInstaller);
    return out;
  }
  for (const auto& [tool, err] : Installers().configureAllModels(model, settings.ToolModels)) {
    std::string msg = "model: " + err;
    auto& slot = out[tool];
    slot = slot.empty() ? msg : slot + "; " + msg;
  }
  return out;
}

Map ConfigureAllProxy() {
  proxy::ProxyManager* mgr = Core().proxyMgr.get();
  if (!mgr) return {{"error", "proxy manager not initialized"}};
  auto s = mgr->GetSettings();
  // Refuse what ConfigureAllToolsRelay refuses: writing an empty endpoint or
  // key into every tool would break them all at once.
  if (s.APIEndpoint.empty()) return {{"error", "API endpoint not configured"}};
  if (s.APIKey.empty()) return {{"error", "no API key or user token configured"}};
  return configureAllWithSnapshots(s.APIEndpoint, s.APIKey);
}

Map ConfigureAllToolsRelay() {
  proxy::ProxyManager* mgr = Core().proxyMgr.get();
  if (!mgr) return {{"error", "proxy manager not initialized"}};
  auto s = mgr->GetSettings();
  if (s.APIEndpoint.empty()) return {{"error", "API endpoint not configured"}};
  std::string key = s.BuildToolAPIKey();
  if (key.empty()) return {{"error", "no API key or user token configured"}};
  return configureAllWithSnapshots(s.APIEndpoint, key);
}

}  // namespace deck::app
