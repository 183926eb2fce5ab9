// Key planning: for every key remember what the user had before profiles
// first wrote it, carry that memory forward while the profiles' value stays,
// and let any value the user sets in between become the new memory.
#include <algorithm>
#include <set>

#include "base/files.h"
#include "base/fmt.h"
#include "base/rawjson.h"
#include "base/strings.h"
#include "cfgedit/dotenv.h"
#include "cfgedit/jsonedit.h"
#include "profiles/manager.h"

namespace deck::profiles {

namespace {

namespace cfa = configapply;

std::vector<std::string> Prefix(const std::vector<std::string>& path, size_t n) {
  return {path.begin(), path.begin() + static_cast<std::ptrdiff_t>(n)};
}

bool ByPath(const cfa::KeyPatch& a, const cfa::KeyPatch& b) { return pathKey(a.Path) < pathKey(b.Path); }

// The value at path when it is a JSON string.
std::optional<std::string> StringAt(std::string_view raw) {
  auto v = json::ParseValue(raw);
  if (!v || !v->is_string()) return std::nullopt;
  return v->text();
}

}  // namespace

std::string pathKey(const std::vector<std::string>& path) { return Join(path, std::string_view("\0", 1)); }

std::string dotted(const std::vector<std::string>& path) { return Join(path, "."); }

PatchIndex indexPatches(const cfa::RevertFile* prev) {
  PatchIndex out;
  if (prev == nullptr) return out;
  for (const auto& p : prev->Patches) out[pathKey(p.Path)] = p;
  return out;
}

bool jsonEqual(std::string_view a, std::string_view b) { return cfgedit::internal::JSONEqual(a, b); }

std::string compactJSON(std::string_view raw) {
  if (!json::ParseValue(raw)) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  bool in_string = false;
  bool escaped = false;
  for (char c : raw) {
    if (in_string) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out += c;
  }
  return out;
}

bool samePath(std::string_view a, std::string_view b) { return CleanPath(a) == CleanPath(b); }

int missingParents(std::string_view text, const std::vector<std::string>& path) {
  int count = 0;
  for (size_t n = 1; n < path.size(); ++n) {
    if (cfgedit::GetJSON(text, Prefix(path, n))) break;
    ++count;
  }
  return count;
}

std::vector<cfa::KeyPatch> unifyCreatedParents(std::vector<cfa::KeyPatch> patches) {
  std::set<std::string> created;
  for (const auto& p : patches) {
    for (size_t n = 1; n <= static_cast<size_t>(std::max(p.CreatedParents, 0)) && n < p.Path.size(); ++n) {
      created.insert(pathKey(Prefix(p.Path, n)));
    }
  }
  for (auto& p : patches) {
    int count = 0;
    for (size_t n = 1; n < p.Path.size() && created.contains(pathKey(Prefix(p.Path, n))); ++n) ++count;
    p.CreatedParents = count;
  }
  std::stable_sort(patches.begin(), patches.end(), ByPath);
  return patches;
}

JSONPlan planPatches(std::string_view text, const std::vector<keyTarget>& targets, const PatchIndex& prev) {
  JSONPlan plan;
  std::set<std::string> targeted;
  for (const auto& t : targets) {
    const std::string key = pathKey(t.path);
    targeted.insert(key);
    auto current = cfgedit::GetJSON(text, t.path);
    auto before = prev.find(key);
    const bool ours = before != prev.end() && current && jsonEqual(*current, before->second.Written);
    const bool at_target = current && StringAt(*current) == t.value;
    if (!at_target) {
      cfa::KeyPatch patch;
      patch.Path = t.path;
      patch.Written = json::QuoteJSONString(t.value, false);
      if (ours) {
        patch.Prior = before->second.Prior;
        patch.HadPrior = before->second.HadPrior;
        patch.CreatedParents = before->second.CreatedParents;
      } else if (current) {
        patch.Prior = compactJSON(*current);
        patch.HadPrior = true;
      } else {
        patch.CreatedParents = missingParents(text, t.path);
      }
      plan.patches.push_back(std::move(patch));
      plan.sets.push_back(t);
      plan.keys.push_back(dotted(t.path));
    } else if (ours) {
      plan.patches.push_back(before->second);
    }
    // At target but not ours: the user already had this value, and restore
    // must leave it alone, so nothing is recorded.
  }
  for (const auto& [key, patch] : prev) {
    if (targeted.contains(key)) continue;
    auto current = cfgedit::GetJSON(text, patch.Path);
    if (current && jsonEqual(*current, patch.Written)) {
      plan.unwinds.push_back(patch);
      plan.keys.push_back(dotted(patch.Path));
    }
  }
  std::stable_sort(plan.unwinds.begin(), plan.unwinds.end(), ByPath);
  plan.patches = unifyCreatedParents(std::move(plan.patches));
  std::sort(plan.keys.begin(), plan.keys.end());
  return plan;
}

Result<std::string> unwindKeys(std::string_view text, const std::vector<cfa::KeyPatch>& unwinds) {
  std::string out(text);
  for (const auto& u : unwinds) {
    if (u.HadPrior) {
      if (auto v = json::ParseValue(u.Prior); !v) {
        return Fail(Errorf("账本里 %s 的原值已损坏,请在档案页「丢弃账本」: %w", dotted(u.Path), v.error()));
      }
      auto next = cfgedit::PatchJSON(out, {cfgedit::KV{u.Path, cfgedit::Encodable::Raw(u.Prior)}});
      if (!next) return Fail(next.error());
      out = std::move(*next);
      continue;
    }
    auto next = cfgedit::PatchJSON(out, {}, {u.Path});
    if (!next) return Fail(next.error());
    out = std::move(*next);
    for (size_t n = static_cast<size_t>(std::max(u.CreatedParents, 0)); n >= 1; --n) {
      if (n >= u.Path.size()) continue;
      auto prefix = Prefix(u.Path, n);
      auto raw = cfgedit::GetJSON(out, prefix);
      if (!raw) continue;
      auto v = json::ParseValue(*raw);
      if (!v || !v->is_object() || v->size() != 0) break;
      auto pruned = cfgedit::PatchJSON(out, {}, {prefix});
      if (!pruned) return Fail(pruned.error());
      out = std::move(*pruned);
    }
  }
  return out;
}

DotEnvPlan planDotEnvPatches(std::string_view text, const std::vector<keyTarget>& targets) {
  DotEnvPlan plan;
  const cfgedit::DotEnv current = cfgedit::ParseDotEnv(text);
  for (const auto& t : targets) {
    if (t.path.size() != 1 || t.path[0].empty()) continue;
    const std::string& name = t.path[0];
    auto it = current.find(name);
    if (it != current.end() && it->second == t.value) continue;
    if (plan.sets.contains(name)) continue;
    plan.sets[name] = t.value;
    plan.keys.push_back(name);
  }
  std::sort(plan.keys.begin(), plan.keys.end());
  return plan;
}

Result<cfa::RevertSpec> Manager::buildSpec(std::string_view tx_id, std::string_view path,
                                           const std::vector<std::string>& created_dirs, const cfa::RevertFile* prev,
                                           const std::vector<cfa::KeyPatch>& patches, const cfa::RevertSpec& prev_spec,
                                           std::string_view before) const {
  auto tx = deps_.Applier->Transaction(tx_id);
  if (!tx) return Fail(tx.error());
  std::map<std::string, std::vector<cfa::KeyPatch>> by_path{{std::string(path), patches}};
  auto spec = cfa::SpecFromTransaction(&*tx, created_dirs, &by_path);
  if (!spec) return Fail(spec.error());
  for (auto& f : spec->Files) {
    f.KeepEdited = true;
    if (prev == nullptr || !samePath(f.Path, prev->Path)) continue;
    f.Existed = prev->Existed;
    f.Mode = prev->Mode;
    if (cfa::MatchesPostHash(before, prev->PostSHA)) {
      f.Pre = prev->Pre;
    } else {
      f.PostSHA = std::string(kEditedSinceFirstApply);
    }
  }
  std::vector<std::string> dirs;
  std::set<std::string> seen;
  for (const auto* list : {&prev_spec.CreatedDirs, &created_dirs}) {
    for (const auto& d : *list) {
      if (seen.insert(d).second) dirs.push_back(d);
    }
  }
  spec->CreatedDirs = std::move(dirs);
  return spec;
}

}  // namespace deck::profiles
