#include "workstation/store.h"

#include <unistd.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"

namespace deck::workstation {

using OJson = nlohmann::ordered_json;

namespace {

Result<void> checkTarget(std::string_view t) {
  if (t == "claude" || t == "codex" || t == "gemini" || t == "quarn") return {};
  return Fail(Errorf("unknown instruction target %q", t));
}

std::string two(int v) { return Sprintf("%02d", v); }

Result<std::pair<std::string, BackupMeta>> parse(std::string_view text) {
  auto j = OJson::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(Error("invalid JSON"));
  auto str = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string(); };
  BackupMeta m;
  m.ID = str("id");
  m.Target = str("target");
  m.Path = str("path");
  m.TakenAt = str("takenAt");
  m.Existed = j.contains("existed") && j["existed"].is_boolean() && j["existed"].get<bool>();
  if (j.contains("size") && j["size"].is_number_integer()) m.Size = j["size"].get<int64_t>();
  m.Label = str("label");
  return std::pair{str("content"), m};
}

}  // namespace

nlohmann::ordered_json BackupMetaToJSON(const BackupMeta& m) {
  OJson j = {{"id", m.ID},           {"target", m.Target}, {"path", m.Path},
             {"takenAt", m.TakenAt}, {"existed", m.Existed}, {"size", m.Size}};
  if (!m.Label.empty()) j["label"] = m.Label;
  return j;
}

std::string Store::targetDir(std::string_view target) const {
  return JoinPath(JoinPath(dir_, "backups"), target);
}

std::string Store::newID() {
  const Time now = clock_().Local();
  const CivilTime c = now.Civil();
  const std::string stamp = Sprintf("%04d", c.year) + two(c.month) + two(c.day) + "T" + two(c.hour) + two(c.minute) +
                            two(c.second) + Sprintf("%03d", static_cast<int>(c.nanosecond / 1000000));
  if (stamp == last_) {
    ++seq_;
  } else {
    seq_ = 0;
    last_ = stamp;
  }
  return Sprintf("%s-%02d", stamp, seq_);
}

Result<BackupMeta> Store::TakeBackup(std::string_view target, std::string_view path, std::string_view content,
                                     bool existed, std::string_view label) {
  if (auto r = checkTarget(target); !r) return Fail(r.error());
  std::lock_guard lk(mu_);
  BackupMeta m;
  m.ID = newID();
  m.Target = std::string(target);
  m.Path = std::string(path);
  m.TakenAt = FormatRFC3339(Time::FromUnix(clock_().Unix()).Local());
  m.Existed = existed;
  m.Size = static_cast<int64_t>(content.size());
  m.Label = std::string(label);
  const std::string dir = targetDir(target);
  if (auto r = MkdirAll(dir, 0700); !r) return Fail(r.error());
  OJson j = BackupMetaToJSON(m);
  j["content"] = std::string(content);
  if (auto r = atomicfile::WriteFile(JoinPath(dir, m.ID + ".json"), j.dump(2), 0600); !r) return Fail(r.error());
  pruneLocked(target);
  return m;
}

Result<std::vector<BackupMeta>> Store::listLocked(std::string_view target) {
  std::vector<BackupMeta> out;
  const std::string dir = targetDir(target);
  auto list = ListDir(dir);
  if (!list) {
    if (list.error().Is(ErrNotExist())) return out;
    return Fail(list.error());
  }
  for (const auto& e : *list) {
    if (e.is_dir || !e.name.ends_with(".json")) continue;
    auto text = ReadFile(JoinPath(dir, e.name));
    if (!text) continue;
    auto b = parse(*text);
    if (!b || b->second.ID.empty()) continue;
    out.push_back(std::move(b->second));
  }
  std::sort(out.begin(), out.end(), [](const BackupMeta& a, const BackupMeta& b) { return a.ID > b.ID; });
  return out;
}

void Store::pruneLocked(std::string_view target) {
  auto list = listLocked(target);
  if (!list) return;
  for (size_t i = kKeepBackups; i < list->size(); ++i) {
    ::unlink(JoinPath(targetDir(target), (*list)[i].ID + ".json").c_str());
  }
}

Result<std::vector<BackupMeta>> Store::ListBackups(std::string_view target) {
  if (auto r = checkTarget(target); !r) return Fail(r.error());
  std::lock_guard lk(mu_);
  return listLocked(target);
}

Result<std::pair<std::string, BackupMeta>> Store::GetBackup(std::string_view target, std::string_view id) {
  if (auto r = checkTarget(target); !r) return Fail(r.error());
  if (id.empty() || id.find_first_of("/\\.") != std::string_view::npos) return Fail(Errorf("invalid backup id %q", id));
  std::lock_guard lk(mu_);
  auto text = ReadFile(JoinPath(targetDir(target), std::string(id) + ".json"));
  if (!text) return Fail(text.error());
  auto b = parse(*text);
  if (!b) return Fail(Errorf("corrupt backup: %w", b.error()));
  return b;
}

}  // namespace deck::workstation
