#include <unistd.h>

#include <algorithm>

#include "app/app.h"
#include "app/shellmenu/register.h"
#include "app/tools/launch.h"
#include "appconfig/settings.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "datadir/datadir.h"
#include "platform/process/process.h"
#include "shellmenu/platform.h"
#include "uiruntime/uiruntime.h"

namespace deck::bind {

template <>
struct TsRecord<shellmenu::RegChange> {
  static constexpr std::string_view kName = "ShellMenuChange";
  static std::string Declaration() {
    return "export interface ShellMenuChange {\n  op: 'set' | 'delete-value' | 'delete-key' | 'write-file'\n  key: string\n"
           "  name: string\n  type?: string\n  value?: string\n  exists: boolean\n  old?: string\n"
           "  unchanged: boolean\n}\n";
  }
};

template <>
struct TsRecord<shellmenu::BackupInfo> {
  static constexpr std::string_view kName = "ShellMenuBackup";
  static std::string Declaration() {
    return "export interface ShellMenuBackup {\n  file: string\n  createdAt: string\n  reason: string\n"
           "  keyCount: number\n  items: string[]\n}\n";
  }
};

template <>
struct TsRecord<app::ShellMenuOverview> {
  static constexpr std::string_view kName = "ShellMenuOverview";
  static std::string Declaration() {
    return "export interface ShellMenuItem {\n  id: string\n  label: string\n  icon: string\n  command: string\n"
           "  tool?: string\n}\n\n"
           "export interface ShellMenuStatus {\n  installed: boolean\n  partial: boolean\n  items: string[]\n"
           "  installedExe: string\n  backupCount: number\n  win11: boolean\n  build: number\n"
           "  classicMenu: boolean\n}\n\n"
           "export interface ShellMenuOverview {\n  supported: boolean\n  reason?: string\n"
           "  status: ShellMenuStatus\n  available: ShellMenuItem[]\n  exePath: string\n  stale: boolean\n}\n";
  }
};

template <>
struct TsRecord<app::ShellMenuResult> {
  static constexpr std::string_view kName = "ShellMenuResult";
  static std::string Declaration() {
    return "export interface ShellMenuResult {\n  backupFile: string\n  items: string[]\n}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

namespace {

std::atomic<int> shellMenuBusy{0};

Result<std::string> ownExecutable() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Fail(ErrnoError("readlink /proc/self/exe", errno));
  const std::string path(buf, static_cast<size_t>(n));
  auto resolved = ResolveLinks(path);
  return CleanPath(resolved ? *resolved : path);
}

ShellMenuProviders defaults() {
  ShellMenuProviders p;
  p.backupDir = [] { return JoinPath(datadir::AppDataBaseDir(), "shellmenu"); };
  p.registry = [] { return shellmenu::PlatformRegistry(JoinPath(datadir::AppDataBaseDir(), "shellmenu")); };
  p.exePath = ownExecutable;
  p.language = [] {
    auto s = appconfig::LoadAppSettings();
    if (!s || s->language.empty()) return std::string("zh");
    return s->language;
  };
  p.lookPath = [](std::string_view name) { return platform::process::LookPath(name); };
  p.emit = [](const std::string& event) {
    if (App* app = ActiveApp()) uiruntime::EventsEmit(app->Context(), event);
  };
  return p;
}

Result<shellmenu::Manager> shellMenuManager() {
  auto reg = shellMenuProviders().registry();
  if (!reg) return Fail(reg.error());
  return shellmenu::Manager(*reg, shellMenuProviders().backupDir());
}

Result<shellmenu::Spec> shellMenuSpec() {
  auto exe = shellMenuProviders().exePath();
  if (!exe) return Fail(Error("failed: 无法确定 Deck 程序路径: " + exe.error().message()));
  return shellmenu::Build(*exe, shellMenuInstalledTools(), shellMenuProviders().language());
}

struct selected {
  shellmenu::Manager mgr;
  shellmenu::Spec spec;
};

Result<selected> shellMenuSelected(const std::vector<std::string>& ids, bool allTools) {
  auto mgr = shellMenuManager();
  if (!mgr) return Fail(mgr.error());
  auto spec = shellMenuSpec();
  if (!spec) return Fail(spec.error());
  auto narrowed = spec->Select(ids, allTools);
  if (!narrowed) return Fail(narrowed.error());
  return selected{std::move(*mgr), std::move(*narrowed)};
}

std::vector<std::string> shellMenuItemIDs(const shellmenu::Spec& spec) {
  std::vector<std::string> out;
  for (const auto& it : spec.Items) out.push_back(it.ID);
  return out;
}

// The keys are written, but the file managers were not told: say so rather
// than report a menu that does not show.
Result<void> projected(const shellmenu::Manager& mgr) {
  auto* hive = dynamic_cast<shellmenu::hiveRegistry*>(&mgr.registry());
  if (hive == nullptr || hive->projectionError().empty()) return {};
  return Fail(Errorf("failed: 右键菜单已写入注册表,但文件管理器的菜单文件没有写成: %s", hive->projectionError()));
}

// The shared shape of the three changes: one at a time, an event on success.
template <class F>
Result<ShellMenuResult> exclusive(F&& op) {
  int idle = 0;
  if (!shellMenuBusy.compare_exchange_strong(idle, 1)) return Fail(Error(std::string(kShellMenuBusy)));
  Result<ShellMenuResult> r = [&]() -> Result<ShellMenuResult> {
    try {
      return op();
    } catch (const std::exception& e) {
      return Fail(Error(std::string("failed: ") + e.what()));
    }
  }();
  shellMenuBusy.store(0);
  if (r && shellMenuProviders().emit) shellMenuProviders().emit("shellmenu:changed");
  return r;
}

}  // namespace

ShellMenuProviders& shellMenuProviders() {
  static ShellMenuProviders p = defaults();
  return p;
}

void to_json(nlohmann::ordered_json& j, const ShellMenuOverview& o) {
  j = nlohmann::ordered_json::object();
  j["supported"] = o.supported;
  if (!o.reason.empty()) j["reason"] = o.reason;
  j["status"] = o.status;
  j["available"] = nlohmann::ordered_json::array();
  for (const auto& it : o.available) j["available"].push_back(it);
  j["exePath"] = o.exePath;
  j["stale"] = o.stale;
}

void to_json(nlohmann::ordered_json& j, const ShellMenuResult& r) {
  j = nlohmann::ordered_json::object();
  j["backupFile"] = r.backupFile;
  j["items"] = r.items;
}

std::vector<std::string> shellMenuInstalledTools() {
  std::vector<std::string> out;
  for (const auto& [id, spec] : launchTable()) {
    if (shellMenuProviders().lookPath(spec.Bin)) out.push_back(id);
  }
  std::ranges::sort(out);
  return out;
}

Result<ShellMenuOverview> ShellMenuStatus() {
  auto mgr = shellMenuManager();
  if (!mgr) return Fail(mgr.error());
  auto st = mgr->GetStatus();
  if (!st) return Fail(st.error());
  auto spec = shellMenuSpec();
  if (!spec) return Fail(spec.error());
  ShellMenuOverview o;
  o.supported = true;  // the hive always exists here
  o.status = std::move(*st);
  o.available = spec->Items;
  o.exePath = spec->Exe;
  // Paths compare exactly on this system.
  o.stale = o.status.installed && !o.status.installedExe.empty() && CleanPath(o.status.installedExe) != CleanPath(o.exePath);
  return o;
}

Result<std::vector<shellmenu::RegChange>> ShellMenuPreview(const std::vector<std::string>& ids, bool allTools) {
  auto sel = shellMenuSelected(ids, allTools);
  if (!sel) return Fail(sel.error());
  // On this system the menu is the file managers' files: those are the change to show.
  if (auto* hive = dynamic_cast<shellmenu::hiveRegistry*>(&sel->mgr.registry())) {
    return shellmenu::ProjectionPreview(sel->spec, hive->dirs());
  }
  return sel->mgr.Preview(sel->spec);
}

Result<ShellMenuResult> ShellMenuInstall(const std::vector<std::string>& ids, bool allTools) {
  return exclusive([&]() -> Result<ShellMenuResult> {
    auto sel = shellMenuSelected(ids, allTools);
    if (!sel) return Fail(sel.error());
    auto name = sel->mgr.Install(sel->spec);
    if (!name) return Fail(name.error());
    if (auto p = projected(sel->mgr); !p) return Fail(p.error());
    return ShellMenuResult{*name, shellMenuItemIDs(sel->spec)};
  });
}

Result<ShellMenuResult> ShellMenuUninstall() {
  return exclusive([]() -> Result<ShellMenuResult> {
    auto mgr = shellMenuManager();
    if (!mgr) return Fail(mgr.error());
    auto name = mgr->Uninstall();
    if (!name) return Fail(name.error());
    if (auto p = projected(*mgr); !p) return Fail(p.error());
    return ShellMenuResult{*name, {}};
  });
}

Result<ShellMenuResult> ShellMenuRestore(const std::string& backup) {
  return exclusive([&]() -> Result<ShellMenuResult> {
    auto mgr = shellMenuManager();
    if (!mgr) return Fail(mgr.error());
    auto name = mgr->Restore(backup);
    if (!name) return Fail(name.error());
    if (auto p = projected(*mgr); !p) return Fail(p.error());
    ShellMenuResult r{*name, {}};
    if (auto st = mgr->GetStatus()) r.items = st->items;
    return r;
  });
}

Result<std::vector<shellmenu::BackupInfo>> ShellMenuBackups() {
  auto mgr = shellMenuManager();
  if (!mgr) return Fail(mgr.error());
  return mgr->ListBackups();
}

Result<void> RegisterShellMenuBindings(bind::BindingTable& table) {
  if (auto r = table.Register("ShellMenuStatus", [] { return ShellMenuStatus(); }); !r) return r;
  if (auto r = table.Register("ShellMenuPreview", [](const std::vector<std::string>& ids, bool allTools) {
        return ShellMenuPreview(ids, allTools);
      });
      !r) {
    return r;
  }
  if (auto r = table.Register("ShellMenuInstall", [](const std::vector<std::string>& ids, bool allTools) {
        return ShellMenuInstall(ids, allTools);
      });
      !r) {
    return r;
  }
  if (auto r = table.Register("ShellMenuUninstall", [] { return ShellMenuUninstall(); }); !r) return r;
  if (auto r = table.Register("ShellMenuBackups", [] { return ShellMenuBackups(); }); !r) return r;
  return table.Register("ShellMenuRestore", [](const std::string& name) { return ShellMenuRestore(name); });
}

}  // namespace deck::app
