#include "sysenv/sysenv.h"
#include "sysenv/internal.h"

#include <algorithm>
#include <mutex>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "platform/userenv/userenv.h"
#include "platform/winreg/winreg.h"

namespace deck::sysenv {

namespace winreg = platform::winreg;

std::function<void()> BroadcastEnvironmentChange = [] {};

namespace {

const std::string kEnv(kEnvironmentKey);

const Error& ErrEmptyKey() {
  static const Error& err = *new Error("environment variable key must not be empty");
  return err;
}

// The key opened for reading: the hive file parses. A missing key is an
// empty one here (nothing was ever set), not a failure.
Result<void> OpenEnvironment(const winreg::Hive& hive) {
  auto names = hive.ValueNames(kEnvironmentKey);
  if (!names && !Is(names.error(), winreg::ErrNotExist())) {
    return Fail(Errorf("failed to open HKCU\\%s: %w", kEnv, names.error()));
  }
  return {};
}

struct Current {
  std::string value;
  bool exists = false;
  winreg::ValueType type = winreg::ValueType::kString;
};

// The stored value; `failed` words a read error (the name is its second %s).
Result<Current> ReadCurrent(std::string_view name, std::string_view failed) {
  auto hive = winreg::CurrentUser();
  if (auto r = OpenEnvironment(hive); !r) return Fail(r.error());
  auto v = hive.GetValue(kEnvironmentKey, name);
  if (!v) {
    if (Is(v.error(), winreg::ErrNotExist())) return Current{};
    return Fail(Errorf(failed, kEnv, name, v.error()));
  }
  if (v->type != winreg::ValueType::kString && v->type != winreg::ValueType::kExpandString) {
    return Fail(Errorf(failed, kEnv, name, Error("the value is not a string")));
  }
  return Current{v->str, true, v->type};
}

// A write that failed: the key could not be opened for writing (the hive no
// longer reads) or the value itself was not written (`failed`).
Error WriteError(std::string_view failed, std::string_view name, const Error& cause) {
  auto names = winreg::CurrentUser().ValueNames(kEnvironmentKey);
  if (!names && !Is(names.error(), winreg::ErrNotExist())) {
    return Errorf("failed to open HKCU\\%s for writing: %w", kEnv, cause);
  }
  return Errorf(failed, kEnv, name, cause);
}

winreg::Value StringValue(winreg::ValueType type, std::string_view text) {
  winreg::Value v;
  v.type = type;
  v.str = std::string(text);
  return v;
}

// After a write the shells could not be told of: the value goes back to what
// it was, so the change did not happen anywhere.
Error TakeBack(std::string_view name, const Current& before, const Error& cause) {
  auto hive = winreg::CurrentUser();
  (void)(before.exists ? hive.SetValue(kEnvironmentKey, name, StringValue(before.type, before.value))
                       : hive.DeleteValue(kEnvironmentKey, name));
  (void)PublishUserEnvironment();
  return Errorf("failed to publish %s to new shells, so it was left unchanged: %w", name, cause);
}

// Publishes what was just written (taking it back when that fails) and tells
// running programs.
Result<void> Published(std::string_view name, const Current& before) {
  if (auto r = PublishUserEnvironment(); !r) return Fail(TakeBack(name, before, r.error()));
  BroadcastEnvironmentChange();
  return {};
}

// The pieces of a stored PATH: ":" separates, and ";" too, as older builds
// wrote it.
std::vector<std::string> SplitStoredPath(std::string_view value) { return Split(ReplaceAll(value, ";", ":"), ":"); }

// The hive's folders for env.sh: %NAME% references expanded.
std::vector<std::string> PathFolders(std::string_view value) {
  std::vector<std::string> out;
  for (const auto& part : SplitStoredPath(winreg::ExpandEnvironmentStrings(value))) {
    if (auto d = TrimSpace(part); !d.empty()) out.emplace_back(d);
  }
  return out;
}

// A folder as PATH entries compare: blanks and trailing "/" dropped.
std::string_view PathKey(std::string_view dir) {
  dir = TrimSpace(dir);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  return dir;
}

// Each PATH change is a read-modify-write of the whole value: one at a time.
std::mutex& PathMu() {
  static std::mutex mu;
  return mu;
}

const char* const kVarReadFailed = "failed to read HKCU\\%s\\%s: %w";

Result<Current> ReadUserPath() { return ReadCurrent(kPathValue, kVarReadFailed); }

Result<void> WriteUserPath(std::string_view text, const Current& before) {
  auto hive = winreg::CurrentUser();
  if (auto r = hive.SetValue(kEnvironmentKey, kPathValue, StringValue(winreg::ValueType::kExpandString, text)); !r) {
    return Fail(WriteError("failed to write HKCU\\%s\\%s: %w", kPathValue, r.error()));
  }
  return Published(kPathValue, before);
}

}  // namespace

Result<LookupResult> lookupEnvVar(std::string_view name) {
  if (name.empty()) return Fail(ErrEmptyKey());
  auto cur = ReadCurrent(name, kVarReadFailed);
  if (!cur) return Fail(cur.error());
  return LookupResult{std::move(cur->value), cur->exists};
}

Result<std::string> GetEnvVar(std::string_view name) {
  auto v = lookupEnvVar(name);
  if (!v) return Fail(v.error());
  return std::move(v->value);
}

Result<void> SetEnvVar(std::string_view name, std::string_view value) {
  if (name.empty()) return Fail(ErrEmptyKey());
  if (!platform::userenv::ExportableName(name)) {
    return Fail(Errorf("environment variable name %q cannot be exported by a shell: use letters, digits and _, "
                       "not starting with a digit",
                       name));
  }
  if (value.find('\0') != std::string_view::npos) {
    return Fail(Errorf("the value of %s holds a NUL character, which no environment can carry", name));
  }
  auto cur = ReadCurrent(name, kVarReadFailed);
  if (!cur) {
    return Fail(Errorf("failed to read current value of %s (refusing to change it without a usable rollback): %w", name,
                       cur.error()));
  }
  RollbackEntry e;
  e.Action = "env_set";
  e.OldValue = cur->value;
  e.NewValue = std::string(name) + "=" + std::string(value);
  e.OldExists = cur->exists;
  if (auto r = SaveRollback(e); !r) return Fail(Errorf("failed to save rollback: %w", r.error()));
  auto hive = winreg::CurrentUser();
  if (auto r = hive.SetValue(kEnvironmentKey, name, StringValue(winreg::ValueType::kString, value)); !r) {
    return Fail(WriteError("failed to set HKCU\\%s\\%s: %w", name, r.error()));
  }
  return Published(name, *cur);
}

Result<void> DeleteEnvVar(std::string_view name) {
  if (name.empty()) return Fail(ErrEmptyKey());
  auto cur = ReadCurrent(name, kVarReadFailed);
  if (!cur) {
    return Fail(Errorf("failed to read current value of %s (refusing to delete it without a usable rollback): %w", name,
                       cur.error()));
  }
  if (!cur->exists) return {};
  RollbackEntry e;
  e.Action = "env_delete";
  e.OldValue = cur->value;
  e.NewValue = std::string(name);
  e.OldExists = true;
  if (auto r = SaveRollback(e); !r) return Fail(Errorf("failed to save rollback: %w", r.error()));
  auto hive = winreg::CurrentUser();
  if (auto r = hive.DeleteValue(kEnvironmentKey, name); !r) {
    if (Is(r.error(), winreg::ErrNotExist())) return {};  // gone meanwhile: nothing changed
    return Fail(WriteError("failed to delete HKCU\\%s\\%s: %w", name, r.error()));
  }
  return Published(name, *cur);
}

std::vector<PathEntry> ParsePathEntries(std::string_view text, std::string_view separator) {
  std::vector<PathEntry> out;
  if (text.empty()) return out;
  for (const auto& piece : Split(text, separator)) {
    const std::string_view dir = TrimSpace(piece);
    if (dir.empty()) continue;
    out.push_back(PathEntry{std::string(dir), Exists(dir)});
  }
  return out;
}

Result<std::vector<PathEntry>> GetUserPath() {
  auto cur = ReadUserPath();
  if (!cur) return Fail(cur.error());
  return ParsePathEntries(ReplaceAll(cur->value, ";", ":"), ":");
}

Result<void> AddToUserPath(std::string_view dir) {
  if (TrimSpace(dir).empty()) return Fail(Error("directory must not be empty"));
  if (dir.find_first_of(":;") != std::string_view::npos || internal::HasControl(dir)) {
    return Fail(Errorf("directory must not contain a PATH separator or control character: %q", dir));
  }
  std::lock_guard lock(PathMu());
  auto cur = ReadUserPath();
  if (!cur) return Fail(cur.error());
  const std::string_view want = PathKey(dir);
  for (const auto& entry : SplitStoredPath(cur->value)) {
    if (!TrimSpace(entry).empty() && PathKey(entry) == want) return {};
  }
  RollbackEntry e;
  e.Action = "path_add";
  e.OldValue = cur->value;
  e.NewValue = std::string(dir);
  if (auto r = SaveRollback(e); !r) return Fail(Errorf("failed to save rollback: %w", r.error()));
  std::string next = cur->value;
  if (!next.empty() && !HasSuffix(next, ":") && !HasSuffix(next, ";")) next += ":";
  next += dir;
  return WriteUserPath(next, *cur);
}

Result<void> RemoveFromUserPath(std::string_view dir) {
  if (TrimSpace(dir).empty()) return Fail(Error("directory must not be empty"));
  std::lock_guard lock(PathMu());
  auto cur = ReadUserPath();
  if (!cur) return Fail(cur.error());
  const std::string_view want = PathKey(dir);
  std::vector<std::string> kept;
  bool matched = false;
  for (const auto& piece : SplitStoredPath(cur->value)) {
    const std::string_view entry = TrimSpace(piece);
    if (entry.empty()) continue;
    if (PathKey(entry) == want) {
      matched = true;
    } else {
      kept.emplace_back(entry);
    }
  }
  if (!matched) return {};
  RollbackEntry e;
  e.Action = "path_remove";
  e.OldValue = std::string(dir);
  e.NewValue = cur->value;
  if (auto r = SaveRollback(e); !r) return Fail(Errorf("failed to save rollback: %w", r.error()));
  return WriteUserPath(Join(kept, ":"), *cur);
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
    if (EqualFold(n, kPathValue)) {
      path = PathFolders(*v);
    } else {
      vars.emplace_back(n, std::move(*v));
    }
  }
  return platform::userenv::Publish(vars, path);
}

}  // namespace deck::sysenv
