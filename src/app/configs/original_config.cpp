#include "app/configs/original_config.h"

#include <algorithm>

#include "app/services.h"
#include "app/tools/toolconfig_access.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace deck::app {

namespace {

bool IsClaw(std::string_view tool) {
  return tool == "picoclaw" || tool == "zeroclaw" || tool == "nullclaw" || tool == "openclaw";
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string TrimBase(std::string_view base) {
  std::string_view b = TrimSpace(base);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  return Lower(b);
}

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

}  // namespace

nlohmann::ordered_json ToJSON(const ToolConfigResult& r) {
  nlohmann::ordered_json j{{"tool", r.tool}, {"success", r.success}, {"message", r.message}};
  if (r.needsInit) j["needsInit"] = true;
  if (!r.initCommand.empty()) j["initCommand"] = r.initCommand;
  return j;
}

GatewayGuardHooks& GuardHooks() {
  static GatewayGuardHooks hooks;
  return hooks;
}

std::string gatewayBaseURL() {
  if (GuardHooks().gatewayBaseURL) return GuardHooks().gatewayBaseURL();
  return std::string(kDefaultGatewayBaseURL);
}

bool contentPointsAtGateway(std::string_view content, std::string_view base) {
  std::string g = TrimBase(base);
  if (g.empty()) return false;
  std::string c = Lower(content);
  if (c.find(g) != std::string::npos) return true;
  auto swap = [&](std::string_view from, std::string_view to) {
    auto at = g.find(from);
    if (at == std::string::npos) return false;
    std::string alt = g;
    alt.replace(at, from.size(), to);
    return c.find(alt) != std::string::npos;
  };
  if (g.find("localhost") != std::string::npos) return swap("localhost", "127.0.0.1");
  if (g.find("127.0.0.1") != std::string::npos) return swap("127.0.0.1", "localhost");
  return false;
}

bool contentLooksGatewayBound(std::string_view content, std::string_view base) {
  return contentPointsAtGateway(content, base) || Lower(content).find(kGatewayTokenPrefix) != std::string::npos;
}

bool isOriginalLabel(std::string_view label) {
  return label.find(kLabelPreDeckSetup) != std::string_view::npos ||
         label.find(kLabelPreConnect) != std::string_view::npos;
}

bool isToolBoundToGateway(const std::string& tool, const std::string& base) {
  if (GuardHooks().isToolBoundToGateway) return GuardHooks().isToolBoundToGateway(tool, base);
  auto info = ReadToolConfig(tool);
  if (!info || !info->exists) return false;
  std::string g = TrimBase(base);
  if (g.empty()) return false;
  std::string c = Lower(info->content);
  return c.find(g) != std::string::npos || c.find(g + "/v1") != std::string::npos;
}

Result<bool> takeOriginalIn(const snapshot::Store& store, const std::string& folder, std::string_view content) {
  if (auto list = store.List(folder)) {
    for (const auto& m : *list) {  // newest first
      if (m.Label != kLabelPreDeckSetup) continue;
      if (auto kept = store.Restore(folder, m.ID); kept && *kept == content) return false;
      break;
    }
  }
  if (auto r = store.Take(folder, kLabelPreDeckSetup, content); !r) return Fail(r.error());
  return true;
}

Result<bool> snapshotOriginalTaken(const std::string& tool, std::string_view base) {
  const snapshot::Store* store = Core().snapshotStr.get();
  if (store == nullptr || isToolBoundToGateway(tool, std::string(base))) return false;
  auto info = ReadToolConfig(tool);
  if (!info || !info->exists || Blank(info->content) || contentLooksGatewayBound(info->content, base)) return false;
  auto first = takeOriginalIn(*store, tool + std::string(kOriginalSuffix), info->content);
  if (!first) return Fail(first.error());
  auto second = takeOriginalIn(*store, tool, info->content);
  // The first copy, when written, stays; the error tells the caller the
  // tool's own folder lacks it.
  if (!second) return Fail(second.error());
  return *first || *second;
}

std::optional<FoundOriginal> findOriginalSnapshot(const snapshot::Store* store, const std::string& tool,
                                                  std::string_view base) {
  if (store == nullptr) return std::nullopt;
  struct cand {
    std::string key;
    snapshot::SnapshotMeta m;
  };
  std::vector<cand> cands;
  for (const std::string& key : {tool, tool + std::string(kOriginalSuffix)}) {
    auto list = store->List(key);
    if (!list) continue;
    for (const auto& m : *list) {
      if (isOriginalLabel(m.Label)) cands.push_back({key, m});
    }
  }
  std::stable_sort(cands.begin(), cands.end(),
                   [](const cand& a, const cand& b) { return a.m.CreatedAt > b.m.CreatedAt; });
  for (const auto& c : cands) {
    auto content = store->Restore(c.key, c.m.ID);
    if (!content || Blank(*content) || contentLooksGatewayBound(*content, base)) continue;
    return FoundOriginal{c.m, std::move(*content)};
  }
  return std::nullopt;
}

OriginalConfigBackup GetOriginalConfigBackup(const std::string& tool) {
  OriginalConfigBackup out;
  out.tool = tool;
  if (tool == "gemini" || tool == "codex") {
    out.available = isToolBoundToGateway(tool, gatewayBaseURL());
    return out;
  }
  if (auto found = findOriginalSnapshot(Core().snapshotStr.get(), tool, gatewayBaseURL())) {
    out.available = true;
    out.createdAt = found->meta.CreatedAt;
    out.snapshotId = found->meta.ID;
    return out;
  }
  if (IsClaw(tool) && GuardHooks().clawHasRestorePoint && GuardHooks().clawHasRestorePoint(tool)) {
    out.available = true;
  }
  return out;
}

Result<ToolConfigResult> RestoreOriginalToolConfig(const std::string& tool) {
  const GatewayGuardHooks& hooks = GuardHooks();
  if (!hooks.setConnected) return Fail("services not initialized");
  auto unavailable = [](std::string_view what) { return Fail(Sprintf("%s not available", what)); };
  if (tool == "gemini") return hooks.disconnectGemini ? hooks.disconnectGemini() : unavailable("gemini disconnect");
  if (tool == "codex") return hooks.disconnectCodex ? hooks.disconnectCodex() : unavailable("codex disconnect");
  if (IsClaw(tool)) return hooks.disconnectClaw ? hooks.disconnectClaw(tool) : unavailable("claw disconnect");

  ToolConfigResult res;
  res.tool = tool;
  const snapshot::Store* store = Core().snapshotStr.get();
  auto found = findOriginalSnapshot(store, tool, gatewayBaseURL());
  if (!found) {
    res.message = "没有找到连接前的原始配置备份，已保持现状不做任何修改 / no original-config backup found; nothing was changed";
    return res;
  }
  if (auto current = ReadToolConfig(tool); current && current->exists && !Blank(current->content)) {
    if (auto r = store->Take(tool, kLabelPreRestore, current->content); !r) {
      res.message = Sprintf("无法先备份当前配置，已取消还原 / could not back up the current config, restore aborted: %v",
                            r.error());
      return res;
    }
  }
  if (auto r = WriteToolConfig(tool, found->content); !r) {
    res.message = Sprintf("还原失败 / restore failed: %v", r.error());
    return res;
  }
  (void)hooks.setConnected(tool, false);
  res.success = true;
  res.message = Sprintf("已还原到连接前的配置 (%s) / restored original config from %s", found->meta.CreatedAt,
                        found->meta.ID);
  return res;
}

}  // namespace deck::app
