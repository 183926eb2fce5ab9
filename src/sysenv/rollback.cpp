// The journal: one JSON file per change in the data folder's "rollback".
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "datadir/datadir.h"
#include "sysenv/sysenv.h"

namespace deck::sysenv {

using Json = nlohmann::ordered_json;

std::function<Result<void>(std::string_view, std::string_view)> setEnvVarFn = SetEnvVar;
std::function<Result<void>(std::string_view)> deleteEnvVarFn = DeleteEnvVar;
std::function<Result<void>(std::string_view)> addToUserPathFn = AddToUserPath;
std::function<Result<void>(std::string_view)> removeFromUserPathFn = RemoveFromUserPath;
std::function<Result<void>(std::string_view, std::string_view)> enableAutostartFn = EnableAutostart;
std::function<Result<void>()> disableAutostartFn = DisableAutostart;
std::function<Result<std::string>()> currentExecutableFn = CurrentExecutable;

namespace {

// Entry ids become file names: only plain names are accepted, so an id such
// as ../../x cannot name a file elsewhere.
bool SafeID(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

Result<RollbackEntry> EntryFromJSON(std::string_view data) {
  auto j = json::Unmarshal(data);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(Error("json: cannot unmarshal into RollbackEntry"));
  RollbackEntry e;
  auto str = [&](const char* key, std::string& out) -> bool {
    const Json* v = json::MemberValue(*j, key);
    if (!v) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
  };
  if (!str("id", e.ID) || !str("action", e.Action) || !str("oldValue", e.OldValue) || !str("newValue", e.NewValue) ||
      !str("oldExePath", e.OldExePath) || !str("timestamp", e.Timestamp)) {
    return Fail(Error("json: cannot unmarshal a non-string field of RollbackEntry"));
  }
  if (const Json* v = json::MemberValue(*j, "oldExists")) {
    if (!v->is_boolean()) return Fail(Error("json: cannot unmarshal oldExists of RollbackEntry"));
    e.OldExists = v->get<bool>();
  }
  if (!e.Timestamp.empty()) {
    if (auto t = ParseRFC3339(e.Timestamp); !t) return Fail(t.error());
  }
  return e;
}

Time InstantOf(const RollbackEntry& e) {
  auto t = ParseRFC3339(e.Timestamp);
  return t ? *t : Time();
}

// Whether the record's variable existed before: the flag when recorded,
// else a non-empty old value.
bool ExistedBefore(const RollbackEntry& e) { return e.OldExists ? *e.OldExists : !e.OldValue.empty(); }

}  // namespace

std::string rollbackDir() { return JoinPath(datadir::AppDataBaseDir(), "rollback"); }

std::string marshalRollbackEntry(const RollbackEntry& e) {
  Json j = Json::object();
  j["id"] = e.ID;
  j["action"] = e.Action;
  j["oldValue"] = e.OldValue;
  j["newValue"] = e.NewValue;
  if (e.OldExists) j["oldExists"] = *e.OldExists;
  if (!e.OldExePath.empty()) j["oldExePath"] = e.OldExePath;
  j["timestamp"] = e.Timestamp;
  return json::Marshal(j);
}

Result<void> SaveRollback(RollbackEntry& entry) {
  const std::string dir = rollbackDir();
  if (dir.empty() || dir[0] != '/') {
    return Fail(Errorf("failed to locate user config directory: %w", Errorf("data folder %q is not absolute", dir)));
  }
  if (auto r = MkdirAll(dir, 0700); !r) return Fail(Errorf("failed to create rollback directory %s: %w", dir, r.error()));
  if (entry.ID.empty()) entry.ID = NewUUIDv4();
  if (!SafeID(entry.ID)) return Fail(Errorf("invalid rollback id %q", entry.ID));
  if (entry.Timestamp.empty()) entry.Timestamp = FormatRFC3339Nano(Now());
  const std::string file = JoinPath(dir, entry.ID + ".json");
  // The crash-safe writer: a torn file would silently lose its undo. 0600,
  // since entries hold the old values in clear.
  if (auto r = atomicfile::WriteFile(file, marshalRollbackEntry(entry), 0600); !r) {
    return Fail(Errorf("failed to write rollback file %s: %w", file, r.error()));
  }
  return {};
}

Result<std::vector<RollbackEntry>> ListRollbacks() {
  const std::string dir = rollbackDir();
  auto entries = ListDir(dir);
  if (!entries) {
    if (Is(entries.error(), ErrNotExist())) return std::vector<RollbackEntry>{};
    return Fail(Errorf("failed to read rollback directory: %w", entries.error()));
  }
  std::vector<RollbackEntry> out;
  for (const auto& de : *entries) {  // sorted by name
    if (de.is_dir || !HasSuffix(de.name, ".json")) continue;
    auto data = ReadFile(JoinPath(dir, de.name));
    if (!data) continue;
    if (auto e = EntryFromJSON(*data)) out.push_back(std::move(*e));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const RollbackEntry& a, const RollbackEntry& b) { return InstantOf(a) > InstantOf(b); });
  return out;
}

Result<void> applyRollbackAction(const RollbackEntry& e) {
  const std::string& a = e.Action;
  if (a == "env_set") {
    const std::string name = e.NewValue.substr(0, e.NewValue.find('='));
    if (ExistedBefore(e)) return setEnvVarFn(name, e.OldValue);
    return deleteEnvVarFn(name);
  }
  if (a == "env_delete") {
    if (ExistedBefore(e)) return setEnvVarFn(e.NewValue, e.OldValue);
    return {};
  }
  if (a == "path_add") return removeFromUserPathFn(e.NewValue);
  if (a == "path_remove") return addToUserPathFn(e.OldValue);
  if (a == "autostart_enable") {
    if (!e.OldExePath.empty()) return enableAutostartFn(e.OldExePath, e.OldValue);
    return disableAutostartFn();
  }
  if (a == "autostart_disable") {
    std::string exe = e.OldExePath;
    if (exe.empty()) {
      auto cur = currentExecutableFn();
      if (!cur) {
        return Fail(Errorf(
            "rollback entry did not record the autostart executable and the current one could not be resolved: %w",
            cur.error()));
      }
      exe = *cur;
    }
    return enableAutostartFn(exe, e.OldValue);
  }
  return Fail(Errorf("unknown rollback action: %s", a));
}

Result<void> ApplyRollback(std::string_view id) {
  if (!SafeID(id)) return Fail(Errorf("rollback entry %q not found: %w", id, ErrNotExist()));
  const std::string path = JoinPath(rollbackDir(), std::string(id) + ".json");
  auto data = ReadFile(path);
  if (!data) return Fail(Errorf("rollback entry %q not found: %w", id, data.error()));
  auto e = EntryFromJSON(*data);
  if (!e) return Fail(Errorf("failed to parse rollback entry: %w", e.error()));
  if (auto r = applyRollbackAction(*e); !r) return r;
  (void)::unlink(path.c_str());  // a file that cannot go stays listed; the undo itself happened
  return {};
}

}  // namespace deck::sysenv
