#include "bashguard/engine.h"

#include <re2/re2.h>

#include <algorithm>

#include "bashguard/text.h"

namespace deck::bashguard {

// --- LazyRegex ---

LazyRegex::LazyRegex(std::string pattern) : pattern_(std::move(pattern)) {}
LazyRegex::~LazyRegex() = default;

const re2::RE2* LazyRegex::get() const {
  std::call_once(once_, [this] {
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    re_ = std::make_unique<re2::RE2>(pattern_, opts);
  });
  return re_->ok() ? re_.get() : nullptr;
}

std::string LazyRegex::error() const {
  get();
  return re_->ok() ? std::string() : re_->error();
}

bool LazyRegex::found(std::string_view text) const {
  const re2::RE2* re = get();
  return re != nullptr && re2::RE2::PartialMatch(text, *re);
}

// --- rules ---

bool Rule::matches(std::string_view text) const {
  if (Custom) return Custom(text);
  return compiled != nullptr && compiled->found(text);
}

const Rule& undecodableEncodedCommandRule() {
  static const Rule* rule = new Rule{
      "ps-encoded-command-undecodable",
      "-EncodedCommand <payload that isn't valid base64/UTF-16LE text>",
      "high",
      "无法解码的 -EncodedCommand 一律按高危拦截，因为无法检查其中到底要执行什么",
      "An -EncodedCommand payload that can't be decoded is blocked outright since its contents can't be inspected",
      "",
      "powershell",
  };
  return *rule;
}

namespace {

bool ruleAppliesToShell(const Rule& r, const ToolShell& shell) {
  return shell.empty() || r.Shell.empty() || r.Shell == shell;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out += parts[i];
  }
  return out;
}

Verdict Blocked(const Rule& r, std::string normalized) {
  Verdict v;
  v.allowed = false;
  v.rule = &r;
  v.reason = r.ReasonEn;
  v.normalizedCommand = std::move(normalized);
  return v;
}

// "e(?:n(?:c…)?)?": the word's prefixes from its first letter on.
std::string Prefixes(std::string_view word) {
  std::string out(1, word[0]);
  if (word.size() > 1) out += "(?:" + Prefixes(word.substr(1)) + ")?";
  return out;
}

// The four searches for shells started inside a command, in their order.
enum Search { kCmd, kPowerShell, kPosix, kStartProcess, kSearches };

const std::string& SearchPattern(int k) {
  static const std::string patterns[kSearches] = {
      R"((?i)\bcmd(?:\.exe)?\b\s+(?:/[a-zA-Z]+\s+)*?/[ck]\b\s*(.*)$)",
      R"((?i)\b(?:powershell|pwsh)(?:\.exe)?\b.*?\s(-(?:ec|)" + Prefixes("encodedcommand") + "|" + Prefixes("command") +
          "|" + Prefixes("file") + R"())\b\s*(.*)$)",
      R"((?i)\b(?:bash|sh|zsh)(?:\.exe)?\b.*?\s-c\b\s*(.*)$)",
      R"((?i)\bStart-Process\b\s+(?:-FilePath\s+)?['"]?([A-Za-z0-9_.\\:-]+)['"]?.*?-ArgumentList\s+(.*)$)",
  };
  return patterns[k];
}

const LazyRegex& SearchRe(int k) {
  static const LazyRegex* res[kSearches] = {new LazyRegex(SearchPattern(kCmd)), new LazyRegex(SearchPattern(kPowerShell)),
                                            new LazyRegex(SearchPattern(kPosix)),
                                            new LazyRegex(SearchPattern(kStartProcess))};
  return *res[k];
}

// The same search with `$` at every line end: a match in any line or segment
// of a text is a match of this one in the whole text, so one pass tells
// whether searching the pieces one by one can find anything.
const LazyRegex& AnyLineRe(int k) {
  static const LazyRegex* res[kSearches] = {
      new LazyRegex("(?m)" + SearchPattern(kCmd)), new LazyRegex("(?m)" + SearchPattern(kPowerShell)),
      new LazyRegex("(?m)" + SearchPattern(kPosix)), new LazyRegex("(?m)" + SearchPattern(kStartProcess))};
  return *res[k];
}

void Add(std::vector<nestedInvocation>& out, nestedInvocation inv) {
  for (const auto& o : out)
    if (o.shell == inv.shell && o.command == inv.command && o.forceBlock == inv.forceBlock) return;
  out.push_back(std::move(inv));
}

// A decoded payload, or the forced block when it cannot be read.
void AddEncoded(std::vector<nestedInvocation>& out, const ToolShell& shell, std::string_view payload) {
  if (auto text = decodePowerShellEncodedCommand(payload)) {
    Add(out, {shell, std::move(*text), nullptr});
  } else if (!payload.empty()) {
    Add(out, {"", "", &undecodableEncodedCommandRule()});
  }
}

void SearchOne(int k, std::string_view text, std::vector<nestedInvocation>& out) {
  const re2::RE2* re = SearchRe(k).get();
  if (re == nullptr) return;
  std::string a, b;
  switch (k) {
    case kCmd:
      if (re2::RE2::PartialMatch(text, *re, &a)) {
        std::string body = unwrapOuterQuotes(trimSpace(a));
        if (!body.empty()) Add(out, {"cmd", std::move(body), nullptr});
      }
      break;
    case kPowerShell:
      if (re2::RE2::PartialMatch(text, *re, &a, &b)) {
        std::string body = unwrapOuterQuotes(trimSpace(b));
        if (powerShellFlagKind(a) == FlagKind::Encoded) {
          AddEncoded(out, "powershell", body);
        } else if (!body.empty()) {
          Add(out, {"powershell", std::move(body), nullptr});
        }
      }
      break;
    case kPosix:
      if (re2::RE2::PartialMatch(text, *re, &a)) {
        std::string body = unwrapOuterQuotes(trimSpace(a));
        if (!body.empty()) Add(out, {"bash", std::move(body), nullptr});
      }
      break;
    case kStartProcess:
      if (re2::RE2::PartialMatch(text, *re, &a, &b)) {
        std::string shell = shellForProcessName(a);
        if (shell.empty()) break;
        StrippedFlag rest = stripLeadingShellFlag(joinArgumentListValues(b));
        if (rest.encoded) {
          AddEncoded(out, shell, rest.rest);
        } else if (!rest.rest.empty()) {
          Add(out, {shell, std::move(rest.rest), nullptr});
        }
      }
      break;
  }
}

std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    size_t nl = s.find('\n', i);
    out.push_back(s.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i));
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  return out;
}

