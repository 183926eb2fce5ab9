/*
 * Exposes the command guard to the page: its rules, a test bench for commands, the installer for
 * its hook and the log of recent blocks. The first half turns the guard's structs into JSON and
 * gives each a TypeScript declaration; the second registers the methods that return them. Paths
 * come from agentHooksProviders() inside each call. Install and uninstall hold the settings lock
 * that the hooks editor also uses, because both rewrite the same file.
 */
#include <mutex>

#include "app/agenthooks/register.h"
#include "base/files.h"
#include "bashguard/engine.h"
#include "bashguard/hook.h"
#include "bashguard/install.h"
#include "bashguard/rules.h"
#include "hookbridge/settings_path.h"

namespace deck::bashguard {

// Lives in the namespace of Rule because the JSON library finds to_json by argument-dependent
// lookup. An empty reference or shell is left out, which is why both are optional in the
// TypeScript declaration.
void to_json(bind::Json& j, const Rule& r) {
  j = bind::Json::object();
  j["id"] = r.ID;
  j["pattern"] = r.Pattern;
  j["severity"] = r.Severity;
  j["reasonZh"] = r.ReasonZh;
  j["reasonEn"] = r.ReasonEn;
  if (!r.Reference.empty()) j["reference"] = r.Reference;
  if (!r.Shell.empty()) j["shell"] = r.Shell;
}

// The two flags are written even when false, so the page can read them without a presence check;
// issue and matcher appear just when they have text.
void to_json(bind::Json& j, const HookInstallStatus& s) {
  j = bind::Json::object();
  j["tool"] = s.Tool;
  j["installed"] = s.Installed;
  j["hookCmd"] = s.HookCmd;
  j["configPath"] = s.ConfigPath;
  if (!s.Issue.empty()) j["issue"] = s.Issue;
  if (!s.Matcher.empty()) j["matcher"] = s.Matcher;
  j["needsUpgrade"] = s.NeedsUpgrade;
  j["coversPowerShell"] = s.CoversPowerShell;
}

// args is written even when empty, as the declared type is a plain string[] and not an optional
// one.
void to_json(bind::Json& j, const HookExecPreview& p) {
  j = bind::Json::object();
  j["matcher"] = p.Matcher;
  j["command"] = p.Command;
  j["args"] = p.Args;
}

void to_json(bind::Json& j, const BlockEntry& e) {
  j = bind::Json::object();
  j["time"] = e.Time;
  j["tool"] = e.Tool;
  j["command"] = e.Command;
  j["ruleId"] = e.RuleID;
  j["reason"] = e.Reason;
  j["severity"] = e.Severity;
  if (!e.Cwd.empty()) j["cwd"] = e.Cwd;
}

// Results only; the page never sends these back.
void from_json(const bind::Json&, Rule&) {}
// The empty bodies leave the target unchanged, so reading JSON into one of these types gives no
// error and no data.
void from_json(const bind::Json&, HookInstallStatus&) {}
void from_json(const bind::Json&, HookExecPreview&) {}
void from_json(const bind::Json&, BlockEntry&) {}

}  // namespace deck::bashguard

namespace deck::app {

// The verdict as the test bench shows it.
struct BashGuardMatchResult {
  bool allowed = true;
  // A copy and not the verdict's pointer, so the result does not depend on how long the engine and
  // its rules live.
  std::optional<bashguard::Rule> rule;
  std::string reason;
  std::string normalizedCommand;
};
// An allowed command gives, for example, {"allowed":true,"normalizedCommand":"ls -la"}. The nested
// rule goes through the Rule overload in deck::bashguard.
void to_json(bind::Json& j, const BashGuardMatchResult& m) {
  j = bind::Json::object();
  j["allowed"] = m.allowed;
  if (m.rule) j["rule"] = *m.rule;
  if (!m.reason.empty()) j["reason"] = m.reason;
  j["normalizedCommand"] = m.normalizedCommand;
}
void from_json(const bind::Json&, BashGuardMatchResult&) {}

}  // namespace deck::app

namespace deck::bind {
// The declaration is plain text that the compiler cannot compare with to_json. A key added,
// renamed or made optional there has to be changed here by hand, and the same goes for the records
// below.
template <>
struct TsRecord<bashguard::Rule> {
  static constexpr std::string_view kName = "BashGuardRule";
  static std::string Declaration() {
    return "export interface BashGuardRule {\n  id: string\n  pattern: string\n  severity: string\n  reasonZh: string\n"
           "  reasonEn: string\n  reference?: string\n  shell?: string\n}\n";
  }
};
template <>
struct TsRecord<app::BashGuardMatchResult> {
  // The declaration refers to BashGuardRule by name, so that text has to agree with kName of the
  // Rule record above.
  static constexpr std::string_view kName = "BashGuardMatchResult";
  static std::string Declaration() {
    return "export interface BashGuardMatchResult {\n  allowed: boolean\n  rule?: BashGuardRule\n  reason?: string\n"
           "  normalizedCommand: string\n}\n";
  }
};
template <>
struct TsRecord<bashguard::HookInstallStatus> {
  // The page's name for the type differs from the C++ one, HookInstallStatus.
  static constexpr std::string_view kName = "BashGuardInstallStatus";
  static std::string Declaration() {
    return "export interface BashGuardInstallStatus {\n  tool: string\n  installed: boolean\n  hookCmd: string\n"
           "  configPath: string\n  issue?: string\n  matcher?: string\n  needsUpgrade: boolean\n"
           "  coversPowerShell: boolean\n}\n";
  }
};
template <>
struct TsRecord<bashguard::HookExecPreview> {
  static constexpr std::string_view kName = "BashGuardExecPreview";
  static std::string Declaration() {
    return "export interface BashGuardExecPreview {\n  matcher: string\n  command: string\n  args: string[]\n}\n";
  }
};
template <>
struct TsRecord<bashguard::BlockEntry> {
  static constexpr std::string_view kName = "BashGuardBlockEntry";
  static std::string Declaration() {
    return "export interface BashGuardBlockEntry {\n  time: string\n  tool: string\n  command: string\n  ruleId: string\n"
           "  reason: string\n  severity: string\n  cwd?: string\n}\n";
  }
};
}  // namespace deck::bind

