#include "app/memory/memory_prefs.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"

namespace deck::app {

namespace {

using J = nlohmann::ordered_json;

Error fieldType(std::string_view key, const J& v) {
  return Error(Sprintf("json: cannot unmarshal %s into the field %s of the memory preferences", v.type_name(), key));
}

Result<void> readBool(const J& j, std::string_view key, bool& out) {
  const J* v = json::MemberValue(j, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return Fail(fieldType(key, *v));
  out = v->get<bool>();
  return {};
}

}  // namespace

Error newMemoryError(std::string code, std::string msg, std::optional<Error> cause) {
  memoryError e{std::move(code), std::move(msg)};
  if (cause) return Error::Typed(std::move(e), *cause);
  return Error::Typed(std::move(e));
}

J ToJSON(const MemoryPrefs& p) {
  return J{{"excluded_projects", p.ExcludedProjects},     {"include_assist_threads", p.IncludeAssistThreads},
           {"consented_at", p.ConsentedAt},               {"auto_start", p.AutoStart},
           {"sync_gemini", p.SyncGemini},                 {"sync_codex", p.SyncCodex},
           {"managed_sidecar", p.ManagedSidecar}};
}

Result<void> FromJSON(const J& j, MemoryPrefs& out) {
  if (j.is_null()) return {};
  if (!j.is_object()) return Fail(Error(Sprintf("json: cannot unmarshal %s into the memory preferences", j.type_name())));
  if (const J* list = json::MemberValue(j, "excluded_projects")) {
    if (!list->is_array()) return Fail(fieldType("excluded_projects", *list));
    out.ExcludedProjects.clear();
    for (const J& e : *list) {
      if (e.is_null()) {
        out.ExcludedProjects.emplace_back();
      } else if (e.is_string()) {
        out.ExcludedProjects.push_back(e.get<std::string>());
      } else {
        return Fail(fieldType("excluded_projects", e));
      }
    }
  }
  if (const J* c = json::MemberValue(j, "consented_at")) {
    if (!c->is_string()) return Fail(fieldType("consented_at", *c));
    out.ConsentedAt = c->get<std::string>();
  }
  for (auto [key, field] : {std::pair<std::string_view, bool*>{"include_assist_threads", &out.IncludeAssistThreads},
                            {"auto_start", &out.AutoStart},
                            {"sync_gemini", &out.SyncGemini},
                            {"sync_codex", &out.SyncCodex},
                            {"managed_sidecar", &out.ManagedSidecar}}) {
    if (auto r = readBool(j, key, *field); !r) return r;
  }
  return {};
}

Result<MemoryPrefs> normalizeMemoryPrefs(MemoryPrefs p) {
  std::vector<std::string> kept;
  for (const std::string& raw : p.ExcludedProjects) {
    std::string e(TrimSpace(raw));
    if (e.empty() || std::find(kept.begin(), kept.end(), e) != kept.end()) continue;
    if (e.size() > kMaxExcludedProjectBytes) {
      return Fail(Error(Sprintf("排除名单里的一项超过 %d 个字符", int(kMaxExcludedProjectBytes))));
    }
    kept.push_back(std::move(e));
  }
  if (kept.size() > kMaxExcludedProjects) return Fail(Error(Sprintf("排除名单最多 %d 项", int(kMaxExcludedProjects))));
  p.ExcludedProjects = std::move(kept);
  p.ConsentedAt = std::string(TrimSpace(p.ConsentedAt));
  if (!p.ConsentedAt.empty() && !ParseRFC3339(p.ConsentedAt)) return Fail(Error("同意时间必须是 RFC 3339 格式"));
  return p;
}

memoryPrefsStore::readResult memoryPrefsStore::readLocked(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) {
    if (!data.error().Is(ErrNotExist())) return {MemoryPrefs{}, prefsFault{"读取失败", data.error()}};
    auto copies = atomicfile::CorruptBackups(path);
    if (!copies) return {MemoryPrefs{}, prefsFault{"不存在，而且查不了同目录有没有它的损坏备份", copies.error()}};
    if (!copies->empty()) return {MemoryPrefs{}, prefsFault{"不存在，但同目录还留着它的损坏备份", Error(Join(*copies, ", "))}};
    return {MemoryPrefs{}, std::nullopt};
  }
  MemoryPrefs p;  // the defaults under whatever the file leaves out
  auto doc = json::Unmarshal(*data);
  if (!doc) return {MemoryPrefs{}, prefsFault{"不是合法的 JSON", doc.error(), true}};
  if (auto r = FromJSON(*doc, p); !r) return {MemoryPrefs{}, prefsFault{"不是合法的 JSON", r.error(), true}};
  auto norm = normalizeMemoryPrefs(std::move(p));
  if (!norm) return {MemoryPrefs{}, prefsFault{"里的内容没有通过校验", norm.error(), true}};
  return {std::move(*norm), std::nullopt};
}

Error memoryPrefsStore::faultLocked(const std::string& path, const prefsFault& f) {
  std::string copy;
  if (f.corrupt) {
    if (auto c = atomicfile::BackupCorrupt(path, clock_->Now())) copy = *c;
  }
  std::string msg = Sprintf(
      "偏好文件 %s %s(%v);在从 .corrupt-* 备份恢复它、或在记忆设置里点「重置损坏的文件」之前，个人记忆不会同步对话，也不会改写它",
      path, f.what, f.cause);
  if (!copy.empty()) msg += "。损坏的内容已另存为 " + copy;
  return newMemoryError("prefs_unreadable", std::move(msg), f.cause);
}

Result<MemoryPrefs> memoryPrefsStore::Load() {
  std::lock_guard lock(mu_);
  const std::string path = path_();
  auto [p, fault] = readLocked(path);
  if (fault) return Fail(faultLocked(path, *fault));
  return p;
}

Result<MemoryPrefs> memoryPrefsStore::Update(const std::function<void(MemoryPrefs&)>& change) {
  std::lock_guard lock(mu_);
  const std::string path = path_();
  auto [p, fault] = readLocked(path);
  if (fault) return Fail(faultLocked(path, *fault));
  change(p);
  auto norm = normalizeMemoryPrefs(std::move(p));
  if (!norm) return Fail(norm.error());
  if (auto w = atomicfile::WriteFile(path, json::Marshal(ToJSON(*norm)), 0600); !w) return Fail(w.error());
  return norm;
}

Result<bool> memoryPrefsStore::resetDamaged() {
  std::lock_guard lock(mu_);
  const std::string path = path_();
  auto [p, fault] = readLocked(path);
  if (!fault) return false;
  if (auto r = atomicfile::RemoveWithBackups(path); !r) return Fail(Errorf("重置偏好文件 %s: %w", path, r.error()));
  return true;
}

J ToJSON(const MemoryProject& p) { return J{{"key", p.Key}, {"name", p.Name}}; }

std::string projectDisplayName(std::string_view key) {
  std::string_view k = TrimRight(TrimSpace(key), "/");
  if (k.empty()) return std::string(key);
  const size_t slash = k.rfind('/');
  return std::string(slash == std::string_view::npos ? k : k.substr(slash + 1));
}

void sortProjects(std::vector<MemoryProject>& projects) {
  std::sort(projects.begin(), projects.end(), [](const MemoryProject& a, const MemoryProject& b) {
    const std::string la = ToLower(a.Name), lb = ToLower(b.Name);
    if (la != lb) return la < lb;
    return a.Key < b.Key;
  });
}

}  // namespace deck::app
