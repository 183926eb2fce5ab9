#include "recallo/memsync/registry.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"

namespace deck::recallo::memsync {

const Error& ErrRegistryUnreadable() {
  static const Error& e = *new Error("memsync: session registry is unreadable");
  return e;
}

std::string normID(std::string_view id) { return ToLower(TrimSpace(id)); }

SelfSessions::SelfSessions(std::string path, size_t max, const Clock* clock)
    : path_(std::move(path)), max_(max < 1 ? kDefaultRegistryCap : max), now_(clock ? clock : &SystemClock()) {}

namespace {

// The "sessions" map of a registry file, or why it does not parse.
Result<std::map<std::string, int64_t, std::less<>>> parseRegistry(std::string_view data) {
  auto doc = json::Unmarshal(data);
  if (!doc) return Fail(doc.error());
  std::map<std::string, int64_t, std::less<>> out;
  if (doc->is_null()) return out;
  if (!doc->is_object()) return Fail(Error(Sprintf("json: cannot unmarshal %s into the session registry", doc->type_name())));
  const auto* sessions = json::MemberValue(*doc, "sessions");
  if (sessions == nullptr) return out;
  if (!sessions->is_object()) {
    return Fail(Error(Sprintf("json: cannot unmarshal %s into the sessions map", sessions->type_name())));
  }
  for (const auto& [id, at] : sessions->items()) {
    int64_t t = 0;
    if (at.is_number_integer() && (at.is_number_unsigned() ? at.get<uint64_t>() <= INT64_MAX : true)) {
      t = at.is_number_unsigned() ? static_cast<int64_t>(at.get<uint64_t>()) : at.get<int64_t>();
    } else if (!at.is_null()) {
      return Fail(Error(Sprintf("json: cannot unmarshal %s into the time of session %q", at.type_name(), id)));
    }
    // Ids are compared normalised, also when the file was written by hand.
    std::string key = normID(id);
    if (key.empty()) continue;
    auto [it, fresh] = out.emplace(key, t);
    if (!fresh) it->second = std::max(it->second, t);
  }
  return out;
}

}  // namespace

Result<void> SelfSessions::loadLocked() {
  if (loaded_) return {};
  auto data = ReadFile(path_);
  if (!data) {
    if (!data.error().Is(ErrNotExist())) {
      return Fail(Errorf("%w: read %s: %v", ErrRegistryUnreadable(), path_, data.error()));
    }
    auto copies = atomicfile::CorruptBackups(path_);
    if (!copies) {
      return Fail(Errorf("%w: %s is missing and its folder cannot be listed for damaged copies: %v",
                         ErrRegistryUnreadable(), path_, copies.error()));
    }
    if (!copies->empty()) {
      return Fail(Errorf("%w: %s is missing but damaged copies of it remain (%s); restore it from a .corrupt-* "
                         "backup, or reset it in the memory settings, to continue",
                         ErrRegistryUnreadable(), path_, Join(*copies, ", ")));
    }
    ids_.clear();
    loaded_ = true;
    return {};
  }
  auto parsed = parseRegistry(*data);
  if (!parsed) {
    auto copy = atomicfile::BackupCorrupt(path_, now_->Now());
    if (!copy) {
      return Fail(Errorf("%w: %s is corrupt (%v) and could not be backed up (%v)", ErrRegistryUnreadable(), path_,
                         parsed.error(), copy.error()));
    }
    return Fail(Errorf("%w: %s is corrupt (%v); a copy was saved as %s. Restore the file from a .corrupt-* backup, "
                       "or reset it in the memory settings, to continue",
                       ErrRegistryUnreadable(), path_, parsed.error(), *copy));
  }
  ids_ = std::move(*parsed);
  loaded_ = true;
  return {};
}

Result<void> SelfSessions::saveLocked() const {
  nlohmann::ordered_json sessions = nlohmann::ordered_json::object();
  for (const auto& [id, at] : ids_) sessions[id] = at;
  nlohmann::ordered_json doc{{"sessions", std::move(sessions)}};
  return atomicfile::WriteFile(path_, json::Marshal(doc, json::MarshalOptions{.indent = ""}), 0600);
}

Result<void> SelfSessions::Ready() {
  std::lock_guard lock(mu_);
  return loadLocked();
}

bool SelfSessions::Has(std::string_view id) {
  auto r = HasChecked(id);
  return r && *r;
}

Result<bool> SelfSessions::HasChecked(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto r = loadLocked(); !r) return Fail(r.error());
  const std::string key = normID(id);
  if (key.empty()) return false;
  return ids_.contains(key);
}

size_t SelfSessions::Len() {
  std::lock_guard lock(mu_);
  if (!loadLocked()) return 0;
  return ids_.size();
}

Result<void> SelfSessions::Add(std::string_view id) { return AddAll({std::string(id)}); }

Result<void> SelfSessions::AddAll(const std::vector<std::string>& in) {
  std::lock_guard lock(mu_);
  if (auto r = loadLocked(); !r) return r;
  std::vector<std::string> fresh;
  for (const auto& raw : in) {
    std::string id = normID(raw);
    if (id.empty() || ids_.contains(id) || std::find(fresh.begin(), fresh.end(), id) != fresh.end()) continue;
    fresh.push_back(std::move(id));
  }
  if (fresh.empty()) return {};
  const int64_t now = now_->Now().Unix();
  for (const auto& id : fresh) ids_[id] = now;
  if (ids_.size() > max_) {
    std::vector<std::pair<int64_t, std::string>> order;
    order.reserve(ids_.size());
    for (const auto& [id, at] : ids_) order.emplace_back(at, id);
    std::sort(order.begin(), order.end());  // oldest first, ties by id in byte order
    for (size_t i = 0; ids_.size() > max_ && i < order.size(); ++i) ids_.erase(order[i].second);
  }
  if (auto saved = saveLocked(); !saved) {
    for (const auto& id : fresh) ids_.erase(id);
    return saved;
  }
  return {};
}

Result<bool> SelfSessions::ResetDamaged() {
  std::lock_guard lock(mu_);
  auto data = ReadFile(path_);
  if (!data && data.error().Is(ErrNotExist())) {
    auto copies = atomicfile::CorruptBackups(path_);
    if (copies && copies->empty()) return false;
  } else if (data && parseRegistry(*data)) {
    return false;
  }
  if (auto r = atomicfile::RemoveWithBackups(path_); !r) return Fail(Errorf("memsync: reset %s: %w", path_, r.error()));
  return true;
}

}  // namespace deck::recallo::memsync