// The shells a command starts: found in the whole raw text first, then in
// each of its lines, then in each of its segments (`pieces`, cut from
// `piecesText`), so a shell started on a line or in a segment that does not
// end the text is followed too.
std::vector<nestedInvocation> NestedOf(std::string_view raw, const std::vector<std::string>& pieces,
                                       std::string_view piecesText) {
  std::vector<nestedInvocation> out = extractNestedShellInvocations(raw);
  const bool multiline = raw.find('\n') != std::string_view::npos;
  const bool cut = pieces.size() > 1 || (pieces.size() == 1 && pieces[0] != raw);
  if (!multiline && !cut) return out;
  std::vector<std::string_view> lines;
  if (multiline) lines = Lines(raw);
  for (int k = 0; k < kSearches; ++k) {
    if (multiline && AnyLineRe(k).found(raw))
      for (auto line : lines) SearchOne(k, line, out);
    if (cut && AnyLineRe(k).found(piecesText))
      for (const auto& piece : pieces) SearchOne(k, piece, out);
  }
  return out;
}

}  // namespace

std::vector<nestedInvocation> extractNestedShellInvocations(std::string_view raw) {
  std::vector<nestedInvocation> out;
  for (int k = 0; k < kSearches; ++k) SearchOne(k, raw, out);
  return out;
}

// --- Engine ---

Engine::Engine(std::vector<RulePtr> rules) : rules_(std::move(rules)) {
  anchored_.reserve(rules_.size());
  for (const auto& r : rules_) {
    if (!r->Custom && (r->compiled == nullptr || r->compiled->pattern() != r->Pattern))
      r->compiled = std::make_shared<LazyRegex>(r->Pattern);
    anchored_.push_back(r->Custom || r->Pattern.find_first_of("^$") != std::string::npos);
  }
}

