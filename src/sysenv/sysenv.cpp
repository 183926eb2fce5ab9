#include "sysenv/sysenv.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "datadir/datadir.h"
#include "platform/userenv/userenv.h"
#include "platform/winreg/winreg.h"

namespace deck::sysenv {

using Json = nlohmann::ordered_json;
namespace winreg = platform::winreg;

std::function<void()> BroadcastEnvironmentChange = [] {};

namespace {

const Error& ErrEmptyKey() {
  static const Error err("environment variable key must not be empty");
  return err;
}

Json EntryToJSON(const RollbackEntry& e) {
  Json j = Json::object();
  j["id"] = e.ID;
  j["action"] = e.Action;
  j["oldValue"] = e.OldValue;
  j["newValue"] = e.NewValue;
  if (e.OldExists) j["oldExists"] = *e.OldExists;
  j["oldExePath"] = e.OldExePath;
  j["timestamp"] = e.Timestamp;
  return j;
}

Result<RollbackEntry> EntryFromJSON(std::string_view data) {
  auto j = json::Unmarshal(data);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(Error("json: cannot unmarshal into RollbackEntry"));
  RollbackEntry e;
  auto str = [&](const char* key, std::string& out) -> bool {
    if (!j->contains(key) || (*j)[key].is_null()) return true;
    if (!(*j)[key].is_string()) return false;
    out = (*j)[key].get<std::string>();
    return true;
  };
  if (!str("id", e.ID) || !str("action", e.Action) || !str("oldValue", e.OldValue) || !str("newValue", e.NewValue) ||
      !str("oldExePath", e.OldExePath) || !str("timestamp", e.Timestamp)) {
    return Fail(Error("json: cannot unmarshal a non-string field of RollbackEntry"));
  }
  if (j->contains("oldExists") && !(*j)["oldExists"].is_null()) {
    if (!(*j)["oldExists"].is_boolean()) return Fail(Error("json: cannot unmarshal oldExists of RollbackEntry"));
    e.OldExists = (*j)["oldExists"].get<bool>();
  }
  return e;
}

// The current user-level value and whether it exists.
struct Current {
  std::string value;
  bool exists = false;
  winreg::ValueType type = winreg::ValueType::kString;
};

Result<Current> ReadCurrent(std::string_view name) {
  auto hive = winreg::CurrentUser();
  auto v = hive.GetValue(kEnvironmentKey, name);
  if (!v) {
    if (Is(v.error(), winreg::ErrNotExist())) return Current{};
    return Fail(v.error());
  }
  if (v->type != winreg::ValueType::kString && v->type != winreg::ValueType::kExpandString) {
    return Fail(Errorf("HKCU\\%s\\%s is not a string value", std::string(kEnvironmentKey), name));
  }
  return Current{v->str, true, v->type};
}

// Entry ids become file names: only plain names are accepted.
bool SafeID(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

// The hive's folders of the user PATH: ";" separates them as the registry
// writes them, ":" as Linux lists do; %NAME% references are expanded.
std::vector<std::string> PathFolders(std::string_view value) {
  std::vector<std::string> out;
  for (const auto& part : Split(ReplaceAll(winreg::ExpandEnvironmentStrings(value), ";", ":"), ":")) {
    if (auto d = TrimSpace(part); !d.empty()) out.emplace_back(d);
  }
  return out;
}

winreg::Value StringValue(winreg::ValueType type, std::string_view text) {
  winreg::Value v;
  v.type = type;
  v.str = std::string(text);
  return v;
}

// After a write the shells could not be told of: the variable goes back to
// what it was, so the change did not happen anywhere.
Error TakeBack(std::string_view name, const Current& before, const Error& cause) {
  auto hive = winreg::CurrentUser();
  (void)(before.exists ? hive.SetValue(kEnvironmentKey, name, StringValue(before.type, before.value))
                       : hive.DeleteValue(kEnvironmentKey, name));
  (void)PublishUserEnvironment();
  return Errorf("failed to publish %s to new shells, so it was left unchanged: %w", name, cause);
}

// Writes, publishes (taking the write back when that fails) and tells
// running programs; `failed` words the error of the write itself.
Result<void> WriteVar(std::string_view name, const winreg::Value& value, const Current& before,
                      std::string_view failed = "failed to set HKCU\\%s\\%s: %w") {
  auto hive = winreg::CurrentUser();
  if (auto r = hive.SetValue(kEnvironmentKey, name, value); !r) {
    return Fail(Errorf(failed, std::string(kEnvironmentKey), name, r.error()));
  }
  if (auto r = PublishUserEnvironment(); !r) return Fail(TakeBack(name, before, r.error()));
  BroadcastEnvironmentChange();
  return {};
}

}  // namespace

std::string RollbackDir() { return JoinPath(datadir::AppDataBaseDir(), "rollback"); }

Result<RollbackEntry> SaveRollback(RollbackEntry entry) {
  if (entry.ID.empty()) entry.ID = NewUUIDv4();
  if (!SafeID(entry.ID)) return Fail(Errorf("invalid rollback id %q", entry.ID));
  if (entry.Timestamp.empty()) entry.Timestamp = FormatRFC3339Nano(Now());
  const std::string dir = RollbackDir();
  if (auto r = MkdirAll(dir, 0700); !r) return Fail(r.error());
  if (auto r = atomicfile::WriteFile(JoinPath(dir, entry.ID + ".json"), json::Marshal(EntryToJSON(entry)), 0600); !r) {
    return Fail(r.error());
  }
  return entry;
}

Result<void> PublishUserEnvironment() {
  // Read and published in one step: a publication that read the key before
  // another write must not land after that write's own publication.
  static std::mutex mu;
  std::lock_guard lock(mu);
  auto hive = winreg::CurrentUser();
  auto names = hive.ValueNames(kEnvironmentKey);
  if (!names && !Is(names.error(), winreg::ErrNotExist())) return Fail(names.error());
  platform::userenv::Vars vars;
  std::vector<std::string> path;
  for (const auto& n : names ? *names : std::vector<std::string>{}) {
    auto v = hive.GetString(kEnvironmentKey, n);
    if (!v) continue;  // not a string: nothing a shell could hold
    if (EqualFold(n, "Path")) {
      path = PathFolders(*v);
    } else {
      vars.emplace_back(n, std::move(*v));
    }
  }
  return platform::userenv::Publish(vars, path);
}

namespace {

// SetEnvVar with the value's registry type chosen by the caller.
Result<void> SetVarTyped(std::string_view name, std::string_view value, winreg::ValueType type) {
  if (name.empty()) return Fail(ErrEmptyKey());
  if (!platform::userenv::ExportableName(name)) {
    return Fail(Errorf("environment variable name %q cannot be exported by a shell: use letters, digits and _, "
                       "not starting with a digit",
                       name));
  }
  if (value.find('\0') != std::string_view::npos) {
    return Fail(Errorf("the value of %s holds a NUL character, which no environment can carry", name));
  }
  auto cur = ReadCurrent(name);
  if (!cur) {
    return Fail(Errorf("failed to read current value of %s (refusing to change it without a usable rollback): %w", name,
                       cur.error()));
  }
  RollbackEntry e;
  e.Action = "env_set";
  e.OldValue = cur->value;
  e.OldExists = cur->exists;
  e.NewValue = std::string(name) + "=" + std::string(value);
  if (auto r = SaveRollback(std::move(e)); !r) return Fail(Errorf("failed to save rollback: %w", r.error()));
  return WriteVar(name, StringValue(type, value), *cur);
}

}  // namespace

Result<void> SetEnvVar(std::string_view name, std::string_view value) {
  return SetVarTyped(name, value, winreg::ValueType::kString);
}

Result<std::string> GetEnvVar(std::string_view name) {
  if (name.empty()) return Fail(ErrEmptyKey());
  auto hive = winreg::CurrentUser();
  auto v = hive.GetString(kEnvironmentKey, name);
  if (v) return *v;
  if (Is(v.error(), winreg::ErrNotExist())) return std::string();
  return Fail(Errorf("failed to read HKCU\\%s\\%s: %w", std::string(kEnvironmentKey), name, v.error()));
}

Result<void> DeleteEnvVar(std::string_view name) {
  if (name.empty()) return Fail(ErrEmptyKey());
  auto cur = ReadCurrent(name);
  if (!cur) {
    return Fail(Errorf("failed to read current value of %s (refusing to change it without a usable rollback): %w", name,
                       cur.error()));
  }
  if (!cur->exists) return {};
  RollbackEntry e;
  e.Action = "env_delete";
  e.OldValue = cur->value;
  e.OldExists = true;
  e.NewValue = std::string(name);
  if (auto r = SaveRollback(std::move(e)); !r) return Fail(Errorf("failed to save rollback: %w", r.error()));
  auto hive = winreg::CurrentUser();
  if (auto r = hive.DeleteValue(kEnvironmentKey, name); !r && !Is(r.error(), winreg::ErrNotExist())) {
    return Fail(Errorf("failed to delete HKCU\\%s\\%s: %w", std::string(kEnvironmentKey), name, r.error()));
  }
  if (auto r = PublishUserEnvironment(); !r) return Fail(TakeBack(name, *cur, r.error()));
  BroadcastEnvironmentChange();
  return {};
}

namespace {

// The entries of a PATH value: split on ";" (as the registry writes them)
// and ":" (as Linux lists them), trimmed, empty ones dropped.
std::vector<std::string> SplitPath(std::string_view value) {
  std::vector<std::string> out;
  for (const auto& part : Split(ReplaceAll(value, ";", ":"), ":")) {
    if (auto d = TrimSpace(part); !d.empty()) out.emplace_back(d);
  }
  return out;
}

// A folder as PATH entries compare: trailing separators dropped.
std::string_view PathKey(std::string_view dir) {
  while (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) dir.remove_suffix(1);
  return dir;
}

}  // namespace

Result<std::vector<PathEntry>> GetUserPath() {
  auto hive = winreg::CurrentUser();
  if (!hive.KeyExists(kEnvironmentKey)) {
    // A missing key is an empty PATH; a hive that cannot be read is not.
    if (auto names = hive.ValueNames(kEnvironmentKey); !names && !Is(names.error(), winreg::ErrNotExist())) {
      return Fail(Errorf("failed to open HKCU\\%s: %w", std::string(kEnvironmentKey), names.error()));
    }
    return std::vector<PathEntry>{};
  }
  auto v = hive.GetString(kEnvironmentKey, kPathValue);
  if (!v && !Is(v.error(), winreg::ErrNotExist())) {
    return Fail(Errorf("failed to read HKCU\\%s\\Path: %w", std::string(kEnvironmentKey), v.error()));
  }
  std::vector<PathEntry> out;
  for (auto& dir : SplitPath(v ? *v : std::string())) {
    const bool exists = Exists(winreg::ExpandEnvironmentStrings(dir));
    out.push_back(PathEntry{std::move(dir), exists});
  }
  return out;
}

Result<void> AddToUserPath(std::string_view dir) {
  const std::string_view want = PathKey(TrimSpace(dir));
  if (want.empty()) return Fail(Error("directory must not be empty"));
  auto cur = ReadCurrent(kPathValue);
  if (!cur) return Fail(Errorf("failed to read HKCU\\%s\\Path: %w", std::string(kEnvironmentKey), cur.error()));
  for (const auto& entry : SplitPath(cur->value)) {
    if (PathKey(entry) == want) return {};
  }
  RollbackEntry e;
  e.Action = "path_add";
  e.OldValue = cur->value;
  e.OldExists = cur->exists;
  e.NewValue = std::string(want);
  if (auto r = SaveRollback(std::move(e)); !r) return Fail(Errorf("failed to save rollback: %w", r.error()));
  std::string next(TrimRight(TrimSpace(cur->value), ";:"));
  if (!next.empty()) next += ":";
  next += want;
  return WriteVar(kPathValue, StringValue(winreg::ValueType::kExpandString, next), *cur,
                  "failed to write HKCU\\%s\\%s: %w");
}

Result<void> RemoveFromUserPath(std::string_view dir) {
  if (dir.empty()) return Fail(Error("directory must not be empty"));
  auto cur = ReadCurrent(kPathValue);
  if (!cur) return Fail(Errorf("failed to read HKCU\\%s\\Path: %w", std::string(kEnvironmentKey), cur.error()));
  const std::string_view want = PathKey(TrimSpace(dir));
  std::vector<std::string> kept;
  bool matched = false;
  for (auto& entry : SplitPath(cur->value)) {
    if (EqualFold(PathKey(entry), want)) {
      matched = true;
    } else {
      kept.push_back(std::move(entry));
    }
  }
  if (!matched) return {};
  RollbackEntry e;
  e.Action = "path_remove";
  e.OldValue = cur->value;
  e.OldExists = cur->exists;
  e.NewValue = std::string(dir);
  if (auto r = SaveRollback(std::move(e)); !r) return Fail(Errorf("failed to save rollback: %w", r.error()));
  return WriteVar(kPathValue, StringValue(winreg::ValueType::kExpandString, Join(kept, ";")), *cur,
                  "failed to write HKCU\\%s\\%s: %w");
}

Result<std::vector<RollbackEntry>> ListRollbacks() {
  const std::string dir = RollbackDir();
  auto entries = ListDir(dir);
  if (!entries) {
    if (Is(entries.error(), ErrNotExist())) return std::vector<RollbackEntry>{};
    return Fail(Errorf("failed to read rollback directory: %w", entries.error()));
  }
  std::vector<RollbackEntry> out;
  for (const auto& de : *entries) {
    if (!HasSuffix(de.name, ".json")) continue;
    auto data = ReadFile(JoinPath(dir, de.name));
    if (!data) continue;
    auto e = EntryFromJSON(*data);
    if (e) out.push_back(std::move(*e));
  }
  // Newest first; RFC 3339 texts of one writer compare by instant once parsed.
  auto instant = [](const RollbackEntry& e) {
    auto t = ParseRFC3339(e.Timestamp);
    return t ? *t : Time();
  };
  std::stable_sort(out.begin(), out.end(),
                   [&](const RollbackEntry& a, const RollbackEntry& b) { return instant(a) > instant(b); });
  return out;
}

Result<void> ApplyRollback(std::string_view id) {
  if (!SafeID(id)) return Fail(Errorf("rollback entry %q not found: %w", id, ErrNotExist()));
  const std::string path = JoinPath(RollbackDir(), std::string(id) + ".json");
  auto data = ReadFile(path);
  if (!data) return Fail(Errorf("rollback entry %q not found: %w", id, data.error()));
  auto e = EntryFromJSON(*data);
  if (!e) return Fail(Errorf("failed to parse rollback entry: %w", e.error()));
  if (e->Action == "env_set") {
    const auto eq = e->NewValue.find('=');
    const std::string name = eq == std::string::npos ? e->NewValue : e->NewValue.substr(0, eq);
    const bool existed = e->OldExists ? *e->OldExists : !e->OldValue.empty();
    if (existed) {
      if (auto r = SetEnvVar(name, e->OldValue); !r) return r;
    } else if (auto r = DeleteEnvVar(name); !r) {
      return r;
    }
  } else if (e->Action == "env_delete") {
    const bool existed = e->OldExists ? *e->OldExists : true;
    if (existed) {
      if (auto r = SetEnvVar(e->NewValue, e->OldValue); !r) return r;
    }
  } else if (e->Action == "path_remove" || e->Action == "path_add") {
    // The whole PATH as it was before the change, kept expandable.
    if (auto r = SetVarTyped(kPathValue, e->OldValue, winreg::ValueType::kExpandString); !r) return r;
  } else {
    return Fail(Errorf("unsupported rollback action %q", e->Action));
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(ErrnoError("remove rollback entry " + path, errno));
  return {};
}

}  // namespace deck::sysenv
