#include "starterpack/manager.h"

#include <sys/stat.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace deck::starterpack {

namespace {

using OJ = nlohmann::ordered_json;

void appendOnce(std::vector<std::string>& list, const std::string& v) {
  if (!v.empty() && std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

}  // namespace

void to_json(OJ& j, const PackCard& v) {
  j = OJ{{"id", v.ID},         {"title", v.Title}, {"summary", v.Summary}, {"audience", v.Audience},
         {"tools", v.Tools},   {"skills", v.Skills}, {"mcp", v.MCP},       {"guard", v.Guard},
         {"hasPreset", v.HasPreset}, {"sources", v.Sources}, {"readyTool", v.ReadyTool}, {"applied", v.Applied}};
  if (!v.AppliedID.empty()) j["appliedId"] = v.AppliedID;
  if (v.Incomplete) j["incomplete"] = true;
  if (v.MissingCount != 0) j["missingCount"] = v.MissingCount;
  if (!v.Missing.empty()) j["missing"] = v.Missing;
  j["rulesPreview"] = v.RulesPreview;
}

void to_json(OJ& j, const PlanView& v) {
  OJ files = OJ::array();
  for (const auto& f : v.Files) {
    OJ o{{"path", f.Path}, {"kind", f.Kind}, {"summary", f.Summary}};
    if (!f.Diff.empty()) o["diff"] = f.Diff;
    if (f.Truncated) o["truncated"] = true;
    files.push_back(std::move(o));
  }
  OJ items = OJ::array();
  for (const auto& i : v.Items) items.push_back(i);
  j = OJ{{"token", v.Token},         {"packId", v.PackID},         {"packTitle", v.PackTitle},
         {"tool", v.Tool},           {"needsTool", v.NeedsTool},   {"preferredTools", v.PreferredTools},
         {"items", std::move(items)}, {"files", std::move(files)}, {"warnings", v.Warnings},
         {"hasChanges", v.HasChanges}, {"partial", v.Partial}};
}

std::string truncateUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut));
}

Result<std::shared_ptr<Manager>> NewManager(std::shared_ptr<const configapply::Applier> applier,
                                            const std::string& dir, Env env) {
  if (!applier) return Fail(Error("starterpack: applier required"));
  if (auto r = MkdirAll(dir, 0755); !r) return Fail(Errorf("starterpack: records dir: %w", r.error()));
  return std::make_shared<Manager>(withDefaults(std::move(env)), std::move(applier), dir);
}

std::vector<Record> loadRecords(const std::string& dir) {
  std::vector<Record> out;
  auto entries = ListDir(dir);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.is_dir || !HasPrefix(e.name, "sp-") || e.name.size() <= 5 || e.name.substr(e.name.size() - 5) != ".json") {
      continue;
    }
    const std::string id = e.name.substr(0, e.name.size() - 5);
    if (!validRecordID(id)) continue;
    auto text = ReadFile(JoinPath(dir, e.name));
    if (!text) continue;
    auto rec = DecodeRecord(*text);
    if (!rec) continue;
    rec->ID = id;
    out.push_back(std::move(*rec));
  }
  std::sort(out.begin(), out.end(), [](const Record& a, const Record& b) {
    return a.AppliedAt != b.AppliedAt ? a.AppliedAt > b.AppliedAt : a.ID > b.ID;
  });
  return out;
}

