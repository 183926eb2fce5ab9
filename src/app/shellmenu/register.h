// The folder context-menu area: what is installed and which entries can be
// offered, a preview of a selection, install, uninstall, the backups and a
// restore. One change runs at a time in the whole process; a second caller
// is refused, not queued. Each successful change sends "shellmenu:changed".
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/bindings.h"
#include "shellmenu/manager.h"

namespace deck::app {

Result<void> RegisterShellMenuBindings(bind::BindingTable& table);

struct ShellMenuOverview {
  bool supported = false;
  std::string reason;
  shellmenu::Status status;
  std::vector<shellmenu::Item> available;
  std::string exePath;
  bool stale = false;
};
void to_json(nlohmann::ordered_json& j, const ShellMenuOverview& o);

struct ShellMenuResult {
  std::string backupFile;
  std::vector<std::string> items;
};
void to_json(nlohmann::ordered_json& j, const ShellMenuResult& r);

// Replaceable for tests.
struct ShellMenuProviders {
  std::function<Result<std::shared_ptr<shellmenu::Registry>>()> registry;
  std::function<std::string()> backupDir;
  std::function<Result<std::string>()> exePath;
  std::function<std::string()> language;
  std::function<Result<std::string>(std::string_view name)> lookPath;
  std::function<void(const std::string& event)> emit;
};
ShellMenuProviders& shellMenuProviders();

inline constexpr std::string_view kShellMenuBusy = "busy: 另一项右键菜单操作还没结束,请稍后再试";

Result<ShellMenuOverview> ShellMenuStatus();
Result<std::vector<shellmenu::RegChange>> ShellMenuPreview(const std::vector<std::string>& ids, bool allTools);
Result<ShellMenuResult> ShellMenuInstall(const std::vector<std::string>& ids, bool allTools);
Result<ShellMenuResult> ShellMenuUninstall();
Result<std::vector<shellmenu::BackupInfo>> ShellMenuBackups();
Result<ShellMenuResult> ShellMenuRestore(const std::string& name);

std::vector<std::string> shellMenuInstalledTools();

}  // namespace deck::app
