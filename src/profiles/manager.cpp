/*
 * Holds the part of the Manager that saves profiles, lists ledgers and discards them, along with
 * the cleaning and decoding helpers this needs. A profile is cleaned, checked for vanished
 * channels, stamped and then put into the store. For the list, each ledger's stored revert spec is
 * decoded and reduced to the keys it covers.
 */
#include "profiles/manager.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"

namespace deck::profiles {

namespace {

namespace cfa = configapply;

// Adapts the engine's applier to this namespace's Applier interface, so that another
// implementation can take its place, as the counting one in the tests does.
class JournalApplier final : public Applier {
 public:
  explicit JournalApplier(std::shared_ptr<const cfa::Applier> a) : a_(std::move(a)) {}
  cfa::ApplyResult Apply(const cfa::ChangePlan& plan) override { return a_->Apply(plan); }
  cfa::RevertResult Revert(const cfa::RevertSpec& spec, bool force) override { return a_->Revert(spec, force); }
  Result<cfa::Transaction> Transaction(std::string_view tx_id) override { return a_->GetTransaction(tx_id); }

 private:
  std::shared_ptr<const cfa::Applier> a_;
};

// Drops entries whose tool ID or trimmed value is empty. If two spellings share a canonical ID,
// the later one in key order overwrites the earlier.
std::map<std::string, std::string> cleanKeys(const std::map<std::string, std::string>& m) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : m) {
    std::string key = toolreg::CanonicalToolID(k);
    std::string val(TrimSpace(v));
    if (key.empty() || val.empty()) continue;
    out[key] = std::move(val);
  }
  return out;
}

}  // namespace

std::shared_ptr<Applier> WrapApplier(std::shared_ptr<const configapply::Applier> applier) {
  return std::make_shared<JournalApplier>(std::move(applier));
}

std::map<std::string, std::string> cleanMapping(const std::map<std::string, std::string>& m) { return cleanKeys(m); }
std::map<std::string, std::string> cleanModels(const std::map<std::string, std::string>& m) { return cleanKeys(m); }

Time Manager::now() const { return deps_.Now ? deps_.Now() : Now(); }

std::optional<toolreg::Tool> Manager::lookup(std::string_view tool) const {
  return deps_.Lookup ? deps_.Lookup(tool) : toolreg::Lookup(tool);
}

std::optional<toolreg::ProfileTarget> Manager::target(std::string_view tool) const {
  return deps_.Target ? deps_.Target(tool) : toolreg::LookupProfileTarget(tool);
}

// Tools whose channel no longer exists. Without a RelayExists callback nothing can be checked, so
// none are reported; an empty channel is not counted as gone.
std::vector<std::string> Manager::danglingTools(const ToolRelayMapping& mapping) const {
  std::vector<std::string> out;
  if (!deps_.RelayExists) return out;
  for (const auto& [tool, channel] : mapping) {
    if (!channel.empty() && !deps_.RelayExists(channel)) out.push_back(tool);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<Profile> Manager::Save(Profile p) {
  p.Name = std::string(TrimSpace(p.Name));
  if (p.Name.empty()) return Fail(Error("档案名称不能为空,请先给档案起个名字"));
  if (RuneCount(p.Name) > kMaxNameRunes) return Fail(Error("档案名称太长(最多 80 个字),请缩短后重试"));
  // Cleaning comes before the channel check, so that channels are looked up by their trimmed
  // names.
  p.Mapping = cleanMapping(p.Mapping);
  p.Models = cleanModels(p.Models);
  if (auto gone = danglingTools(p.Mapping); !gone.empty()) {
    return Fail(Errorf("档案里为 %s 选的渠道已不存在,请到渠道页确认后重新选择渠道再保存", Join(gone, "、")));
  }
  const Time t = now().UTC();
  // An ID means an update: the profile must exist already, and its stored creation time replaces
  // whatever the caller sent. Without an ID a new one is made, and both times are the same instant
  // t.
  if (!p.ID.empty()) {
    auto existing = store_.Get(p.ID);
    if (!existing) return Fail(existing.error());
    p.CreatedAt = existing->CreatedAt;
  } else {
    auto id = NewID();
    if (!id) return Fail(id.error());
    p.ID = *id;
    p.CreatedAt = t;
  }
  p.UpdatedAt = t;
  if (auto r = store_.Put(p); !r) return Fail(r.error());
  return p;
}

Result<Profile> Manager::SaveCurrent(std::string_view name, const ToolRelayMapping& mapping,
                                     const std::map<std::string, std::string>& models) {
  Profile p;
  p.Name = std::string(name);
  p.Mapping = mapping;
  p.Models = models;
  return Save(std::move(p));
}

// Broken JSON comes back as an error value, but a wrong shape makes get throw. Both end as the
// same message, which tells the user to discard the ledger.
Result<configapply::RevertSpec> decodeSpec(const ToolState& state) {
  auto j = json::Unmarshal(state.SpecJSON);
  if (j) {
    try {
      return j->get<configapply::RevertSpec>();
    } catch (const std::exception& e) {
      return Fail(Errorf("账本里的还原记录已损坏,请在档案页「丢弃账本」: %w", Error(e.what())));
    }
  }
  return Fail(Errorf("账本里的还原记录已损坏,请在档案页「丢弃账本」: %w", j.error()));
}

// Collects the dotted keys of the patches in all files, leaving out the excluded ones. The set
// removes duplicates and sorts, so ANTHROPIC_AUTH_TOKEN comes before ANTHROPIC_BASE_URL.
std::vector<std::string> specKeys(const configapply::RevertSpec& spec, const std::set<std::string>& excluded) {
  std::set<std::string> seen;
  for (const auto& f : spec.Files) {
    for (const auto& patch : f.Patches) {
      std::string key = dotted(patch.Path);
      if (!excluded.contains(key)) seen.insert(std::move(key));
    }
  }
  return {seen.begin(), seen.end()};
}

Result<std::vector<ToolStateView>> Manager::StateViews() const {
  auto tools = store_.StateTools();
  if (!tools) return Fail(tools.error());
  std::map<std::string, std::string> names;
  // A failed listing is tolerated: the rows then lack profile names, as does a row whose profile
  // has been deleted.
  if (auto all = store_.List()) {
    for (const auto& p : *all) names[p.ID] = p.Name;
  }
  std::vector<ToolStateView> out;
  for (const auto& tool : *tools) {
    ToolStateView row;
    row.Tool = tool;
    auto state = store_.LoadState(tool);
    // A ledger that fails to load or is gone by now still gives a row with its tool name, so the
    // user can see and discard it. If just the spec is damaged, the other fields are filled and
    // Keys stays empty.
    if (state && *state) {
      const ToolState& s = **state;
      row.ProfileID = s.ProfileID;
      if (auto it = names.find(s.ProfileID); it != names.end()) row.ProfileName = it->second;
      row.FilePath = s.FilePath;
      row.AppliedAt = s.AppliedAt;
      if (auto spec = decodeSpec(s)) row.Keys = specKeys(*spec, {});
    }
    out.push_back(std::move(row));
  }
  return out;
}

Result<void> Manager::DiscardState(std::string_view tool) {
  // Waits for the lock instead of reporting busy, so a ledger is not deleted while another holder
  // of mu_ is at work.
  std::lock_guard lock(mu_);
  return store_.DeleteState(toolreg::CanonicalToolID(tool));
}

}  // namespace deck::profiles