std::vector<PackCard> Manager::Catalog(const std::string& lang) const {
  std::map<std::string, const Record*> applied;
  const std::vector<Record> records = loadRecords(dir_);
  for (const auto& r : records) {
    if (r.Status == kStatusApplied) applied.emplace(r.PackID, &r);
  }
  std::vector<PackCard> out;
  for (const auto& p : Packs()) {
    PackCard c;
    c.ID = p.ID;
    c.Title = p.Title.Pick(lang);
    c.Summary = p.Summary.Pick(lang);
    c.Audience = p.Audience.Pick(lang);
    c.RulesPreview = p.Rules.Pick(lang);
    c.Tools = p.Tools;
    c.Guard = p.Guard;
    c.HasPreset = p.Preset.is_object() && p.Preset.size() > 0;
    for (const auto& id : p.Skills) {
      if (const OfficialSkill* s = OfficialSkillByID(id)) {
        c.Skills.push_back(s->Title.Pick(lang));
        appendOnce(c.Sources, s->Source);
      }
    }
    for (const auto& id : p.MCP) {
      if (const OfficialMCP* m = OfficialMCPByID(id)) {
        c.MCP.push_back(m->Title.Pick(lang));
        appendOnce(c.Sources, m->Source);
      }
    }
    for (const auto& tool : p.Tools) {
      if (profileFor(tool) && env_.Installed(tool)) {
        c.ReadyTool = tool;
        break;
      }
    }
    if (auto it = applied.find(p.ID); it != applied.end()) {
      c.Applied = true;
      c.AppliedID = it->second->ID;
      if (!it->second->Skipped.empty()) {
        c.Incomplete = true;
        c.MissingCount = static_cast<int>(it->second->Skipped.size());
        c.Missing = it->second->Skipped;
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

Result<PlanView> Manager::Preview(const Context& ctx, const std::string& pack_id, const Options& opts) {
  const StarterPack* pack = PackByID(pack_id);
  if (!pack) return Fail(Errorf("unknown starter pack: %q", pack_id));
  auto b = buildFull(ctx, opts.Tool, opts.Lang, env_, *pack);
  if (!b) return Fail(b.error());
  const Plan& plan = b->plan;
  PlanView v;
  v.PackID = pack->ID;
  v.PackTitle = pack->Title.Pick(opts.Lang);
  v.Tool = plan.Tool;
  v.NeedsTool = plan.NeedsTool;
  v.PreferredTools = plan.PreferredTools;
  v.Items = plan.Items;
  v.Warnings = plan.Warnings;
  v.HasChanges = plan.HasChanges();
  const bool skipped = std::any_of(plan.Items.begin(), plan.Items.end(),
                                   [](const PlanItem& i) { return i.Status == kStatusSkip; });
  v.Partial = skipped && !plan.NeedsTool ? v.HasChanges : false;
  for (const auto& c : plan.Change.Changes) {
    FileView f{c.Path, c.Kind, c.DiffSummary, c.UnifiedDiff, false};
    if (f.Diff.size() > kMaxDiffBytes) {
      f.Diff = truncateUTF8(f.Diff, kMaxDiffBytes);
      f.Truncated = true;
    }
    v.Files.push_back(std::move(f));
  }
  if (v.HasChanges) v.Token = park(std::move(*b), opts.Lang);
  return v;
}

std::string Manager::park(built b, const std::string& lang) {
  std::lock_guard lock(mu_);
  const Time t = clock();
  for (auto it = pending_.begin(); it != pending_.end();) {
    it = t.Sub(it->second.created) > kParkFor ? pending_.erase(it) : std::next(it);
  }
  while (pending_.size() >= kMaxParked) {
    auto oldest = std::min_element(pending_.begin(), pending_.end(), [](const auto& a, const auto& b) {
      return a.second.created.Sub(b.second.created).count() < 0;
    });
    pending_.erase(oldest);
  }
  std::string token = NewUUIDv4();
  pending_.emplace(token, pendingPlan{std::move(b), lang, t});
  return token;
}

void Manager::Discard(const std::string& token) {
  std::lock_guard lock(mu_);
  pending_.erase(token);
}

size_t Manager::parkedCount() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

std::optional<Manager::pendingPlan> Manager::parked(const std::string& token) const {
  std::lock_guard lock(mu_);
  auto it = pending_.find(token);
  if (it == pending_.end()) return std::nullopt;
  return it->second;
}

}  // namespace deck::starterpack
