// The snapshots of a tool's main configuration file, from the front-end.
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/configs/change_audit.h"
#include "app/configs/register.h"
#include "app/configs/original_config.h"
#include "app/services.h"
#include "app/tools/toolconfig_access.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "envmgr/envmgr.h"
#include "snapshot/snapshot.h"
#include "uiruntime/uiruntime.h"

namespace deck::bind {

template <>
struct TsRecord<snapshot::SnapshotMeta> {
  static constexpr std::string_view kName = "SnapshotMeta";
  static std::string Declaration() {
    return "export interface SnapshotMeta {\n  id: string\n  tool: string\n  label: string\n  createdAt: string\n"
           "  size: number\n}\n";
  }
};

std::string TsRecord<app::ToolConfigResult>::Declaration() {
  return "export interface ToolConfigResult {\n  tool: string\n  success: boolean\n  message: string\n"
         "  needsInit?: boolean\n  initCommand?: string\n}\n";
}

template <>
struct TsRecord<app::OriginalConfigBackup> {
  static constexpr std::string_view kName = "OriginalConfigBackup";
  static std::string Declaration() {
    return "export interface OriginalConfigBackup {\n  tool: string\n  available: boolean\n  createdAt: string\n"
           "  snapshotId: string\n}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

void to_json(nlohmann::ordered_json& j, const ToolConfigResult& r) { j = ToJSON(r); }
void from_json(const nlohmann::ordered_json& j, ToolConfigResult& r) {
  r.tool = j.value("tool", std::string());
  r.success = j.value("success", false);
  r.message = j.value("message", std::string());
  r.needsInit = j.value("needsInit", false);
  r.initCommand = j.value("initCommand", std::string());
}
void to_json(nlohmann::ordered_json& j, const OriginalConfigBackup& b) {
  j = nlohmann::ordered_json{
      {"tool", b.tool}, {"available", b.available}, {"createdAt", b.createdAt}, {"snapshotId", b.snapshotId}};
}
void from_json(const nlohmann::ordered_json& j, OriginalConfigBackup& b) {
  b.tool = j.value("tool", std::string());
  b.available = j.value("available", false);
  b.createdAt = j.value("createdAt", std::string());
  b.snapshotId = j.value("snapshotId", std::string());
}

namespace {

using Json = nlohmann::ordered_json;

// The tools whose API keys are listed, in this order.
const std::vector<std::string> kKeyTools = {"quarn", "claude", "codex", "gemini", "picoclaw", "nullclaw", "zeroclaw", "openclaw"};

Error Unavailable(std::string_view what) { return Error(Sprintf("%s not available", what)); }

// Calls of the same page that only forward to their owners.
Result<void> RegisterWorkspaceBindings(bind::BindingTable& table) {
  // The key manager holds no state; one serves every call.
  static const envmgr::Manager keys;
  GuardHooks().listAllKeys = [](const std::vector<std::string>& tools) -> Result<Json> {
    auto list = keys.ListAllKeys(tools);
    if (!list) return Fail(list.error());
    return Json(*list);
  };
  GuardHooks().updateKey = [](const std::string& tool, const std::string& key,
                              const std::string& value) -> Result<void> { return keys.UpdateKey(tool, key, value); };
  if (auto r = table.Register(
          "GetContextFile",
          [](std::string tool, std::string scope) -> Result<Json> {
            const auto& hook = GuardHooks().getContextFile;
            if (!hook) return Fail(Unavailable("context file manager"));
            return hook(tool, scope, "");
          },
          {"tool", "scope"});
      !r) {
    return r;
  }
  if (auto r = table.Register("OpenFolderAndScanContext",
                              []() -> Result<Json> {
                                App* app = ActiveApp();
                                uiruntime::OpenDialogOptions opts;
                                opts.title = "Select Project Folder";
                                auto dir = uiruntime::OpenDirectoryDialog(
                                    app ? app->Context() : platform::shell::WindowContext(), opts);
                                if (!dir) return Fail(dir.error());
                                if (dir->empty()) return Fail("no directory selected");
                                const auto& hook = GuardHooks().scanProjectDir;
                                if (!hook) return Fail(Unavailable("context file manager"));
                                return hook(*dir);
                              });
      !r) {
    return r;
  }
  if (auto r = table.Register("ClearAllUserPrompts",
                              []() -> Result<int> {
                                const auto& hook = GuardHooks().clearAllUserPrompts;
                                if (!hook) return Fail("prompt store not initialized");
                                return hook();
                              });
      !r) {
    return r;
  }
  if (auto r = table.Register("ListAllAPIKeys",
                              []() -> Result<Json> {
                                const auto& hook = GuardHooks().listAllKeys;
                                if (!hook) return Fail(Unavailable("API key manager"));
                                return hook(kKeyTools);
                              });
      !r) {
    return r;
  }
  return table.Register(
      "UpdateAPIKey",
      [](std::string tool, std::string key_name, std::string value) -> Result<void> {
        const auto& hook = GuardHooks().updateKey;
        if (!hook) return Fail(Unavailable("API key manager"));
        return hook(tool, key_name, value);
      },
      {"tool", "keyName", "value"});
}

Result<const snapshot::Store*> Snapshots() {
  const snapshot::Store* store = Core().snapshotStr.get();
  if (store == nullptr) return Fail("snapshot store not initialized");
  return store;
}

}  // namespace

Result<void> RegisterSnapshotBindings(bind::BindingTable& table) {
  if (auto r = table.Register(
          "TakeConfigSnapshot",
          [](std::string tool, std::string label) -> Result<void> {
            auto store = Snapshots();
            if (!store) return Fail(store.error());
            auto info = ReadToolConfig(tool);
            if (!info) return Fail(Errorf("failed to read config for snapshot: %w", info.error()));
            return (*store)->Take(tool, label, info->content);
          },
          {"tool", "label"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "ListConfigSnapshots",
          [](std::string tool) -> Result<std::vector<snapshot::SnapshotMeta>> {
            auto store = Snapshots();
            if (!store) return Fail(store.error());
            return (*store)->List(tool);
          },
          {"tool"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "RestoreConfigSnapshot",
          [](std::string tool, std::string id) -> Result<void> {
            auto store = Snapshots();
            if (!store) return Fail(store.error());
            auto restore = [&]() -> Result<void> {
              auto content = (*store)->Restore(tool, id);
              if (!content) return Fail(content.error());
              // The file as it stands is kept first, so a restore can itself be undone.
              if (auto current = ReadToolConfig(tool);
                  current && current->exists && !TrimSpace(current->content).empty()) {
                if (auto r = (*store)->Take(tool, kLabelPreRestore, current->content); !r) {
                  return Fail(Errorf("could not back up the current config, restore aborted: %w", r.error()));
                }
              }
              return WriteToolConfig(tool, *content);
            };
            auto r = restore();
            RecordSnapshotRestore(tool, id, r);
            return r;
          },
          {"tool", "id"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "DeleteConfigSnapshot",
          [](std::string tool, std::string id) -> Result<void> {
            auto store = Snapshots();
            if (!store) return Fail(store.error());
            return (*store)->Delete(tool, id);
          },
          {"tool", "id"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "DiffConfigSnapshots",
          [](std::string tool, std::string id1, std::string id2) -> Result<std::string> {
            auto store = Snapshots();
            if (!store) return Fail(store.error());
            return (*store)->Diff(tool, id1, id2);
          },
          {"tool", "id1", "id2"});
      !r) {
    return r;
  }
  if (auto r = table.Register("ClearAllSnapshots",
                              []() -> Result<int> {
                                auto store = Snapshots();
                                if (!store) return Fail(store.error());
                                return (*store)->ClearAll();
                              });
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "ClearToolSnapshots",
          [](std::string tool) -> Result<int> {
            auto store = Snapshots();
            if (!store) return Fail(store.error());
            return (*store)->ClearTool(tool);
          },
          {"tool"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "GetOriginalConfigBackup",
          [](std::string tool) -> Result<OriginalConfigBackup> { return GetOriginalConfigBackup(tool); }, {"tool"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "RestoreOriginalToolConfig",
          [](std::string tool) {
            // Putting back the text from before the first connect is the tool's disconnect.
            auto r = RestoreOriginalToolConfig(tool);
            if (r) RecordToolChange(kToolDisconnectOp, *r);
            return r;
          },
          {"tool"});
      !r) {
    return r;
  }
  return RegisterWorkspaceBindings(table);
}

}  // namespace deck::app
