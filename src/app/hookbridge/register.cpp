/*
 * Gives the front end its methods over the hook bridge and the JSON and TypeScript forms of what
 * they return. A call enters through the binding table, takes its paths from the shared
 * agent-hooks providers and goes on to the bridge library. Event reads use the running tailer when
 * there is one, and a rule change goes to disk before it reaches the running dispatcher. Install
 * and uninstall hold the Claude settings lock, which the hook studio's writers take too.
 * Registration also hands the insights view its three sources of bridge data.
 */
#include "app/hookbridge/register.h"

#include <mutex>

#include "app/agenthooks/register.h"
#include "app/hookbridge/runtime.h"
#include "app/insights/register.h"
#include "base/strings.h"
#include "hookbridge/settings_path.h"

namespace deck::hookbridge {

void to_json(bind::Json& j, const Status& s) {
  j = bind::Json::object();
  j["installed"] = s.Installed;
  j["events"] = s.Events;
  j["exePath"] = s.ExePath;
  j["currentExePath"] = s.CurrentExePath;
  j["stale"] = s.Stale;
  j["devBuild"] = s.DevBuild;
  j["hasSnapshot"] = s.HasSnapshot;
  j["settingsPath"] = s.SettingsPath;
}

// Matcher, async and timeout are left out at their empty values, which is why the TypeScript
// record marks them optional. An entry with an empty matcher, Async false and Timeout 0 becomes
// just event, command and args.
void to_json(bind::Json& j, const PreviewEntry& p) {
  j = bind::Json::object();
  j["event"] = p.Event;
  if (!p.Matcher.empty()) j["matcher"] = p.Matcher;
  j["command"] = p.Command;
  j["args"] = p.Args;
  if (p.Async) j["async"] = true;
  if (p.Timeout != 0) j["timeout"] = p.Timeout;
}

// Starting from an explicit object makes an empty rule map travel as {"rules": {}}, so the page
// can index it without a null check.
void to_json(bind::Json& j, const Config& c) {
  bind::Json rules = bind::Json::object();
  for (const auto& [id, on] : c.rules) rules[id] = on;
  j = bind::Json{{"rules", rules}};
}

// The keys of events and stats are set by ToJSON in the bridge library, so a change there has to
// be carried into the matching TsRecord text below.
void to_json(bind::Json& j, const Event& e) { j = ToJSON(e); }
void to_json(bind::Json& j, const Stats& s) { j = ToJSON(s); }

// Results only; the page never sends these back.
void from_json(const bind::Json&, Status&) {}
void from_json(const bind::Json&, PreviewEntry&) {}
void from_json(const bind::Json&, Config&) {}
void from_json(const bind::Json&, Event&) {}
void from_json(const bind::Json&, Stats&) {}

}  // namespace deck::hookbridge

namespace deck::bind {
// The declarations are handwritten strings that nothing here compares with to_json. A key added,
// renamed or made optional in one must be changed in the other, or the page compiles against a
// shape it does not receive.
template <>
struct TsRecord<hookbridge::Status> {
  static constexpr std::string_view kName = "HookBridgeStatus";
  static std::string Declaration() {
    return "export interface HookBridgeStatus {\n  installed: boolean\n  events: string[]\n  exePath: string\n"
           "  currentExePath: string\n  stale: boolean\n  devBuild: boolean\n  hasSnapshot: boolean\n"
           "  settingsPath: string\n}\n";
  }
};
template <>
struct TsRecord<hookbridge::PreviewEntry> {
  static constexpr std::string_view kName = "HookBridgePreviewEntry";
  static std::string Declaration() {
    return "export interface HookBridgePreviewEntry {\n  event: string\n  matcher?: string\n  command: string\n"
           "  args: string[]\n  async?: boolean\n  timeout?: number\n}\n";
  }
};
template <>
struct TsRecord<hookbridge::Config> {
  static constexpr std::string_view kName = "HookBridgeConfig";
  static std::string Declaration() {
    return "export interface HookBridgeConfig {\n  rules: Record<string, boolean>\n}\n";
  }
};
template <>
struct TsRecord<hookbridge::Event> {
  static constexpr std::string_view kName = "HookBridgeEvent";
  static std::string Declaration() {
    return "export interface HookBridgeEvent {\n  receivedAt: string\n  name: string\n  sessionId?: string\n"
           "  cwd?: string\n  transcriptPath?: string\n  toolName?: string\n  matcher?: string\n"
           "  lastAssistantText?: string\n  title?: string\n  message?: string\n  errorMessage?: string\n"
           "  correction?: boolean\n}\n";
  }
};
// Emits two interfaces under one record name, because HookBridgeStats refers to HookBridgeDayStats
// and the day type has no record of its own here.
template <>
struct TsRecord<hookbridge::Stats> {
  static constexpr std::string_view kName = "HookBridgeStats";
  static std::string Declaration() {
    return "export interface HookBridgeDayStats {\n  date: string\n  turns: number\n  subagents: number\n"
           "  notifications: number\n  failures: number\n  prompts: number\n  corrections: number\n"
           "  toolCalls?: Record<string, number>\n}\n"
           "export interface HookBridgeStats {\n  days: HookBridgeDayStats[]\n}\n";
  }
};
}  // namespace deck::bind

