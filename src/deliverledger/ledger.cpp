#include "deliverledger/ledger.h"

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"

namespace deck::deliverledger {

using OJ = nlohmann::ordered_json;

namespace {

// One entry as written, or nothing when it does not decode.
std::optional<Entry> entryFrom(const OJ& j) {
  if (!j.is_object()) return std::nullopt;
  Entry e;
  for (auto [key, out] : {std::pair{"path", &e.Path}, std::pair{"hash", &e.Hash}, std::pair{"source", &e.Source},
                          std::pair{"toolId", &e.ToolID}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  if (auto it = j.find("writtenAt"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    auto t = ParseRFC3339(it->get<std::string>());
    if (!t) return std::nullopt;
    e.WrittenAt = *t;
  }
  return e;
}

}  // namespace

void to_json(OJ& j, const Entry& e) {
  j = OJ{{"path", e.Path}, {"hash", e.Hash}, {"source", e.Source}};
  if (!e.ToolID.empty()) j["toolId"] = e.ToolID;
  j["writtenAt"] = FormatRFC3339Nano(e.WrittenAt);
}

Result<std::unique_ptr<Store>> Open(const std::string& folder) {
  if (auto r = MkdirAll(folder, 0755); !r) return Fail(r.error());
  auto store = std::make_unique<Store>(JoinPath(folder, kFileName));
  auto text = ReadFile(store->path_);
  if (!text) {
    if (text.error().Is(ErrNotExist())) return store;
    return Fail(text.error());
  }
  auto doc = OJ::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) {
    store->damaged_ = true;
    return store;
  }
  for (const auto& item : doc) {
    auto e = entryFrom(item);
    if (!e) {
      store->damaged_ = true;
      break;
    }
    store->ents_.push_back(std::move(*e));
  }
  return store;
}

Result<void> Store::Record(std::string_view path, std::string_view hash, std::string_view source,
                           std::string_view tool_id, Time written_at) {
  std::lock_guard lock(mu_);
  if (written_at.IsZero()) written_at = Now();
  std::vector<Entry> next;
  for (auto& e : ents_) {
    if (e.Path != path) next.push_back(std::move(e));
  }
  next.push_back(Entry{std::string(path), std::string(hash), std::string(source), std::string(tool_id), written_at});
  ents_ = std::move(next);
  return flushLocked();
}

std::vector<Entry> Store::List() {
  std::lock_guard lock(mu_);
  return ents_;
}

Result<void> Store::flushLocked() {
  // What did not decode is kept aside once, never overwritten unseen.
  if (damaged_) {
    if (auto copy = atomicfile::BackupCorrupt(path_, Now()); !copy) return Fail(copy.error());
    damaged_ = false;
  }
  OJ arr = OJ::array();
  for (const auto& e : ents_) arr.push_back(e);
  return atomicfile::WriteFile(path_, arr.dump(2), 0644);
}

}  // namespace deck::deliverledger
