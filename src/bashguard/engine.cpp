#include "bashguard/engine.h"

#include <re2/re2.h>

#include <string.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "bashguard/text.h"

namespace deck::bashguard {

// --- literal prefilter ---

namespace {

bool LiteralChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-=/:~_,'\"%@!;<>&# ").find(c) != std::string_view::npos;
}

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The end of the group or class that opens at p[i], escapes and nested
// classes respected; npos when it never closes.
size_t CloseOf(std::string_view p, size_t i) {
  const bool cls = p[i] == '[';
  int depth = 0;
  for (size_t k = i; k < p.size(); ++k) {
    char c = p[k];
    if (c == '\\') {
      ++k;
    } else if (cls) {
      if (c == '[' && k + 1 < p.size() && p[k + 1] == ':') {
        size_t e = p.find(":]", k + 2);
        if (e == std::string_view::npos) return e;
        k = e + 1;
      } else if (c == ']' && k > i + 1 && !(k == i + 2 && p[i + 1] == '^')) {
        return k;
      }
    } else if (c == '[') {
      size_t e = CloseOf(p, k);
      if (e == std::string_view::npos) return e;
      k = e;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return k;
    }
  }
  return std::string_view::npos;
}

// The plain alternatives of a group body ("abc|de"), or none when any part
// is more than literal characters.
std::optional<std::vector<std::string>> PlainAlternatives(std::string_view body) {
  std::vector<std::string> alts(1);
  for (char c : body) {
    if (c == '|') {
      alts.emplace_back();
    } else if (LiteralChar(c)) {
      alts.back().push_back(LowerASCII(c));
    } else {
      return std::nullopt;
    }
  }
  for (const auto& a : alts)
    if (a.size() < 2) return std::nullopt;
  return alts;
}

}  // namespace

Requirements requiredLiterals(std::string_view p) {
  Requirements out;
  std::string run;
  auto flush = [&] {
    if (run.size() >= 2) out.push_back({run});
    run.clear();
  };
  size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '|') return {};  // alternatives at the top: nothing is certain
    if (c == '\\') {
      if (i + 1 >= p.size()) break;
      const char e = p[i + 1];
      if (!std::isalnum(static_cast<unsigned char>(e))) {
        run.push_back(LowerASCII(e));  // an escaped punctuation character is itself
        i += 2;
        continue;
      }
      flush();
      i += 2;
      if (e == 'x' || e == 'p' || e == 'P') {
        // \x41, \x{263a}, \pL, \p{Greek}: the rest of the escape is no literal.
        if (i < p.size() && p[i] == '{') {
          size_t close = p.find('}', i);
          i = close == std::string_view::npos ? p.size() : close + 1;
        } else {
          i += e == 'x' ? 2 : 1;
        }
      } else if (e >= '0' && e <= '9') {
        while (i < p.size() && p[i] >= '0' && p[i] <= '9') ++i;
      } else if (e == 'Q') {
        size_t end = p.find("\\E", i);
        i = end == std::string_view::npos ? p.size() : end + 2;
      }
      continue;
    }
    if (c == '[' || c == '(') {
      flush();
      size_t close = CloseOf(p, i);
      if (close == std::string_view::npos) return {};
      const char after = close + 1 < p.size() ? p[close + 1] : 0;
      const bool optional = after == '?' || after == '*' || after == '{';
      if (c == '(' && !optional) {
        std::string_view body = p.substr(i + 1, close - i - 1);
        if (body.substr(0, 2) == "?:") {
          body.remove_prefix(2);
        } else if (!body.empty() && body[0] == '?') {
          body = {};  // flags or a named group: read nothing into it
        }
        if (auto alts = PlainAlternatives(body); alts && !body.empty()) out.push_back(std::move(*alts));
      }
      i = close + 1;
      continue;
    }
    if (c == '?' || c == '*' || c == '{') {
      // The atom before may be absent: it leaves the run.
      if (!run.empty() && !(c == '{' && p.substr(i, 2) != "{0")) run.pop_back();
      flush();
      if (c == '{') {
        size_t close = p.find('}', i);
        i = close == std::string_view::npos ? p.size() : close + 1;
      } else {
        ++i;
      }
      continue;
    }
    if (c == '+') {
      flush();  // the atom repeats: what follows need not be next to it
      ++i;
      continue;
    }
    if (LiteralChar(c)) {
      run.push_back(LowerASCII(c));
    } else {
      flush();
    }
    ++i;
  }
  flush();
  return out;
}