namespace deck::app {

namespace {

std::string dataDir() { return agentHooksProviders().dataDir(); }

}  // namespace

// An unknown executable path is passed on as an empty string instead of failing, so the page can
// still show the install state. Preview and install do fail in that case, since the path is an
// input to the commands they build.
Result<hookbridge::Status> HookBridgeStatus() {
  auto exe = agentHooksProviders().exePath();
  return hookbridge::CurrentStatus(agentHooksProviders().settingsPath(), exe ? *exe : std::string());
}

Result<std::vector<hookbridge::PreviewEntry>> HookBridgePreview(const std::vector<std::string>& events) {
  auto exe = agentHooksProviders().exePath();
  if (!exe) return Fail(exe.error());
  return hookbridge::Preview(events, *exe);
}

Result<void> HookBridgeInstall(const std::vector<std::string>& events) {
  auto exe = agentHooksProviders().exePath();
  if (!exe) return Fail(exe.error());
  // Held across the whole install, so that a studio apply or revert cannot change the settings
  // between this call's read and its write. The path lookup that can fail comes before the lock.
  std::lock_guard lock(hookbridge::claudeSettingsMu());
  return hookbridge::Install(agentHooksProviders().settingsPath(), events, *exe);
}

Result<void> HookBridgeUninstall() {
  // With the executable unknown every bridge handler counts as ours.
  auto exe = agentHooksProviders().exePath();
  std::lock_guard lock(hookbridge::claudeSettingsMu());
  return hookbridge::Uninstall(agentHooksProviders().settingsPath(), exe ? *exe : std::string());
}

// Returns an empty list when the bridge is not running. Both filter fields are trimmed and a blank
// one places no condition. Event must equal the name ignoring case, while Matcher needs only to
// occur somewhere in the event's matcher. With Event " stop " and no Matcher, an event named
// "Stop" passes; with Matcher "bash", one whose matcher is "Bash|Edit" passes. When both are
// given, both must hold.
std::vector<hookbridge::Event> HookBridgeRecent(int limit, const HookBridgeRecentFilter& filter) {
  // The shared pointer taken here keeps the tailer alive for this call even if the bridge is
  // stopped meanwhile.
  auto tailer = currentHookTailer();
  if (!tailer) return {};
  std::string name(TrimSpace(filter.Event));
  std::string matcher = ToLowerASCII(TrimSpace(filter.Matcher));
  if (name.empty() && matcher.empty()) return tailer->Recent(limit);
  return tailer->Recent(limit, [&](const hookbridge::Event& e) {
    return (name.empty() || EqualFold(e.Name, name)) &&
           (matcher.empty() || ToLowerASCII(e.Matcher).find(matcher) != std::string::npos);
  });
}

hookbridge::Stats HookBridgeStats(int days) {
  if (auto tailer = currentHookTailer()) return tailer->Stats(days);
  // A reader that never polled: every day asked for, all zero.
  return hookbridge::Tailer(dataDir(), {}).Stats(days);
}

// Reads the saved rules and not the dispatcher's copy, so the answer does not depend on the bridge
// running.
hookbridge::Config HookBridgeRules() { return hookbridge::LoadConfig(dataDir()); }

// Saving comes first: if it fails, the error is returned and the dispatcher keeps its old rules,
// so the running state does not get ahead of the file. With no dispatcher the saved file is
// enough, because startHookBridge loads it.
Result<hookbridge::Config> HookBridgeSetRule(const std::string& id, bool enabled) {
  auto [rules, saved] = hookbridge::SetRule(dataDir(), id, enabled);
  if (!saved) return Fail(saved.error());
  if (auto d = currentHookDispatcher()) d->SetConfig(rules);
  return rules;
}

void wireInsightHookBridge() {
  InsightHooks& h = InsightHooksForProcess();
  // A status that cannot be read counts as not installed, because this hook has only a yes or no
  // to give.
  h.hooksInstalled = [] {
    auto s = HookBridgeStatus();
    return s && s->Installed;
  };
  h.hookDayStats = [](int days) { return HookBridgeStats(days).Days; };
  // An empty optional means no bridge is running, which the insights view can tell apart from a
  // running bridge with no events.
  h.recentHookEvents = []() -> std::optional<std::vector<hookbridge::Event>> {
    auto tailer = currentHookTailer();
    if (!tailer) return std::nullopt;
    return tailer->Recent(0);
  };
}

// Stops at the first registration that fails and returns its error, leaving the later methods
// unregistered. The insight hooks are wired before that and stay in place either way. The names in
// braces label the lambda's parameters in order, so both must change together.
Result<void> RegisterHookBridgeBindings(bind::BindingTable& table) {
  wireInsightHookBridge();
  if (auto r = table.Register("HookBridgeStatus", [] { return HookBridgeStatus(); }); !r) return r;
  if (auto r = table.Register(
          "HookBridgePreview", [](std::vector<std::string> events) { return HookBridgePreview(events); }, {"events"});
      !r)
    return r;
  if (auto r = table.Register(
          "HookBridgeInstall", [](std::vector<std::string> events) { return HookBridgeInstall(events); }, {"events"});
      !r)
    return r;
  if (auto r = table.Register("HookBridgeUninstall", [] { return HookBridgeUninstall(); }); !r) return r;
  if (auto r = table.Register(
          "HookBridgeRecent",
          [](int limit, HookBridgeRecentFilter filter) { return HookBridgeRecent(limit, filter); },
          {"limit", "filter"});
      !r)
    return r;
  if (auto r = table.Register("HookBridgeStats", [](int days) { return HookBridgeStats(days); }, {"days"}); !r)
    return r;
  if (auto r = table.Register("HookBridgeRules", [] { return HookBridgeRules(); }); !r) return r;
  return table.Register(
      "HookBridgeSetRule", [](std::string id, bool enabled) { return HookBridgeSetRule(id, enabled); },
      {"id", "enabled"});
}

}  // namespace deck::app
