#include "workstation/store.h"

#include <unistd.h>

#include <algorithm>
#include <optional>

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
  // Stamped in UTC: a local stamp runs backwards at a daylight-saving
  // fall-back, and a new id that sorts oldest would be pruned at once.
  const Time now = clock_().UTC();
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
  pruneLocked(target, m.ID);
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

void Store::pruneLocked(std::string_view target, std::string_view keep) {
  auto list = listLocked(target);
  if (!list) return;
  // A clock set back makes the new id sort below older ones; it still stays,
  // and the oldest of the others goes in its place.
  size_t kept = 0;
  for (const auto& b : *list) {
    if (b.ID == keep) continue;
    if (++kept < static_cast<size_t>(kKeepBackups)) continue;
    ::unlink(JoinPath(targetDir(target), b.ID + ".json").c_str());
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

namespace {

// Tags that change from one moment to the next; only a whole prefix counts.
constexpr std::string_view kVolatilePrefixes[] = {
    "product:", "ram:low-free", "docker:running", "docker:stopped", "env:pending-restart",
    "net:tunnel-adapter", "disk-low:", "mic:", "camera:", "env-override:",
};

std::optional<Snapshot> snapshotFrom(const OJson& j) {
  if (!j.is_object()) return std::nullopt;
  Snapshot s;
  if (auto at = j.find("at"); at != j.end()) {
    if (!at->is_string()) return std::nullopt;
    s.At = at->get<std::string>();
  }
  if (auto facts = j.find("facts"); facts != j.end() && !facts->is_null()) {
    if (!facts->is_array()) return std::nullopt;
    for (const auto& f : *facts) {
      if (!f.is_string()) return std::nullopt;
      s.Facts.push_back(f.get<std::string>());
    }
  }
  if (auto versions = j.find("versions"); versions != j.end() && !versions->is_null()) {
    if (!versions->is_object()) return std::nullopt;
    for (const auto& [k, v] : versions->items()) {
      if (!v.is_string()) return std::nullopt;
      s.Versions[k] = v.get<std::string>();
    }
  }
  return s;
}

}  // namespace

nlohmann::ordered_json SnapshotToJSON(const Snapshot& s) {
  OJson versions = OJson::object();
  for (const auto& [k, v] : s.Versions) versions[k] = v;  // std::map: ascending keys
  return OJson{{"at", s.At}, {"facts", s.Facts.empty() ? OJson::array() : OJson(s.Facts)}, {"versions", versions}};
}

std::vector<std::string> StableFacts(const std::vector<std::string>& facts) {
  std::vector<std::string> out;
  for (const auto& f : facts) {
    const bool volatile_tag = std::any_of(std::begin(kVolatilePrefixes), std::end(kVolatilePrefixes),
                                          [&](std::string_view p) { return std::string_view(f).starts_with(p); });
    if (!volatile_tag) out.push_back(f);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string Store::timelinePath() const { return JoinPath(dir_, "timeline.json"); }

Result<Store::loadedTimeline> Store::loadTimelineLocked() {
  loadedTimeline out;
  auto text = ReadFile(timelinePath());
  if (!text) {
    if (text.error().Is(ErrNotExist())) return out;
    return Fail(text.error());
  }
  auto j = OJson::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) {
    out.damaged = true;
    return out;
  }
  for (const auto& e : j) {
    auto s = snapshotFrom(e);
    if (!s) {
      out.entries.clear();
      out.damaged = true;
      return out;
    }
    out.entries.push_back(std::move(*s));
  }
  return out;
}

Result<Recorded> Store::RecordSnapshot(const std::vector<std::string>& facts,
                                       const std::map<std::string, std::string>& versions) {
  std::lock_guard lk(mu_);
  auto loaded = loadTimelineLocked();
  if (!loaded) return Fail(loaded.error());
  Snapshot entry;
  entry.At = FormatRFC3339(Time::FromUnix(clock_().Unix()).Local());
  entry.Facts = StableFacts(facts);
  entry.Versions = versions;
  std::vector<Snapshot>& timeline = loaded->entries;
  if (!timeline.empty() && timeline.back().Facts == entry.Facts && timeline.back().Versions == entry.Versions) {
    return Recorded{std::move(timeline), false};
  }
  timeline.push_back(std::move(entry));
  while (timeline.size() > kKeepSnapshots) timeline.erase(timeline.begin());
  if (auto r = MkdirAll(dir_, 0700); !r) return Fail(r.error());
  // A damaged file is never replaced unseen: one copy is kept aside first.
  if (loaded->damaged) {
    if (auto copy = atomicfile::BackupCorrupt(timelinePath(), clock_()); !copy) return Fail(copy.error());
  }
  OJson arr = OJson::array();
  for (const auto& s : timeline) arr.push_back(SnapshotToJSON(s));
  if (auto r = atomicfile::WriteFile(timelinePath(), arr.dump(1), 0600); !r) return Fail(r.error());
  return Recorded{std::move(timeline), true};
}

Result<std::vector<Snapshot>> Store::Timeline() {
  std::lock_guard lk(mu_);
  auto loaded = loadTimelineLocked();
  if (!loaded) return Fail(loaded.error());
  return std::move(loaded->entries);
}

}  // namespace deck::workstation