Subject::Subject(std::string_view t) : text(t), lower(t) {
  for (char& c : lower) {
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    c = LowerASCII(c);
  }
}

// --- LazyRegex ---

LazyRegex::LazyRegex(std::string pattern)
    : pattern_(std::move(pattern)), required_(requiredLiterals(pattern_)), foldCase_(pattern_.find("(?i") != std::string::npos) {}
LazyRegex::~LazyRegex() = default;

const re2::RE2* LazyRegex::get() const {
  std::call_once(once_, [this] {
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    re_ = std::make_unique<re2::RE2>(pattern_, opts);
    failed_.store(!re_->ok(), std::memory_order_release);
  });
  return re_->ok() ? re_.get() : nullptr;
}

std::string LazyRegex::error() const {
  get();
  return re_->ok() ? std::string() : re_->error();
}

bool LazyRegex::mayMatch(const Subject& s) const {
  // Case folding outside ASCII (the Kelvin sign is a k) is beyond the
  // lower-case copy: such text goes to the regex itself.
  if (foldCase_ && !s.ascii) return true;
  for (const auto& anyOf : required_) {
    bool hit = false;
    for (const auto& lit : anyOf) {
      if (::memmem(s.lower.data(), s.lower.size(), lit.data(), lit.size()) != nullptr) {
        hit = true;
        break;
      }
    }
    if (!hit) return false;
  }
  return true;
}

bool LazyRegex::found(const Subject& s) const {
  if (!mayMatch(s)) return false;
  const re2::RE2* re = get();
  return re != nullptr && re2::RE2::PartialMatch(s.text, *re);
}

bool LazyRegex::found(std::string_view text) const { return found(Subject(text)); }

// --- rules ---

bool Rule::matches(const Subject& s) const {
  if (Custom) return Custom(s.text);
  return compiled != nullptr && compiled->found(s);
}

