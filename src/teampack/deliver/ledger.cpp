#include "teampack/deliver/ledger.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"

namespace deck::teampack::deliver {
namespace {

using OJ = nlohmann::ordered_json;

template <class T>
void take(const OJ& j, std::string_view key, T& out) {
  if (const OJ* v = json::MemberValue(j, key)) out = v->get<T>();
}

template <class T>
void putIf(OJ& j, const char* key, const T& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

void to_json(OJ& j, const Entry& e) {
  j = OJ::object();
  j["path"] = e.Path;
  j["kind"] = e.Kind;
  j["name"] = e.Name;
  putIf(j, "namespace", e.Namespace);
  putIf(j, "tool", e.Tool);
  j["mode"] = e.Mode;
  putIf(j, "locator", e.Locator);
  j["hash"] = e.Hash;
  j["sourceId"] = e.SourceID;
  j["packName"] = e.PackName;
  putIf(j, "packVersion", e.PackVersion);
  putIf(j, "packRev", e.PackRev);
  j["deliveredAt"] = e.DeliveredAt;
  putIf(j, "seen", e.Seen);
  putIf(j, "root", e.Root);
  putIf(j, "event", e.Event);
  putIf(j, "matcher", e.Matcher);
  putIf(j, "command", e.Command);
  putIf(j, "args", e.Args);
}

void from_json(const OJ& j, Entry& e) {
  if (!j.is_object()) throw OJ::type_error::create(302, "ledger entry is not an object", &j);
  e = Entry{};
  take(j, "path", e.Path);
  take(j, "kind", e.Kind);
  take(j, "name", e.Name);
  take(j, "namespace", e.Namespace);
  take(j, "tool", e.Tool);
  take(j, "mode", e.Mode);
  take(j, "locator", e.Locator);
  take(j, "hash", e.Hash);
  take(j, "sourceId", e.SourceID);
  take(j, "packName", e.PackName);
  take(j, "packVersion", e.PackVersion);
  take(j, "packRev", e.PackRev);
  take(j, "deliveredAt", e.DeliveredAt);
  take(j, "seen", e.Seen);
  take(j, "root", e.Root);
  take(j, "event", e.Event);
  take(j, "matcher", e.Matcher);
  take(j, "command", e.Command);
  take(j, "args", e.Args);
}

std::string LedgerPath(std::string_view data_dir) { return JoinPath(JoinPath(data_dir, "teampack"), "ledger.json"); }

std::string slotKey(std::string_view path, std::string_view locator) {
  std::string key = CleanPath(path);
  key.push_back('\0');
  key.append(locator);
  return key;
}

std::vector<std::string> trimSeen(const std::vector<std::string>& history) {
  std::vector<std::string> taken;
  std::set<std::string_view> have;
  for (auto it = history.rbegin(); it != history.rend() && taken.size() < kMaxSeen; ++it) {
    if (it->empty() || !have.insert(*it).second) continue;
    taken.push_back(*it);
  }
  std::reverse(taken.begin(), taken.end());
  return taken;
}

Ledger::Ledger(std::string path, std::function<Time()> now) : path_(std::move(path)), now_(std::move(now)) {
  if (!now_) now_ = [] { return Now(); };
}

Result<void> Ledger::loadLocked() {
  entries_.clear();
  recovered_ = false;
  loaded_ = false;
  auto recover = [&]() -> Result<void> {
    if (auto copy = atomicfile::BackupCorrupt(path_, now_()); !copy) {
      return Fail(Errorf("交付账本已损坏且无法备份: %w", copy.error()));
    }
    recovered_ = loaded_ = true;
    return {};
  };
  auto info = Stat(path_);
  if (!info) {
    if (info.error().Is(ErrNotExist())) {
      loaded_ = true;
      return {};
    }
    return Fail(Errorf("读取交付账本失败: %w", info.error()));
  }
  if (info->size > kMaxLedgerBytes) return recover();
  auto data = ReadFile(path_);
  if (!data) return Fail(Errorf("读取交付账本失败: %w", data.error()));
  if (TrimSpace(*data).empty()) {
    loaded_ = true;
    return {};
  }
  std::vector<Entry> read;
  try {
    auto doc = json::Unmarshal(*data);
    if (!doc || !doc->is_object()) throw std::runtime_error("not a ledger object");
    if (const OJ* list = json::MemberValue(*doc, "entries")) read = list->get<std::vector<Entry>>();
  } catch (const std::exception&) {
    return recover();
  }
  // A later entry for the same slot replaces an earlier one.
  for (auto& e : read) {
    if (e.Path.empty()) continue;
    entries_[slotKey(e.Path, e.Locator)] = std::move(e);
  }
  loaded_ = true;
  return {};
}

bool Ledger::ensureLoadedLocked() { return loaded_ || loadLocked().has_value(); }

Result<void> Ledger::Load() {
  std::lock_guard lock(mu_);
  return loadLocked();
}

bool Ledger::Recovered() {
  std::lock_guard lock(mu_);
  return recovered_;
}

std::vector<Entry> Ledger::sortedLocked(const std::function<bool(const Entry&)>& keep) const {
  std::vector<Entry> out;
  for (const auto& [key, e] : entries_) {
    if (keep(e)) out.push_back(e);
  }
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    if (a.Path != b.Path) return a.Path < b.Path;
    return a.Locator < b.Locator;
  });
  return out;
}

Result<void> Ledger::Save() {
  std::lock_guard lock(mu_);
  if (!loaded_) {
    if (auto r = loadLocked(); !r) return r;
  }
  OJ doc = OJ::object();
  doc["version"] = 1;
  doc["entries"] = OJ::array();
  for (const auto& e : sortedLocked([](const Entry&) { return true; })) doc["entries"].push_back(e);
  if (auto r = MkdirAll(ParentDir(path_), 0700); !r) return r;
  return atomicfile::WriteFile(path_, json::Marshal(doc), 0600);
}

std::optional<Entry> Ledger::Get(std::string_view path, std::string_view locator) {
  std::lock_guard lock(mu_);
  if (!ensureLoadedLocked()) return std::nullopt;
  auto it = entries_.find(slotKey(path, locator));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void Ledger::Put(Entry e) {
  std::lock_guard lock(mu_);
  if (!ensureLoadedLocked()) return;
  const std::string key = slotKey(e.Path, e.Locator);
  std::vector<std::string> history;
  if (auto it = entries_.find(key); it != entries_.end()) {
    history = it->second.Seen;
    history.push_back(it->second.Hash);
  }
  history.insert(history.end(), e.Seen.begin(), e.Seen.end());
  history.push_back(e.Hash);
  e.Seen = trimSeen(history);
  if (e.DeliveredAt.empty()) e.DeliveredAt = FormatRFC3339(now_());
  entries_[key] = std::move(e);
}

void Ledger::Remove(std::string_view path, std::string_view locator) {
  std::lock_guard lock(mu_);
  if (!ensureLoadedLocked()) return;
  entries_.erase(slotKey(path, locator));
}

std::vector<Entry> Ledger::ByPack(std::string_view source_id) {
  std::lock_guard lock(mu_);
  if (!ensureLoadedLocked()) return {};
  return sortedLocked([&](const Entry& e) { return e.SourceID == source_id; });
}

std::vector<Entry> Ledger::All() {
  std::lock_guard lock(mu_);
  if (!ensureLoadedLocked()) return {};
  return sortedLocked([](const Entry&) { return true; });
}

}  // namespace deck::teampack::deliver
