// The command guard's engine: an ordered list of rules judged against a shell
// command the way its shell (bash, PowerShell, the command prompt) reads it,
// following the shells the command starts four levels deep. The first rule
// that matches wins. No input or output, no state between calls; an engine
// may judge from several threads at once.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace deck::bashguard {

struct BashView;

// "critical", "high" or "medium".
using Severity = std::string;
// "bash", "powershell" or "cmd"; empty means any shell.
using ToolShell = std::string;

inline constexpr int kMaxNestingDepth = 4;

// What any match of a pattern must contain: each entry lists texts one of
// which occurs (ASCII case ignored). Read off the pattern's top level: runs of
// literal characters and groups of plain alternatives that are not optional.
// Empty for a pattern with a top-level alternation.
using Requirements = std::vector<std::vector<std::string>>;
Requirements requiredLiterals(std::string_view pattern);

// A text with its ASCII lower-case form, made once for many patterns.
struct Subject {
  explicit Subject(std::string_view t);
  std::string_view text;
  std::string lower;
  bool ascii = true;
};

// A regular expression compiled on first use (RE2: leftmost-first, ASCII \b
// and \s, `$` the end of the text). A text lacking the literals every match
// needs is answered without compiling. Thread-safe.
class LazyRegex {
 public:
  explicit LazyRegex(std::string pattern);
  ~LazyRegex();
  // nullptr when the pattern does not compile.
  const re2::RE2* get() const;
  // Empty, or the compiler's message.
  std::string error() const;
  // Whether the pattern was compiled and failed, without compiling it.
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  // False when the text cannot match (its required literals are missing).
  bool mayMatch(const Subject& s) const;
  // Found anywhere in text; false when the pattern does not compile.
  bool found(std::string_view text) const;
  bool found(const Subject& s) const;
  const std::string& pattern() const { return pattern_; }

 private:
  std::string pattern_;
  Requirements required_;
  bool foldCase_ = false;
  mutable std::once_flag once_;
  mutable std::unique_ptr<re2::RE2> re_;
  mutable std::atomic<bool> failed_{false};
};

struct Rule {
  std::string ID;
  // The expression searched for, or for a rule with a predicate a readable
  // description of what the predicate matches (never compiled).
  std::string Pattern;
  std::string Severity;
  std::string ReasonZh;
  std::string ReasonEn;
  std::string Reference;
  std::string Shell;
  // When set, decides the match instead of Pattern.
  std::function<bool(std::string_view)> Custom;
  // A match is worth telling but never decides a verdict: later rules and
  // nested shells are still judged.
  bool NoticeOnly = false;

  // Filled in by the engine.
  std::shared_ptr<LazyRegex> compiled;

  bool matches(std::string_view text) const;
  bool matches(const Subject& s) const;
};

using RulePtr = std::shared_ptr<Rule>;

// The rule that blocks an -EncodedCommand payload the engine cannot read.
const Rule& undecodableEncodedCommandRule();

struct Verdict {
  bool allowed = true;
  const Rule* rule = nullptr;  // the deciding rule; none when allowed
  std::string reason;          // its ReasonEn
  // The top-level command in the normalised form it was judged in.
  std::string normalizedCommand;
  // The first notice-only rule that matched anywhere, when allowed.
  const Rule* notice = nullptr;
};

// A shell started inside a command: its shell and the text it would run, or
// a rule that blocks it without its text being judged.
struct nestedInvocation {
  ToolShell shell;
  std::string command;
  const Rule* forceBlock = nullptr;
};
// The shells a raw command text starts: a command prompt with /c or /k,
// PowerShell with -Command, -File or -EncodedCommand (and their prefixes),
// bash/sh/zsh with -c, Start-Process with -ArgumentList; each search takes its
// first match only, which must run to the end of the text.
std::vector<nestedInvocation> extractNestedShellInvocations(std::string_view raw);

class Engine {
 public:
  explicit Engine(std::vector<RulePtr> rules);

  const std::vector<RulePtr>& Rules() const { return rules_; }

  // Normalised as bash reads it and judged against every rule whatever its
  // shell; nested shells are not followed.
  Verdict Evaluate(std::string_view command) const;
  // The verdict for the command run by that shell, nested shells followed.
  Verdict EvaluateFor(std::string_view command, const ToolShell& shell) const;
  Verdict evaluateForDepth(std::string_view command, const ToolShell& shell, int depth) const;

  // Compiles now the patterns of the rules that judge text of that shell
  // (every rule for the empty shell). Empty, or "rule <id>: <error>" for the
  // first pattern that fails.
  std::string Prepare(const ToolShell& shell) const;
  // "rule <id>: <error>" for the first rule whose pattern failed to compile
  // when it was first needed; empty while none has.
  std::string CompileError() const;

 private:
  const Rule* firstMatch(const Subject& subject, const ToolShell& shell, bool anchoredOnly, const Rule*& notice,
                         const std::vector<char>* possible = nullptr) const;
  // Fills `view` when the simple form alone does not block.
  Verdict judgeBash(std::string_view command, const ToolShell& shell, BashView& view) const;

  std::vector<RulePtr> rules_;
  // Per rule: whether cutting a text into segments can change its answer (a
  // predicate, or a pattern that anchors at the start or end of the text).
  std::vector<bool> anchored_;
};

// Compiles every pattern up front: the first that fails ends the call with
// "rule <id>: <error>". The rule records become the engine's own.
std::expected<std::shared_ptr<Engine>, std::string> NewEngine(std::vector<RulePtr> rules);
// The same engine with nothing compiled yet, for the short-lived hook: a
// pattern is compiled when a text holding its literals is first judged.
std::shared_ptr<Engine> NewLazyEngine(std::vector<RulePtr> rules);

}  // namespace deck::bashguard