bool Rule::matches(std::string_view text) const {
  if (Custom) return Custom(text);
  return matches(Subject(text));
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
// whether searching the lines or segments one by one can find anything.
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

void SearchOne(int k, const Subject& subject, std::vector<nestedInvocation>& out) {
  if (!SearchRe(k).mayMatch(subject)) return;
  const std::string_view text = subject.text;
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
// each of its lines, then in each of its segments (`cuts`, taken from
// `cutText`), so a shell started on a line or in a segment that does not
// end the text is followed too.
std::vector<nestedInvocation> NestedOf(std::string_view raw, const std::vector<std::string_view>& cuts,
                                       std::string_view cutText) {
  std::vector<nestedInvocation> out;
  const Subject rawSubject(raw);
  for (int k = 0; k < kSearches; ++k) SearchOne(k, rawSubject, out);
  const bool multiline = raw.find('\n') != std::string_view::npos;
  const bool segmented = cuts.size() > 1 || (cuts.size() == 1 && cuts[0] != raw);
  if (!multiline && !segmented) return out;
  std::optional<Subject> cutSubject;
  if (segmented) cutSubject.emplace(cutText);
  for (int k = 0; k < kSearches; ++k) {
    if (multiline && AnyLineRe(k).found(rawSubject))
      for (auto line : Lines(raw)) SearchOne(k, Subject(line), out);
    if (segmented && AnyLineRe(k).found(*cutSubject))
      for (auto seg : cuts) SearchOne(k, Subject(seg), out);
  }
  return out;
}

}  // namespace

std::vector<nestedInvocation> extractNestedShellInvocations(std::string_view raw) {
  std::vector<nestedInvocation> out;
  const Subject subject(raw);
  for (int k = 0; k < kSearches; ++k) SearchOne(k, subject, out);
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

std::string Engine::CompileError() const {
  for (const auto& r : rules_)
    if (r->compiled != nullptr && r->compiled->failed()) return "rule " + r->ID + ": " + r->compiled->error();
  return {};
}

const Rule* Engine::firstMatch(const Subject& subject, const ToolShell& shell, bool anchoredOnly, const Rule*& notice,
                               const std::vector<char>* possible) const {
  for (size_t k = 0; k < rules_.size(); ++k) {
    const Rule& r = *rules_[k];
    if (!ruleAppliesToShell(r, shell)) continue;
    // A segment is a cut of the whole text, so a pattern that does not
    // anchor finds in it nothing it did not find in the whole, and one whose
    // literals the whole lacks finds nothing in any cut.
    if (anchoredOnly && !anchored_[k]) continue;
    if (possible != nullptr && !(*possible)[k]) continue;
    if (!r.matches(subject)) continue;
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
Verdict Engine::judgeBash(std::string_view command, const ToolShell& shell, BashView& view) const {
  const Rule* notice = nullptr;
  std::string simple = normalizeCommand(command);
  if (const Rule* r = firstMatch(Subject(simple), shell, false, notice)) return Blocked(*r, std::move(simple));
  view = bashView(command);
  const Subject whole(view.whole);
  if (view.whole != simple)
    if (const Rule* r = firstMatch(whole, shell, false, notice)) return Blocked(*r, std::move(simple));
  if (view.ranges.size() > 1) {
    std::vector<char> possible(rules_.size());
    bool any = false;
    for (size_t k = 0; k < rules_.size(); ++k) {
      const Rule& r = *rules_[k];
      possible[k] = anchored_[k] && ruleAppliesToShell(r, shell) &&
                    (r.Custom || (r.compiled != nullptr && r.compiled->mayMatch(whole)));
      any = any || possible[k];
    }
    for (size_t k = 0; any && k < view.ranges.size(); ++k) {
      std::string seg = view.segment(k);
      if (seg.empty() || seg == view.whole) continue;
      if (const Rule* r = firstMatch(Subject(seg), shell, true, notice, &possible)) return Blocked(*r, std::move(simple));
    }
  }
  Verdict v;
  v.normalizedCommand = std::move(simple);
  v.notice = notice;
  return v;
}

Verdict Engine::Evaluate(std::string_view command) const {
  BashView view;
  return judgeBash(command, "", view);
}

Verdict Engine::EvaluateFor(std::string_view command, const ToolShell& shell) const {
  return evaluateForDepth(command, shell, 0);
}

Verdict Engine::evaluateForDepth(std::string_view command, const ToolShell& shell, int depth) const {
  Verdict v;
  std::vector<std::string> statements;
  BashView view;
  std::vector<std::string_view> cuts;
  std::string_view cutText;
  if (shell == "cmd" || shell == "powershell") {
    statements = shell == "cmd" ? cmdSegments(command) : normalizePowerShellSegments(command);
    v.normalizedCommand = Join(statements, " ; ");
    const Rule* notice = nullptr;
    for (const auto& st : statements)
      if (const Rule* r = firstMatch(Subject(st), shell, false, notice)) return Blocked(*r, std::move(v.normalizedCommand));
    v.notice = notice;
    cuts.assign(statements.begin(), statements.end());
    cutText = v.normalizedCommand;
  } else {
    v = judgeBash(command, shell, view);
    if (!v.allowed) return v;
    for (size_t k = 0; k < view.ranges.size(); ++k) cuts.push_back(view.rawSegment(k));
    cutText = view.stripped;
  }
  if (depth >= kMaxNestingDepth) return v;

  for (const auto& inv : NestedOf(command, cuts, cutText)) {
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
