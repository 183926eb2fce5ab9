// The snapshots of a tool's main configuration file, from the front-end.
#include <nlohmann/json.hpp>

#include "app/bindings.h"
#include "app/services.h"
#include "app/toolconfig_access.h"
#include "base/fmt.h"
#include "snapshot/snapshot.h"

namespace deck::bind {

template <>
struct TsRecord<snapshot::SnapshotMeta> {
  static constexpr std::string_view kName = "SnapshotMeta";
  static std::string Declaration() {
    return "export interface SnapshotMeta {\n  id: string\n  tool: string\n  label: string\n  createdAt: string\n"
           "  size: number\n}\n";
  }
};

}  // namespace deck::bind

namespace deck::app {

namespace {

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
            auto content = (*store)->Restore(tool, id);
            if (!content) return Fail(content.error());
            return WriteToolConfig(tool, *content);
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
  return table.Register(
      "ClearToolSnapshots",
      [](std::string tool) -> Result<int> {
        auto store = Snapshots();
        if (!store) return Fail(store.error());
        return (*store)->ClearTool(tool);
      },
      {"tool"});
}

}  // namespace deck::app