namespace deck::app {

namespace {

// Shared by install and preview, so the command shown to the user is built from the same arguments
// as the one written.
const std::vector<std::string> kGuardArgs = {"--bashguard"};

BashGuardMatchResult fromVerdict(const bashguard::Verdict& v) {
  BashGuardMatchResult m;
  m.allowed = v.allowed;
  // The rule pointer is null when no rule applies, and the result's optional then stays empty.
  if (v.rule != nullptr) m.rule = *v.rule;
  m.reason = v.reason;
  m.normalizedCommand = v.normalizedCommand;
  return m;
}

// Builds a new engine from the default rules on each call, so test bench runs share no engine
// state. A failure to build it is passed on as the method's error.
Result<std::shared_ptr<bashguard::Engine>> freshEngine() {
  auto engine = bashguard::NewEngine(bashguard::DefaultRules());
  if (!engine) return Fail(Error(engine.error()));
  return *engine;
}

}  // namespace

// Registers the methods one by one and returns the first failure, leaving the rest unregistered.
// The trailing name lists give the page's arguments in the order the lambda takes them.
Result<void> registerBashGuardBindings(bind::BindingTable& table) {
  if (auto r = table.Register("BashGuardListRules",
                              [] {
                                std::vector<bashguard::Rule> out;
                                // DefaultRules() holds pointers, so each rule is copied out to
                                // become a plain value that to_json can write.
                                for (const auto& r : bashguard::DefaultRules()) out.push_back(*r);
                                return out;
                              });
      !r)
    return r;
  if (auto r = table.Register(
          "BashGuardTestCommand",
          [](std::string command) -> Result<BashGuardMatchResult> {
            auto engine = freshEngine();
            if (!engine) return Fail(engine.error());
            return fromVerdict((*engine)->Evaluate(command));
          },
          {"command"});
      !r)
    return r;
  if (auto r = table.Register(
          "BashGuardTestCommandForShell",
          [](std::string command, std::string shell) -> Result<BashGuardMatchResult> {
            auto engine = freshEngine();
            if (!engine) return Fail(engine.error());
            // The shell is chosen by the caller here: "Remove-Item -Recurse C:\" with "powershell"
            // is blocked by the rule ps-remove-item-root. The depth starts at 0.
            return fromVerdict((*engine)->evaluateForDepth(command, shell, 0));
          },
          {"command", "shell"});
      !r)
    return r;
  if (auto r = table.Register("BashGuardClaudeStatus",
                              [] { return bashguard::CheckClaudeHook(agentHooksProviders().settingsPath()); });
      !r)
    return r;
  if (auto r = table.Register("BashGuardInstallClaude",
                              []() -> Result<void> {
                                // Resolved before the lock is taken, so a failure here returns
                                // without touching the settings file.
                                auto exe = agentHooksProviders().exePath();
                                if (!exe) return Fail(exe.error());
                                // Held until the install has finished, so an edit from the hooks
                                // editor cannot land between its read and its write and be lost.
                                std::lock_guard lock(hookbridge::claudeSettingsMu());
                                return bashguard::InstallHookExec(agentHooksProviders().settingsPath(), *exe,
                                                                  kGuardArgs);
                              });
      !r)
    return r;
  if (auto r = table.Register("BashGuardPreviewUpgrade",
                              []() -> Result<bashguard::HookExecPreview> {
                                // No settings path is passed on and no lock is needed, since the
                                // preview is made from the program path and the arguments alone.
                                auto exe = agentHooksProviders().exePath();
                                if (!exe) return Fail(exe.error());
                                return bashguard::PreviewHookExec(*exe, kGuardArgs);
                              });
      !r)
    return r;
  if (auto r = table.Register("BashGuardUninstallClaude",
                              []() -> Result<void> {
                                std::lock_guard lock(hookbridge::claudeSettingsMu());
                                return bashguard::UninstallClaudeHook(agentHooksProviders().settingsPath());
                              });
      !r)
    return r;
  return table.Register(
      "BashGuardRecentBlocks",
      [](int limit) -> Result<std::vector<bashguard::BlockEntry>> {
        // The limit goes to the log reader as the page sent it. A log that does not exist yet
        // yields an empty list.
        auto blocks = bashguard::ReadRecentBlocks(
            JoinPath(agentHooksProviders().dataDir(), bashguard::kBlockLogName), limit);
        if (!blocks) return Fail(Error(blocks.error()));
        return *blocks;
      },
      {"limit"});
}

}  // namespace deck::app
