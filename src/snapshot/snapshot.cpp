#include "snapshot/snapshot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "cfgedit/toolfile.h"
#include "datadir/datadir.h"

namespace deck::snapshot {

using Json = nlohmann::ordered_json;

namespace {

bool IsMissing(const Error& err) {
  if (err.Is(ErrNotExist())) return true;
  const Errno* e = err.As<Errno>();
  return e != nullptr && e->code == ENOENT;
}

std::string FileName(std::string_view id) { return std::string(id) + ".json"; }

// Creates the folder (0700) and narrows one made earlier with wider rights.
Result<void> MakePrivateDir(const std::string& dir) {
  if (auto r = MkdirAll(dir, kDirMode); !r) return r;
  if (auto info = Stat(dir); info && (info->mode & 077) != 0) (void)::chmod(dir.c_str(), kDirMode);
  return {};
}

int RemoveJSONFiles(const std::string& dir, const std::vector<DirEntry>& entries) {
  int removed = 0;
  for (const auto& e : entries) {
    if (!HasSuffix(e.name, ".json")) continue;
    if (::unlink(JoinPath(dir, e.name).c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace

void to_json(Json& j, const SnapshotMeta& m) {
  j = Json::object();
  j["id"] = m.ID;
  j["tool"] = m.Tool;
  j["label"] = m.Label;
  j["createdAt"] = m.CreatedAt;
  j["size"] = m.Size;
}

void from_json(const Json& j, SnapshotMeta& m) {
  if (!j.is_object()) throw std::runtime_error("snapshot meta is not an object");
  auto str = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_string()) throw std::runtime_error(std::string(key) + " is not a string");
    out = it->get<std::string>();
  };
  str("id", m.ID);
  str("tool", m.Tool);
  str("label", m.Label);
  str("createdAt", m.CreatedAt);
  if (auto it = j.find("size"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) throw std::runtime_error("size is not an integer");
    m.Size = it->get<int64_t>();
  }
}

Result<void> validateToken(std::string_view text) {
  if (text.empty()) return Fail("value must not be empty");
  if (Contains(text, "/") || Contains(text, "\\") || Contains(text, "..")) {
    return Fail(Errorf("invalid value: %q", text));
  }
  return {};
}

std::string sanitizeLabel(std::string_view label) {
  std::string out(label);
  for (char& c : out) {
    if (c == ' ' || c == '/' || c == '\\' || c == ':') c = '_';
  }
  out = std::string(TruncateUTF8(out, 40));
  return out.empty() ? "snapshot" : out;
}

Result<Store> NewStoreAt(std::string dir, const Clock& clock) {
  if (auto r = MakePrivateDir(dir); !r) return Fail(Errorf("failed to create snapshots directory: %w", r.error()));
  return Store(std::move(dir), clock);
}

Result<Store> NewStore() {
  if (auto home = HomeDir(); !home) return Fail(Errorf("failed to get home directory: %w", home.error()));
  return NewStoreAt(JoinPath(datadir::AppDataBaseDir(), kDirName));
}

Result<std::string> Store::toolDir(std::string_view tool) const {
  if (auto r = validateToken(tool); !r) return Fail(r.error());
  return JoinPath(baseDir_, tool);
}

Result<void> Store::Take(std::string_view tool, std::string_view label, std::string_view content) const {
  auto dir = toolDir(tool);
  if (!dir) return Fail(dir.error());
  if (auto r = MakePrivateDir(*dir); !r) return Fail(Errorf("failed to create snapshot dir: %w", r.error()));
  Time now = clock_->Now().Local();
  SnapshotMeta meta;
  meta.ID = StampLocal(now) + "-" + sanitizeLabel(label);
  meta.Tool = std::string(tool);
  meta.Label = std::string(label);
  meta.CreatedAt = FormatRFC3339(now);
  meta.Size = static_cast<int64_t>(content.size());
  Json record = Json::object();
  record["meta"] = meta;
  record["content"] = std::string(content);
  json::MarshalOptions opts;
  opts.indent = "  ";
  std::string text = json::Marshal(record, opts);
  if (auto r = cfgedit::WriteAtomic(JoinPath(*dir, FileName(meta.ID)), text, kFileMode); !r) return r;
  if (label == kLabelAutoSave || label == kLabelExternalEdit) pruneOldest(tool);
  return {};
}

void Store::pruneOldest(std::string_view tool) const {
  auto list = List(tool);
  if (!list || list->size() <= kKeep) return;
  (void)Delete(tool, list->back().ID);
}

Result<std::vector<SnapshotMeta>> Store::List(std::string_view tool) const {
  auto dir = toolDir(tool);
  if (!dir) return Fail(dir.error());
  std::vector<SnapshotMeta> out;
  auto entries = ListDir(*dir);
  if (!entries) {
    if (IsMissing(entries.error())) return out;
    return Fail(Errorf("failed to read snapshot dir: %w", entries.error()));
  }
  for (const auto& e : *entries) {
    if (e.is_dir || !HasSuffix(e.name, ".json")) continue;
    auto data = ReadFile(JoinPath(*dir, e.name));
    if (!data) continue;
    auto parsed = json::Unmarshal(*data);
    if (!parsed || !parsed->is_object() || !parsed->contains("meta")) continue;
    try {
      out.push_back((*parsed)["meta"].get<SnapshotMeta>());
    } catch (const std::exception&) {
      continue;
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const SnapshotMeta& a, const SnapshotMeta& b) {
    if (a.CreatedAt != b.CreatedAt) return a.CreatedAt > b.CreatedAt;
    return a.ID > b.ID;
  });
  return out;
}

Result<std::string> Store::Restore(std::string_view tool, std::string_view id) const {
  if (auto r = validateToken(id); !r) return Fail(r.error());
  auto dir = toolDir(tool);
  if (!dir) return Fail(dir.error());
  auto data = ReadFile(JoinPath(*dir, FileName(id)));
  if (!data) {
    if (IsMissing(data.error())) return Fail(Errorf("snapshot not found: %s", id));
    return Fail(Errorf("failed to read snapshot: %w", data.error()));
  }
  auto parsed = json::Unmarshal(*data);
  if (!parsed) return Fail(Errorf("failed to parse snapshot: %w", parsed.error()));
  if (!parsed->is_object()) return Fail(Errorf("failed to parse snapshot: %w", Error("not a JSON object")));
  auto it = parsed->find("content");
  if (it == parsed->end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(Errorf("failed to parse snapshot: %w", Error("content is not a string")));
  return it->get<std::string>();
}

Result<void> Store::Delete(std::string_view tool, std::string_view id) const {
  if (auto r = validateToken(id); !r) return Fail(r.error());
  auto dir = toolDir(tool);
  if (!dir) return Fail(dir.error());
  std::string path = JoinPath(*dir, FileName(id));
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return Fail(Errorf("snapshot not found: %s", id));
    return Fail(Errorf("failed to delete snapshot: %w", ErrnoError("remove " + path, errno)));
  }
  return {};
}

Result<int> Store::ClearTool(std::string_view tool) const {
  auto dir = toolDir(tool);
  if (!dir) return Fail(dir.error());
  auto entries = ListDir(*dir);
  if (!entries) {
    if (IsMissing(entries.error())) return 0;
    return Fail(Errorf("failed to read tool snapshot dir: %w", entries.error()));
  }
  return RemoveJSONFiles(*dir, *entries);
}

Result<int> Store::ClearAll() const {
  auto entries = ListDir(baseDir_);
  if (!entries) {
    if (IsMissing(entries.error())) return 0;
    return Fail(Errorf("failed to read snapshots directory: %w", entries.error()));
  }
  int removed = 0;
  for (const auto& e : *entries) {
    if (!e.is_dir) continue;
    std::string dir = JoinPath(baseDir_, e.name);
    auto inner = ListDir(dir);
    if (!inner) continue;
    removed += RemoveJSONFiles(dir, *inner);
  }
  return removed;
}

Result<std::string> Store::Diff(std::string_view tool, std::string_view id1, std::string_view id2) const {
  auto a = Restore(tool, id1);
  if (!a) return Fail(Errorf("snapshot 1: %w", a.error()));
  auto b = Restore(tool, id2);
  if (!b) return Fail(Errorf("snapshot 2: %w", b.error()));
  auto la = Split(*a, "\n");
  auto lb = Split(*b, "\n");
  std::set<std::string_view> sa(la.begin(), la.end());
  std::set<std::string_view> sb(lb.begin(), lb.end());
  std::string body;
  for (const auto& l : la) {
    if (!sb.contains(l)) body += "- " + l + "\n";
  }
  for (const auto& l : lb) {
    if (!sa.contains(l)) body += "+ " + l + "\n";
  }
  if (body.empty()) return std::string("(no differences)");
  return Sprintf("--- %s\n+++ %s\n", id1, id2) + body;
}

}  // namespace deck::snapshot