std::string Engine::Prepare(const ToolShell& shell) const {
  for (const auto& r : rules_) {
    if (r->Custom || !ruleAppliesToShell(*r, shell)) continue;
    if (r->compiled->get() == nullptr) return "rule " + r->ID + ": " + r->compiled->error();
  }
  return {};
}

const Rule* Engine::firstMatch(std::string_view text, const ToolShell& shell, bool anchoredOnly,
                               const Rule*& notice) const {
  for (size_t k = 0; k < rules_.size(); ++k) {
    const Rule& r = *rules_[k];
    if (!ruleAppliesToShell(r, shell)) continue;
    // A segment is a piece of the whole text, so a pattern that does not
    // anchor finds in it nothing it did not find in the whole.
    if (anchoredOnly && !anchored_[k]) continue;
    if (!r.matches(text)) continue;
    if (r.NoticeOnly) {
      if (notice == nullptr) notice = &r;
      continue;
    }
    return &r;
  }
  return nullptr;
}

// Bash text is judged as normalised the simple way, then as bash reads it
// (comments only at word starts, escapes honoured), then segment by segment;
// any match blocks, and the verdict always shows the simple form.
Verdict Engine::judgeBash(std::string_view command, const ToolShell& shell, std::vector<std::string>* nestedSources,
                          std::string* sourceText) const {
  const Rule* notice = nullptr;
  std::string simple = normalizeCommand(command);
  if (const Rule* r = firstMatch(simple, shell, false, notice)) return Blocked(*r, std::move(simple));
  BashView view = bashView(command);
  if (view.whole != simple)
    if (const Rule* r = firstMatch(view.whole, shell, false, notice)) return Blocked(*r, std::move(simple));
  for (const auto& seg : view.segments) {
    if (seg == view.whole) continue;
    if (const Rule* r = firstMatch(seg, shell, true, notice)) return Blocked(*r, std::move(simple));
  }
  if (nestedSources != nullptr) {
    *nestedSources = std::move(view.rawSegments);
    *sourceText = std::move(view.stripped);
  }
  Verdict v;
  v.normalizedCommand = std::move(simple);
  v.notice = notice;
  return v;
}

Verdict Engine::Evaluate(std::string_view command) const { return judgeBash(command, "", nullptr, nullptr); }

Verdict Engine::EvaluateFor(std::string_view command, const ToolShell& shell) const {
  return evaluateForDepth(command, shell, 0);
}

Verdict Engine::evaluateForDepth(std::string_view command, const ToolShell& shell, int depth) const {
  Verdict v;
  std::vector<std::string> pieces;
  std::string piecesText;
  if (shell == "cmd" || shell == "powershell") {
    pieces = shell == "cmd" ? cmdSegments(command) : normalizePowerShellSegments(command);
    v.normalizedCommand = Join(pieces, " ; ");
    const Rule* notice = nullptr;
    for (const auto& piece : pieces)
      if (const Rule* r = firstMatch(piece, shell, false, notice)) return Blocked(*r, std::move(v.normalizedCommand));
    v.notice = notice;
    piecesText = v.normalizedCommand;
  } else {
    v = judgeBash(command, shell, &pieces, &piecesText);
    if (!v.allowed) return v;
  }
  if (depth >= kMaxNestingDepth) return v;

  for (const auto& inv : NestedOf(command, pieces, piecesText)) {
    if (inv.forceBlock != nullptr) return Blocked(*inv.forceBlock, std::move(v.normalizedCommand));
    if (inv.command.empty()) continue;
    Verdict sub = evaluateForDepth(inv.command, inv.shell, depth + 1);
    if (!sub.allowed) return Blocked(*sub.rule, std::move(v.normalizedCommand));
    if (v.notice == nullptr) v.notice = sub.notice;
  }
  return v;
}

std::expected<std::shared_ptr<Engine>, std::string> NewEngine(std::vector<RulePtr> rules) {
  auto engine = std::make_shared<Engine>(std::move(rules));
  for (const auto& r : engine->Rules()) {
    if (r->Custom) continue;
    if (r->compiled->get() == nullptr) return std::unexpected("rule " + r->ID + ": " + r->compiled->error());
  }
  return engine;
}

std::shared_ptr<Engine> NewLazyEngine(std::vector<RulePtr> rules) { return std::make_shared<Engine>(std::move(rules)); }

}  // namespace deck::bashguard
