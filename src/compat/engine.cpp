// Reading a tool's files, running the rules on them, and planning the
// automatic fixes as a change plan checked by a second detection pass.
#include <algorithm>
#include <fnmatch.h>
#include <set>

#include "base/encoding.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "codexenv/codexenv.h"
#include "compat/compat.h"
#include "configapply/diff.h"
#include "geminienv/geminienv.h"
#include "toolreg/confighome.h"

namespace deck::compat {

namespace {

// The file's text, nullopt when it is absent, or the read failure.
Result<std::optional<std::string>> readIfPresent(const std::string& path) {
  auto text = ReadFile(path);
  if (text) return std::optional<std::string>(std::move(*text));
  if (Is(text.error(), ErrNotExist())) return std::optional<std::string>();
  return Fail(text.error());
}

// The pointers lead into the vector passed in, so it must outlive the result. Table order is kept,
// and findings come out in that order.
std::vector<const Rule*> toolRules(const std::vector<Rule>& rules, std::string_view tool) {
  std::vector<const Rule*> out;
  for (const auto& r : rules) {
    if (r.Tool == tool) out.push_back(&r);
  }
  return out;
}

// Every automatic finding joins the manual ones: the user still gets the
// instructions when no plan can be made.
void moveAutoToManual(Migration& m, const std::vector<Finding>& findings) {
  // Manual already holds the other findings by the time this runs, so only the automatic ones are
  // added. A second call on the same migration would list them twice.
  for (const auto& f : findings) {
    if (f.Fix == kFixAuto) m.Manual.push_back(f);
  }
}

}  // namespace

Time Engine::now() const { return Now ? Now->Now() : SystemClock().Now(); }

// An empty Rules means the built-in table, so an engine cannot be told to run without rules this
// way. The reference points into the engine or into that table, and callers keep pointers into it.
const std::vector<Rule>& Engine::rules() const { return Rules.empty() ? builtinRules() : Rules; }

std::string Engine::CodexHome() const {
  // Calling an empty std::function throws, so a missing Getenv is replaced by a lookup that
  // reports each variable as unset.
  EnvLookup lookup = Getenv ? Getenv : EnvLookup([](std::string_view) { return std::optional<std::string>(); });
  return codexenv::Home(Home, lookup);
}

std::map<std::string, std::string> Engine::ConfigFiles(std::string_view tool) const {
  std::map<std::string, std::string> files;
  EnvLookup lookup = Getenv ? Getenv : EnvLookup([](std::string_view) { return std::optional<std::string>(); });
  if (tool == "codex") {
    const std::string home = CodexHome();
    files["config.toml"] = JoinPath(home, "config.toml");
    // A home that cannot be listed is no error here: config.toml is still returned, and only the
    // profile files are left out.
    if (auto entries = ListDir(home)) {
      for (const auto& e : *entries) {
        // The pattern needs a dot before "config.toml": "work.config.toml" matches, while
        // "notes.toml" and plain "config.toml" do not, so the entry set above is not added twice.
        if (e.is_dir || fnmatch("*.config.toml", e.name.c_str(), 0) != 0) continue;
        files[e.name] = JoinPath(home, e.name);
      }
    }
  } else if (tool == "claude") {
    files["settings.json"] = toolreg::ClaudeSettingsPathIn(Home, lookup);
  } else if (tool == "gemini") {
    files["settings.json"] = JoinPath(JoinPath(Home, ".gemini"), "settings.json");
    files[".env"] = JoinPath(JoinPath(Home, ".gemini"), ".env");
  } else if (tool == "quarn") {
    files["settings.json"] = toolreg::QuarnSettingsPathIn(Home, lookup);
  } else if (OtherConfigPath) {
    if (std::string path = OtherConfigPath(tool); !path.empty()) {
      // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole path serves
      // as the name.
      std::string base = path.substr(path.find_last_of('/') + 1);
      files[base] = path;
    }
  }
  return files;
}

Result<Input> Engine::Read(std::string_view tool) const {
  Input in;
  in.Tool = std::string(tool);
  // An absent file still gets an entry, with Exists false and empty Content, so detectors can look
  // it up. One file that exists but cannot be read fails the whole read, rather than letting rules
  // run on partial input.
  for (const auto& [name, path] : ConfigFiles(tool)) {
    auto text = readIfPresent(path);
    if (!text) return Fail(Errorf("读取 %s 失败 / read: %w", path, text.error()));
    File f{path, text->has_value(), text->value_or("")};
    in.Files.emplace(name, std::move(f));
  }
  return in;
}

std::vector<Finding> Engine::DetectInput(const Input& in, std::string_view version) const {
  std::vector<Finding> out;
  for (const Rule* r : toolRules(rules(), in.Tool)) {
    std::string applies = r->ActiveAt(version);
    // Only "no" drops a rule. A "maybe" still runs its detector, and the finding carries that word
    // in Applies.
    if (applies == kNo || !r->Detect) continue;
    for (const auto& hit : r->Detect(in)) out.push_back(MakeFinding(*r, hit, in, applies));
  }
  return out;
}

Result<std::vector<Finding>> Engine::Detect(std::string_view tool, std::string_view version) const {
  auto in = Read(tool);
  if (!in) return Fail(in.error());
  return DetectInput(*in, version);
}

Result<UpcomingFindings> Engine::Upcoming(std::string_view tool, std::string_view current,
                                          std::string_view target) const {
  auto in = Read(tool);
  if (!in) return Fail(in.error());
  UpcomingFindings out;
  for (const Rule* r : toolRules(rules(), tool)) {
    std::string atTarget = r->ActiveAt(target);
    if (atTarget == kNo || !r->Detect) continue;
    // Only a certain "yes" at the current version counts as already present. A rule that is
    // "maybe" now, as at 0.100.0 in the tests, is listed under willApply, so the uncertain case is
    // still announced as a change.
    const bool present = r->ActiveAt(current) == kYes;
    for (const auto& hit : r->Detect(*in)) {
      (present ? out.alreadyPresent : out.willApply).push_back(MakeFinding(*r, hit, *in, atTarget));
    }
  }
  return out;
}

// Plans in memory and writes nothing. Findings are split into automatic and manual, the tool's
// fixer works out new text, and the result is a plan, a Blocked reason, or just the manual list.
Result<Migration> Engine::PlanMigration(std::string_view tool, std::string_view version) const {
  auto in = Read(tool);
  if (!in) return Fail(in.error());
  const std::vector<Finding> findings = DetectInput(*in, version);
  Migration m;
  m.Tool = std::string(tool);
  // A set, because one rule can hit in several places and should be named once in Fixed. It also
  // makes Fixed sorted by rule ID, not in table order.
  std::set<std::string> autoRules;
  for (const auto& f : findings) {
    if (f.Fix == kFixAuto) {
      autoRules.insert(f.RuleID);
    } else {
      m.Manual.push_back(f);
    }
  }
  if (autoRules.empty()) return m;
  // Gives up on the automatic part: its findings move to Manual and no plan is returned. Changes
  // and Notes already copied from the fixer stay in the result.
  auto block = [&](std::string why) {
    m.Blocked = std::move(why);
    moveAutoToManual(m, findings);
    m.Fixed.clear();
    m.Plan.reset();
    return m;
  };
  auto wanted = [&](std::string_view id) { return autoRules.contains(std::string(id)); };

  std::vector<configapply::FileChange> changes;
  if (tool == "codex") {
    // Only config.toml goes to the fixer. The second pass below still sees the profile files, so
    // an automatic finding left in one of them blocks the migration.
    const File& cfg = in->Files["config.toml"];
    auto fix = codexenv::PlanCompatFix(cfg.Content, wanted("codex.wire-api-chat"),
                                       wanted("codex.provider-name-missing") || wanted("codex.provider-name-empty"),
                                       wanted("codex.reserved-provider-id"), wanted("codex.top-level-profile"));
    if (!fix) return block(fix.error().message());
    m.Changes = fix->Changes;
    m.Notes = fix->Notes;
    if (fix->Out != cfg.Content) changes.push_back(fileChange(cfg.Path, cfg.Content, fix->Out, true));
    // The fixer's word is not taken for it: the rules look at the new text.
    Input after = *in;
    // The new text replaces config.toml in a copy of the input, so the check runs before anything
    // reaches the disk and the other files keep the content read at the start.
    after.Files["config.toml"] = File{cfg.Path, true, fix->Out};
    std::vector<std::string> remaining;
    for (const auto& f : DetectInput(after, version)) {
      if (autoRules.contains(f.RuleID)) remaining.push_back(f.RuleID + "@" + f.Location);
    }
    if (!remaining.empty()) {
      return block("修复后仍检测到问题 / problems remain after the fix: " + Join(remaining, ", "));
    }
  } else if (tool == "gemini") {
    // This fixer is given only the home directory, so both the before and after texts come from
    // its result, not from the input read above.
    auto fix = geminienv::PlanLegacySettingsFix(Home);
    if (!fix) return block(fix.error().message());
    m.Changes = fix->changes;
    m.Notes = fix->notes;
    if (fix->SettingsAfter != fix->SettingsBefore) {
      changes.push_back(fileChange(fix->settingsPath, fix->SettingsBefore, fix->SettingsAfter, fix->SettingsExists));
    }
    if (fix->EnvAfter != fix->EnvBefore) {
      changes.push_back(fileChange(fix->envPath, fix->EnvBefore, fix->EnvAfter, fix->EnvExists));
    }
  } else {
    // No fixer for this tool: everything is the user's to do.
    moveAutoToManual(m, findings);
    return m;
  }
  // Filled only once nothing can block any more, so Fixed never names a rule whose repair was
  // refused.
  m.Fixed.assign(autoRules.begin(), autoRules.end());
  if (!changes.empty()) {
    m.Plan = newPlan(kIntentMigrate,
                     Sprintf("修复 %s 配置与新版本的不兼容 / fix %s config for the new version", tool, tool),
                     std::move(changes), m.Notes);
  }
  return m;
}

// Compares the disk with the Before texts and stops at the first mismatch. It takes no lock, so it
// says nothing about edits made after it returns.
Result<void> CheckFresh(const configapply::ChangePlan* plan) {
  if (plan == nullptr) return Fail("nil plan");
  for (const auto& c : plan->Changes) {
    auto now = readIfPresent(c.Path);
    if (!now) return Fail(now.error());
    if (c.Kind == configapply::kKindCreate) {
      // For a file to be created, absence is fine, and so is a file that already equals Before.
      // With an empty Before, an empty file that has appeared since passes, but one holding "b =
      // 9" does not.
      if (now->has_value() && **now != c.Before) {
        return Fail(Errorf("%s 在预览后被创建，请重新预览 / file appeared since the preview; preview again", c.Path));
      }
    } else if (!now->has_value() || **now != c.Before) {
      return Fail(Errorf("%s 在预览后被改动，请重新预览 / file changed since the preview; preview again", c.Path));
    }
  }
  return {};
}

configapply::FileChange fileChange(std::string_view path, std::string_view before, std::string_view after,
                                   bool existed) {
  configapply::FileChange c;
  c.Path = std::string(path);
  c.Kind = std::string(existed ? configapply::kKindUpdate : configapply::kKindCreate);
  c.Before = std::string(before);
  c.After = std::string(after);
  // Octal: read and write for the owner alone, since these files can hold API keys.
  c.Mode = 0600;
  c.DiffSummary = configapply::DiffSummary(before, after);
  c.UnifiedDiff = configapply::UnifiedDiff(before, after, 3);
  return c;
}

configapply::ChangePlan newPlan(std::string_view intent, std::string_view description,
                                std::vector<configapply::FileChange> changes, std::vector<std::string> sideEffects) {
  configapply::ChangePlan p;
  p.ID = NewUUIDv4();
  p.Intent = std::string(intent);
  p.Description = std::string(description);
  // The time comes from deck::Now(), because this free function has no engine whose Now it could
  // use.
  p.CreatedAt = FormatRFC3339(deck::Now());
  p.Changes = std::move(changes);
  p.SideEffects = std::move(sideEffects);
  return p;
}

}  // namespace deck::compat
