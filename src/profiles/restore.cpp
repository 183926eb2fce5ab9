// Restore: each ledger's revert spec handed to the applier without force, so
// a later edit by the user is kept (key by key) or refuses the restore; the
// ledger goes only after the file is back.
#include <set>

#include "appfiles/appfiles.h"
#include "base/strings.h"
#include "profiles/manager.h"

namespace deck::profiles {

Result<RestoreResult> Manager::Restore(std::string_view id) {
  std::lock_guard lock(mu_);
  auto tools = store_.StateTools();
  if (!tools) return Fail(tools.error());
  const bool every = id.empty() || id == "all";
  RestoreResult out;
  for (const auto& tool : *tools) {
    auto state = store_.LoadState(tool);
    if (!state) {
      // A ledger that cannot be read belongs to no profile we can tell, so
      // it is reported whatever was asked for.
      out.Outcomes.push_back(ToolOutcome{.Tool = tool, .Status = std::string(kStatusFailed),
                                         .Reason = state.error().message()});
      continue;
    }
    if (!*state) continue;
    if (!every && (*state)->ProfileID != id) continue;
    out.Outcomes.push_back(restoreOne(**state));
  }
  return out;
}

ToolOutcome Manager::restoreOne(const ToolState& state) {
  ToolOutcome o{.Tool = state.Tool, .FilePath = state.FilePath};
  auto failed = [&](std::string reason) {
    o.Status = std::string(kStatusFailed);
    o.Reason = std::move(reason);
    return o;
  };
  auto spec = decodeSpec(state);
  if (!spec) return failed(spec.error().message());
  if (!deps_.Applier) return failed("还原没有返回结果,配置文件未改动;请重试");

  configapply::RevertResult r;
  {
    std::unique_lock<std::mutex> settings_lock;
    if (usesAgentSettingsLock(state.Tool)) settings_lock = std::unique_lock(appfiles::ClaudeSettingsMu());
    r = deps_.Applier->Revert(*spec, false);
  }
  if (!r.Success) {
    if (!r.Conflicts.empty()) {
      std::vector<std::string> reasons;
      for (const auto& c : r.Conflicts) reasons.push_back(c.Reason);
      return failed("文件在应用之后被改动过(" + Join(reasons, ";") +
                    "),为避免覆盖已拒绝还原;检查该文件后重试,或在档案页丢弃该工具的账本");
    }
    std::string reason = "还原失败,配置文件保持原样;检查文件是否被占用后重试";
    if (!r.RawError.empty()) reason += "(" + r.RawError + ")";
    return failed(std::move(reason));
  }
  std::set<std::string> kept;
  for (const auto& k : r.Kept) {
    o.Kept.push_back({.Path = k.Path, .Key = k.Key, .Reason = k.Reason});
    kept.insert(k.Key);
  }
  o.Keys = specKeys(*spec, kept);
  o.Status = std::string(r.Restored.empty() && r.Removed.empty() ? kStatusUnchanged : kStatusWritten);
  if (auto d = store_.DeleteState(state.Tool); !d) {
    o.Status = std::string(kStatusFailed);
    o.Reason = "配置已还原,但没能删除账本:" + d.error().message();
  }
  return o;
}

}  // namespace deck::profiles
