/*
 * Lets the page list, add, remove, back up and replace the hooks in the agent's settings file.
 * JSON from the page becomes an Entry or a Key, and the path comes from the replaceable providers
 * on each call. Add and remove go through withSnapshot, which locks, backs up and then changes the
 * file. Restore takes the same lock itself, while a whole-value save leaves locking to the section
 * writer.
 */
#include <mutex>

#include "app/agenthooks/register.h"
#include "appfiles/appfiles.h"
#include "base/files.h"
#include "base/fmt.h"
#include "datadir/datadir.h"
#include "hookbridge/settings_path.h"

namespace deck::hooksmgr {

// Zero values of args, async and timeout are left out, while matcher is written even when empty.
void to_json(bind::Json& j, const Entry& e) {
  j = bind::Json::object();
  j["event"] = e.Event;
  j["matcher"] = e.Matcher;
  j["command"] = e.Command;
  if (!e.Args.empty()) j["args"] = e.Args;
  if (e.Async) j["async"] = true;
  if (e.Timeout != 0) j["timeout"] = e.Timeout;
  j["managed"] = e.Managed;
}

namespace {
// Go's decoder: a missing or null member keeps the zero value.
template <class T>
void take(const bind::Json& j, const char* key, T& out) {
  // A value that is not an object has no members to find, so it also leaves the zero value. A
  // wrong type, such as a string for a number, makes get throw.
  if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->template get<T>();
}
}  // namespace

void from_json(const bind::Json& j, Entry& e) {
  // Clears what a reused object held, since take() leaves absent members alone.
  e = Entry{};
  take(j, "event", e.Event);
  take(j, "matcher", e.Matcher);
  take(j, "command", e.Command);
  take(j, "args", e.Args);
  take(j, "async", e.Async);
  take(j, "timeout", e.Timeout);
  take(j, "managed", e.Managed);
}

void to_json(bind::Json& j, const Key& k) {
  j = bind::Json::object();
  j["event"] = k.Event;
  j["matcher"] = k.Matcher;
  j["command"] = k.Command;
  if (k.Args && !k.Args->empty()) j["args"] = *k.Args;
}

void from_json(const bind::Json& j, Key& k) {
  k = Key{};
  take(j, "event", k.Event);
  take(j, "matcher", k.Matcher);
  take(j, "command", k.Command);
  // Present, even empty, means exactly these arguments; absent means any.
  if (auto it = j.find("args"); it != j.end() && !it->is_null()) k.Args = it->get<std::vector<std::string>>();
}

}  // namespace deck::hooksmgr

namespace deck::app {

namespace {

AgentHooksProviders defaults() {
  AgentHooksProviders p;
  p.settingsPath = [] { return hookbridge::claudeSettingsPath(); };
  p.exePath = ownExecutablePath;
  p.dataDir = [] { return datadir::AppDataBaseDir(); };
  return p;
}

Result<std::string> writablePath() {
  std::string path = agentHooksProviders().settingsPath();
  if (path.empty()) return Fail(Error(std::string(kSettingsPathUnavailable)));
  return path;
}

// Snapshot, then the change, with no other writer of the file in between.
template <class F>
Result<void> withSnapshot(F&& change) {
  auto path = writablePath();
  if (!path) return Fail(path.error());
  std::lock_guard lock(hookbridge::claudeSettingsMu());
  // A failed snapshot ends the call before the change, so the file is not altered without a
  // backup. The lock stays held until change returns.
  if (auto s = hooksmgr::Snapshot(*path); !s) return s;
  return change(*path);
}

}  // namespace

// Built on first use and returned by reference, so tests can replace its members. Access is not
// locked; replace them before other threads make calls.
AgentHooksProviders& agentHooksProviders() {
  static AgentHooksProviders p = defaults();
  return p;
}

Result<std::string> ownExecutablePath() {
  // The kernel's link names the running binary even when it was started through PATH or a relative
  // name.
  auto exe = ResolveLinks("/proc/self/exe");
  if (!exe) return Fail(Errorf("locate running program: %w", exe.error()));
  return CleanPath(*exe);
}

Result<std::vector<hooksmgr::Entry>> ListClaudeHooks() {
  return hooksmgr::List(agentHooksProviders().settingsPath());
}

std::vector<std::string> ClaudeHookEvents() { return hooksmgr::EventNames(); }

// The managed flag sent by the page is not passed on.
Result<void> AddClaudeHook(const hooksmgr::Entry& e) {
  return withSnapshot([&](const std::string& path) {
    return hooksmgr::Add(path, e.Event, e.Matcher, e.Command, e.Args, e.Async, e.Timeout);
  });
}

Result<void> RemoveClaudeHook(const hooksmgr::Key& k) {
  return withSnapshot(
      [&](const std::string& path) { return hooksmgr::Remove(path, k.Event, k.Matcher, k.Command, k.Args); });
}

bool HasClaudeHooksSnapshot() {
  const std::string path = agentHooksProviders().settingsPath();
  // An unknown path answers false rather than failing.
  return !path.empty() && Exists(hooksmgr::BackupPath(path));
}

// Does not use withSnapshot, which would first back up the very state being undone.
Result<void> RestoreClaudeHooksSnapshot() {
  auto path = writablePath();
  if (!path) return Fail(path.error());
  std::lock_guard lock(hookbridge::claudeSettingsMu());
  return hooksmgr::Restore(*path);
}

Result<bind::Json> GetClaudeHooks() {
  auto path = writablePath();
  if (!path) return Fail(path.error());
  return appfiles::ReadJSONSection(*path, "hooks");
}

Result<void> SaveClaudeHooks(const bind::Json& hooks) {
  auto path = writablePath();
  if (!path) return Fail(path.error());
  // The section writer takes the settings lock itself.
  return appfiles::WriteJSONSection(*path, {"hooks"}, cfgedit::Encodable(hooks.is_null() ? bind::Json::object() : hooks));
}

}  // namespace deck::app
