#include "localstack/store.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"

namespace deck::localstack {

using Json = nlohmann::ordered_json;

namespace {

std::optional<Time> timeOf(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  auto t = ParseRFC3339(v.get<std::string>());
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

std::string encodeState(const State& s) {
  Json j = Json::object();
  if (!s.Created.empty()) {
    Json list = Json::array();
    for (const auto& c : s.Created) {
      list.push_back(Json{{"tag", c.Tag}, {"runtime", c.Runtime}, {"at", FormatRFC3339Nano(c.At)}});
    }
    j["created"] = std::move(list);
  }
  if (!s.Verified.empty()) {
    Json m = Json::object();
    for (const auto& [tag, at] : s.Verified) m[tag] = FormatRFC3339Nano(at);
    j["verified"] = std::move(m);
  }
  if (!s.Backups.empty()) j["backups"] = s.Backups;
  if (!s.Weights.empty()) {
    Json m = Json::object();
    for (const auto& [id, path] : s.Weights) m[id] = path;
    j["weights"] = std::move(m);
  }
  return j.dump(2) + "\n";
}

std::optional<State> decodeState(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  State s;
  if (auto it = j.find("created"); it != j.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_object()) continue;
      CreatedModel c;
      if (auto t = e.find("tag"); t != e.end() && t->is_string()) c.Tag = t->get<std::string>();
      if (auto r = e.find("runtime"); r != e.end() && r->is_string()) c.Runtime = r->get<std::string>();
      if (auto a = e.find("at"); a != e.end()) c.At = timeOf(*a).value_or(Time{});
      s.Created.push_back(std::move(c));
    }
  }
  if (auto it = j.find("verified"); it != j.end() && it->is_object()) {
    for (const auto& [tag, v] : it->items()) {
      if (auto t = timeOf(v)) s.Verified[tag] = *t;
    }
  }
  if (auto it = j.find("backups"); it != j.end() && it->is_array()) {
    for (const auto& v : *it) {
      if (v.is_string()) s.Backups.push_back(v.get<std::string>());
    }
  }
  if (auto it = j.find("weights"); it != j.end() && it->is_object()) {
    for (const auto& [id, v] : it->items()) {
      if (v.is_string()) s.Weights[id] = v.get<std::string>();
    }
  }
  return s;
}

std::string Store::Path() const { return JoinPath(dir_, kStateFileName); }

Store::loaded Store::loadLocked() {
  const std::string path = Path();
  auto text = ReadFile(path);
  if (!text) {
    if (text.error().Is(ErrNotExist())) return {};
    // A file that is there but cannot be read is not empty: never write over it.
    return {State{}, Errorf("local stack state %s cannot be read: %w", path, text.error())};
  }
  if (auto s = decodeState(*text)) return {std::move(*s), std::nullopt};
  // A damaged file still holds which models this program made (their undo
  // depends on it): keep a copy before anything may replace it.
  auto copy = atomicfile::BackupCorrupt(path, Now());
  if (!copy) {
    atomicfile::NoteRecovery(path, Sprintf("本地模型状态文件已损坏，且无法另存副本(%v)；在能另存之前不会覆盖它",
                                           copy.error()));
    return {State{}, Errorf("local stack state %s is damaged and could not be set aside: %w", path, copy.error())};
  }
  atomicfile::NoteRecovery(path, Sprintf("本地模型状态文件已损坏，已另存为 %s，并按空状态继续", *copy));
  // The copy is the original now; the damaged text may go with the next write.
  return {};
}

Result<void> Store::update(const std::function<void(State&)>& change) {
  std::lock_guard lock(mu_);
  auto l = loadLocked();
  if (l.keep) return Fail(*l.keep);
  change(l.state);
  if (auto r = MkdirAll(dir_, 0755); !r) return r;
  return atomicfile::WriteFile(Path(), encodeState(l.state), 0600);
}

State Store::Snapshot() {
  std::lock_guard lock(mu_);
  return loadLocked().state;
}

Result<void> Store::RecordCreated(const std::string& tag, const std::string& runtime, const Time& at) {
  return update([&](State& s) {
    for (auto& c : s.Created) {
      if (c.Tag == tag) {
        c.Runtime = runtime;
        c.At = at;
        return;
      }
    }
    s.Created.push_back(CreatedModel{tag, runtime, at});
  });
}

Result<void> Store::ForgetCreated(const std::string& tag) {
  return update([&](State& s) {
    std::erase_if(s.Created, [&](const CreatedModel& c) { return c.Tag == tag; });
    s.Verified.erase(tag);
  });
}

bool Store::WasCreated(const std::string& tag) {
  const State s = Snapshot();
  return std::any_of(s.Created.begin(), s.Created.end(), [&](const CreatedModel& c) { return c.Tag == tag; });
}

Result<void> Store::RecordVerified(const std::string& tag, const Time& at) {
  return update([&](State& s) { s.Verified[tag] = at; });
}

bool Store::IsVerified(const std::string& tag) { return Snapshot().Verified.contains(tag); }

Result<void> Store::RecordWeightsSource(const std::string& model_id, const std::string& path) {
  return update([&](State& s) { s.Weights[model_id] = path; });
}

std::string Store::WeightsSource(const std::string& model_id) {
  const State s = Snapshot();
  auto it = s.Weights.find(model_id);
  return it == s.Weights.end() ? std::string() : it->second;
}

std::shared_ptr<Store> NewStore(const std::string& dir) {
  static std::mutex mu;
  static auto* stores = new std::map<std::string, std::shared_ptr<Store>>();
  const std::string key = CleanPath(dir);
  std::lock_guard lock(mu);
  auto& slot = (*stores)[key];
  if (!slot) slot = std::shared_ptr<Store>(new Store(key));
  return slot;
}

}  // namespace deck::localstack
