#include "dlp/scanner.h"

#include <re2/re2.h>
#include <re2/set.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "dlp/builtins.h"

namespace deck::dlp {

namespace {

using ordered_json = nlohmann::ordered_json;

Pattern BuiltinPattern(const char* name, std::string description, std::string_view regex, const char* severity,
                       const char* policy, std::vector<std::string> tags) {
  Pattern p;
  p.Name = name;
  p.Description = std::move(description);
  p.Regex = std::string(regex);
  p.severity = severity;
  p.policy = policy;
  p.Tags = std::move(tags);
  return p;
}

// ---- JSON layout ----
//
// Redaction of a JSON body may only touch the inside of string values: a
// replacement that lands on a number, a key or half an escape sequence would
// forward a body the upstream cannot read (or one that means something else).

struct Span {
  size_t begin = 0;
  size_t end = 0;
};

struct JSONLayout {
  std::vector<Span> strings;  // contents of string values, quotes excluded
  std::vector<Span> escapes;  // escape sequences inside those values
};

constexpr size_t kMaxJSONDepth = 10000;

bool IsWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Checks that s is exactly one JSON value (RFC 8259) and, when out is given,
// records where its string values and their escapes are.
class JSONWalker {
 public:
  JSONWalker(std::string_view s, JSONLayout* out) : s_(s), out_(out) {}

  bool Run() {
    std::vector<char> stack;
    SkipWS();
    for (;;) {
      // A value is expected here.
      if (i_ >= s_.size()) return false;
      char c = s_[i_];
      if (c == '{' || c == '[') {
        if (stack.size() >= kMaxJSONDepth) return false;
        ++i_;
        SkipWS();
        char close = c == '{' ? '}' : ']';
        if (i_ < s_.size() && s_[i_] == close) {
          ++i_;
        } else {
          stack.push_back(c);
          if (c == '{' && !Key()) return false;
          continue;
        }
      } else if (c == '"') {
        if (!String(true)) return false;
      } else if (c == '-' || IsDigit(c)) {
        if (!Number()) return false;
      } else if (!Literal()) {
        return false;
      }
      // After a value: close containers or move to the next element.
      for (;;) {
        SkipWS();
        if (stack.empty()) return i_ == s_.size();
        if (i_ >= s_.size()) return false;
        char d = s_[i_];
        char close = stack.back() == '{' ? '}' : ']';
        if (d == close) {
          ++i_;
          stack.pop_back();
          continue;
        }
        if (d != ',') return false;
        ++i_;
        SkipWS();
        if (stack.back() == '{' && !Key()) return false;
        break;
      }
    }
  }

 private:
  void SkipWS() {
    while (i_ < s_.size() && IsWS(s_[i_])) ++i_;
  }

  // "name" : — leaves the cursor at the member's value.
  bool Key() {
    if (i_ >= s_.size() || s_[i_] != '"' || !String(false)) return false;
    SkipWS();
    if (i_ >= s_.size() || s_[i_] != ':') return false;
    ++i_;
    SkipWS();
    return true;
  }

  bool String(bool is_value) {
    size_t start = ++i_;
    const size_t n = s_.size();
    while (i_ < n) {
      SkipPlain();
      if (i_ >= n) break;
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        if (is_value && out_) out_->strings.push_back({start, i_});
        ++i_;
        return true;
      }
      if (c == '\\') {
        size_t esc = i_;
        if (i_ + 1 >= n) return false;
        char e = s_[i_ + 1];
        if (e == 'u') {
          if (i_ + 6 > n) return false;
          for (size_t k = i_ + 2; k < i_ + 6; ++k) {
            if (!IsHex(s_[k])) return false;
          }
          i_ += 6;
        } else if (std::strchr("\"\\/bfnrt", e) != nullptr && e != '\0') {
          i_ += 2;
        } else {
          return false;
        }
        if (is_value && out_) out_->escapes.push_back({esc, i_});
        continue;
      }
      if (c < 0x20) return false;
      ++i_;
    }
    return false;
  }

  // Past the bytes of a string that need no look: not a quote, a backslash
  // or a control character. Request bodies are mostly such bytes.
  void SkipPlain() {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1f);
    while (i_ + 16 <= s_.size()) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_.data() + i_));
      __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                  _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
      int bits = _mm_movemask_epi8(stop);
      if (bits != 0) {
        i_ += static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(bits)));
        return;
      }
      i_ += 16;
    }
#endif
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) return;
      ++i_;
    }
  }

  bool Number() {
    const size_t n = s_.size();
    if (s_[i_] == '-') ++i_;
    if (i_ >= n) return false;
    if (s_[i_] == '0') {
      ++i_;
    } else if (IsDigit(s_[i_])) {
      while (i_ < n && IsDigit(s_[i_])) ++i_;
    } else {
      return false;
    }
    if (i_ < n && s_[i_] == '.') {
      ++i_;
      if (i_ >= n || !IsDigit(s_[i_])) return false;
      while (i_ < n && IsDigit(s_[i_])) ++i_;
    }
    if (i_ < n && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < n && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= n || !IsDigit(s_[i_])) return false;
      while (i_ < n && IsDigit(s_[i_])) ++i_;
    }
    return true;
  }

  bool Literal() {
    for (std::string_view lit : {"true", "false", "null"}) {
      if (s_.substr(i_, lit.size()) == lit) {
        i_ += lit.size();
        return true;
      }
    }
    return false;
  }

  std::string_view s_;
  JSONLayout* out_;
  size_t i_ = 0;
};

bool LooksLikeJSONContainer(std::string_view text) {
  for (char c : text) {
    if (IsWS(c)) continue;
    return c == '{' || c == '[';
  }
  return false;
}

// True when [begin, end) lies inside one string value and cuts no escape apart.
bool InsideStringValue(const JSONLayout& layout, size_t begin, size_t end) {
  auto it = std::upper_bound(layout.strings.begin(), layout.strings.end(), begin,
                             [](size_t pos, const Span& s) { return pos < s.begin; });
  if (it == layout.strings.begin()) return false;
  const Span& str = *std::prev(it);
  if (begin < str.begin || end > str.end) return false;
  auto splits = [&](size_t pos) {
    auto e = std::lower_bound(layout.escapes.begin(), layout.escapes.end(), pos,
                              [](const Span& s, size_t p) { return s.begin < p; });
    if (e == layout.escapes.begin()) return false;
    const Span& esc = *std::prev(e);
    return esc.begin < pos && pos < esc.end;
  };
  return !splits(begin) && !splits(end);
}

template <class Keep>
std::string Redact(std::string_view text, const std::vector<Hit>& hits, Keep&& replaceable) {
  // The replacements are chosen first so the answer is allocated once, at its
  // size: a large body's copy is the costly part of redacting it.
  std::vector<const Hit*> chosen;
  size_t size = text.size();
  size_t p = 0;
  for (const Hit& h : hits) {
    if (h.policy != kPolicyRedact || h.Start < p) continue;
    if (!replaceable(h)) continue;
    chosen.push_back(&h);
    size = size - (h.End - h.Start) + h.PatternName.size() + 11;
    p = h.End;
  }
  std::string out;
  out.reserve(size);
  p = 0;
  for (const Hit* hp : chosen) {
    const Hit& h = *hp;
    out.append(text.substr(p, h.Start - p));
    out += "[REDACTED:";
    out += h.PatternName;
    out += ']';
    p = h.End;
  }
  out.append(text.substr(p));
  return out;
}

std::string Mask(std::string_view m) {
  const size_t n = m.size();
  if (n <= 4) return std::string(n, '*');
  std::string out;
  size_t keep = n <= 12 ? 1 : 2;
  out.reserve(n + 2 * keep);
  // Each kept byte is written as the rune of its value; ASCII is itself.
  auto kept = [&out](char c) {
    if (static_cast<unsigned char>(c) < 0x80) {
      out += c;
    } else {
      AppendRune(out, static_cast<unsigned char>(c));
    }
  };
  for (size_t i = 0; i < keep; ++i) kept(m[i]);
  out.append(n - 2 * keep, '*');
  for (size_t i = n - keep; i < n; ++i) kept(m[i]);
  return out;
}

namespace {

constexpr std::string_view kCardPattern = "pii.credit_card";

// The Luhn check digit test over the digits of s (separators skipped).
bool LuhnValid(std::string_view s) {
  int sum = 0;
  int digits = 0;
  for (size_t i = s.size(); i-- > 0;) {
    if (s[i] < '0' || s[i] > '9') continue;
    int d = s[i] - '0';
    if (digits % 2 == 1) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    ++digits;
  }
  return digits >= 13 && digits <= 19 && sum % 10 == 0;
}

// Whether a match of p over [start, end) counts, and its end. The card pattern only counts a
// number that passes the Luhn check (13-digit millisecond timestamps and order numbers do not),
// and never keeps a separator after the last digit: a policy file written before the built-in
// rule ended on a digit would otherwise redact the space that follows.
bool Accept(const Pattern& p, std::string_view text, size_t start, size_t& end) {
  if (p.Name != kCardPattern) return true;
  while (end > start && (text[end - 1] == ' ' || text[end - 1] == '-')) --end;
  return LuhnValid(text.substr(start, end - start));
}

}  // namespace

// A hit before it is written out: the hits of a scan are put in text order
// first and built in place once.
struct Found {
  size_t start;
  size_t end;
  size_t pattern;
};

// One match of pattern i over [start, end), kept when it counts; end becomes
// the hit's end, where the search goes on.
void Keep(const Pattern& p, size_t i, std::string_view text, size_t start, size_t& end, std::vector<Found>& found) {
  size_t kept_end = end;
  if (!Accept(p, text, start, kept_end)) return;
  end = kept_end;
  found.push_back({start, end, i});
}

void FindAll(const Pattern& p, size_t i, std::string_view text, std::vector<Found>& found) {
  const re2::RE2& re = *p.compiled;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m;
  size_t pos = 0;
  bool have_prev = false;
  size_t prev_end = 0;
  while (pos <= text.size()) {
    if (!re.Match(input, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) break;
    size_t start = static_cast<size_t>(m.data() - text.data());
    size_t end = start + m.size();
    // As Go's FindAll: an empty match right after the previous match is not one.
    if (!(m.empty() && have_prev && start == prev_end)) Keep(p, i, text, start, end, found);
    have_prev = true;
    prev_end = end;
    if (m.empty()) {
      if (start >= text.size()) break;
      pos = start + std::max<size_t>(1, DecodeRune(text, start).size);
    } else {
      pos = end;
    }
  }
}

ordered_json PatternJSON(const Pattern& p) {
  ordered_json j = ordered_json::object();
  j["name"] = p.Name;
  j["description"] = p.Description;
  j["regex"] = p.Regex;
  j["severity"] = p.severity;
  j["policy"] = p.policy;
  if (!p.Tags.empty()) j["tags"] = p.Tags;
  return j;
}

Pattern Uncompiled(const Pattern& p) {
  Pattern c = p;
  c.compiled.reset();
  return c;
}

// One field of a stored pattern; null and absent leave it empty, as Go's decoder does.
deck::Result<void> ReadString(const ordered_json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string())
    return Fail(Sprintf("json: cannot unmarshal %s into Go struct field Pattern.patterns.%s of type string",
                        it->type_name(), key));
  out = it->get<std::string>();
  return {};
}

deck::Result<std::vector<Pattern>> DecodeSet(std::string_view text) {
  auto doc = json::Unmarshal(text);
  if (!doc) return Fail(doc.error());
  std::vector<Pattern> out;
  if (doc->is_null()) return out;
  if (!doc->is_object())
    return Fail(Sprintf("json: cannot unmarshal %s into Go value of type dlp.persistedSet", doc->type_name()));
  auto list = doc->find("patterns");
  if (list == doc->end() || list->is_null()) return out;
  if (!list->is_array())
    return Fail(Sprintf("json: cannot unmarshal %s into Go struct field persistedSet.patterns of type []dlp.Pattern",
                        list->type_name()));
  for (const auto& item : *list) {
    Pattern p;
    if (item.is_null()) {
      out.push_back(std::move(p));
      continue;
    }
    if (!item.is_object())
      return Fail(Sprintf("json: cannot unmarshal %s into Go struct field persistedSet.patterns of type dlp.Pattern",
                          item.type_name()));
    for (auto [key, field] : {std::pair<const char*, std::string*>{"name", &p.Name},
                              {"description", &p.Description},
                              {"regex", &p.Regex},
                              {"severity", &p.severity},
                              {"policy", &p.policy}}) {
      if (auto r = ReadString(item, key, *field); !r) return Fail(r.error());
    }
    if (auto tags = item.find("tags"); tags != item.end() && !tags->is_null()) {
      if (!tags->is_array())
        return Fail(Sprintf("json: cannot unmarshal %s into Go struct field Pattern.patterns.tags of type []string",
                            tags->type_name()));
      for (const auto& t : *tags) {
        if (!t.is_string())
          return Fail(Sprintf("json: cannot unmarshal %s into Go struct field Pattern.patterns.tags of type string",
                              t.type_name()));
        p.Tags.push_back(t.get<std::string>());
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

int PolicyRank(std::string_view policy) {
  if (policy == kPolicyAllow) return 1;
  if (policy == kPolicyWarn) return 2;
  if (policy == kPolicyRedact) return 3;
  if (policy == kPolicyBlock) return 4;
  return 0;
}

std::vector<Pattern> DefaultPatterns() {
  std::vector<Pattern> p;
  // Keys are matched with "-" and "_" after the prefix too: current project
  // and service-account keys ("sk-proj-...", "sk-svcacct-...") carry them.
  p.push_back(BuiltinPattern("api_key.openai", "OpenAI sk-... API key", kRegexOpenAI, "critical", "block",
                             {"secrets", "api_key"}));
  p.push_back(BuiltinPattern("api_key.anthropic", "Anthropic sk-ant-... API key", kRegexAnthropic, "critical",
                             "block", {"secrets", "api_key"}));
  p.push_back(BuiltinPattern("api_key.aws_access", "AWS access-key id (AKIA…)", kRegexAWSAccess, "critical",
                             "block", {"secrets", "aws"}));
  p.push_back(BuiltinPattern("api_key.aws_secret", "AWS-style 40-char secret key (heuristic)", kRegexAWSSecret,
                             "warning", "warn", {"secrets", "aws"}));
  p.push_back(
      BuiltinPattern("secret.jwt", "JSON Web Token", kRegexJWT, "critical", "redact", {"secrets", "token"}));
  p.push_back(BuiltinPattern("secret.github_pat", "GitHub personal access token (ghp_…/github_pat_…)",
                             kRegexGitHubPAT, "critical", "block", {"secrets", "github"}));
  // PGP armour ends its header with " BLOCK"; such a block is as secret as a PEM key.
  p.push_back(BuiltinPattern("secret.private_key", "PEM-encoded private key header", kRegexPrivateKey, "critical",
                             "block", {"secrets", "crypto"}));
  p.push_back(BuiltinPattern("pii.credit_card", "13-19 digit number that looks like a credit card", kRegexCard,
                             "critical", "redact", {"pii", "financial"}));
  p.push_back(BuiltinPattern("pii.ssn_us", "US Social Security Number (XXX-XX-XXXX)", kRegexSSN, "critical",
                             "redact", {"pii", "us"}));
  p.push_back(BuiltinPattern("pii.cn_id", "中国大陆居民身份证号（18位）", kRegexCNID, "critical", "redact",
                             {"pii", "cn"}));
  p.push_back(BuiltinPattern("pii.email", "Email address (RFC-ish)", kRegexEmail, "info", "warn",
                             {"pii", "contact"}));
  p.push_back(BuiltinPattern("pii.phone", "Generic phone number (10+ digits with separators)", kRegexPhone, "info",
                             "warn", {"pii", "contact"}));
  return p;
}

deck::Result<void> preparePattern(Pattern& p) {
  if (TrimSpace(p.Name).empty()) return Fail("pattern name cannot be empty");
  if (TrimSpace(p.Regex).empty()) return Fail(Sprintf("pattern %q has empty regex", p.Name));
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<re2::RE2>(p.Regex, opts);
  if (!re->ok()) return Fail(Errorf("pattern %q: regex compile: %w", p.Name, Error(re->error())));
  if (p.severity.empty()) p.severity = "warning";
  if (p.policy.empty()) p.policy = std::string(kPolicyWarn);
  p.compiled = std::move(re);
  return {};
}

std::string anonymize(std::string_view match) { return Mask(match); }

bool validJSON(std::string_view text) { return JSONWalker(text, nullptr).Run(); }

std::string applyRedaction(std::string_view text, const std::vector<Hit>& hits) {
  if (hits.empty()) return std::string(text);
  return Redact(text, hits, [](const Hit&) { return true; });
}

// ---- Scanner ----

// How a scan finds each pattern. The built-ins are found in one pass by their
// own matchers; any other pattern goes through RE2, after one pass of all of
// them as a set tells which occur at all (most bodies hold none).
struct Scanner::prefilter {
  std::vector<Builtin> kinds;  // per pattern; kNone goes through RE2
  BuiltinSet wanted{};
  std::vector<size_t> generic;  // patterns searched with RE2, in order
  std::optional<re2::RE2::Set> set;  // over `generic`; unset: every one of them is searched
};

void Scanner::refreshFilterLocked() {
  auto f = std::make_shared<prefilter>();
  for (size_t i = 0; i < patterns_.size(); ++i) {
    Builtin kind = BuiltinFor(patterns_[i].Regex);
    f->kinds.push_back(kind);
    if (kind == Builtin::kNone) {
      f->generic.push_back(i);
    } else {
      f->wanted[static_cast<size_t>(kind)] = true;
    }
  }
  if (!f->generic.empty()) {
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    f->set.emplace(opts, re2::RE2::UNANCHORED);
    bool ok = true;
    for (size_t i : f->generic) ok = ok && f->set->Add(patterns_[i].Regex, nullptr) >= 0;
    if (!ok || !f->set->Compile()) f->set.reset();
  }
  filter_ = std::move(f);
}

std::unique_ptr<Scanner> NewScanner() {
  std::unique_ptr<Scanner> s(new Scanner(""));
  for (auto& p : DefaultPatterns()) (void)s->Add(std::move(p));
  return s;
}

deck::Result<std::unique_ptr<Scanner>> NewScannerWithStore(const std::string& path) {
  std::unique_ptr<Scanner> s(new Scanner(path));
  auto loaded = s->loadFromDisk();
  if (!loaded) return Fail(loaded.error());
  if (!*loaded) {
    std::vector<Pattern> defaults = DefaultPatterns();
    for (auto& p : defaults) {
      if (auto r = preparePattern(p); !r) return Fail(Errorf("dlp: default pattern %q: %w", p.Name, r.error()));
    }
    std::unique_lock lock(s->mu_);
    s->patterns_ = std::move(defaults);
    s->refreshFilterLocked();
    if (auto r = s->persistLocked(); !r) return Fail(Errorf("dlp: seed baseline: %w", r.error()));
  }
  return s;
}

deck::Result<bool> Scanner::loadFromDisk() {
  if (path_.empty()) return false;
  auto text = ReadFile(path_);
  if (!text) {
    if (Is(text.error(), ErrNotExist())) return false;
    return Fail(Errorf("read dlp policy: %w", text.error()));
  }
  auto set = DecodeSet(*text);
  if (!set) return Fail(Errorf("parse dlp policy %s: %w", path_, set.error()));
  for (auto& p : *set) {
    if (auto r = preparePattern(p); !r) return Fail(Errorf("dlp policy %s: %w", path_, r.error()));
  }
  std::unique_lock lock(mu_);
  for (auto& p : *set) patterns_.push_back(std::move(p));
  refreshFilterLocked();
  return true;
}

deck::Result<void> Scanner::persistLocked() const {
  if (path_.empty()) return {};
  ordered_json set = ordered_json::object();
  set["version"] = 1;
  set["patterns"] = ordered_json::array();
  for (const auto& p : patterns_) set["patterns"].push_back(PatternJSON(p));
  std::string data = json::Marshal(set);
  if (auto r = MkdirAll(ParentDir(path_), 0700); !r) return Fail(Errorf("create dlp policy dir: %w", r.error()));
  if (auto r = atomicfile::WriteFile(path_, data, 0600); !r) return Fail(Errorf("write dlp policy: %w", r.error()));
  return {};
}

deck::Result<void> Scanner::Add(Pattern p) {
  if (auto r = preparePattern(p); !r) return r;
  std::unique_lock lock(mu_);
  for (const auto& q : patterns_) {
    if (q.Name == p.Name) return Fail(Sprintf("pattern %q already registered", p.Name));
  }
  patterns_.push_back(std::move(p));
  if (auto r = persistLocked(); !r) {
    patterns_.pop_back();
    return r;
  }
  refreshFilterLocked();
  return {};
}

deck::Result<bool> Scanner::Remove(std::string_view name) {
  std::unique_lock lock(mu_);
  auto it = std::find_if(patterns_.begin(), patterns_.end(), [&](const Pattern& p) { return p.Name == name; });
  if (it == patterns_.end()) return false;
  std::vector<Pattern> before = patterns_;
  patterns_.erase(patterns_.begin() + (it - patterns_.begin()));
  if (auto r = persistLocked(); !r) {
    patterns_ = std::move(before);
    return Fail(r.error());
  }
  refreshFilterLocked();
  return true;
}

deck::Result<bool> Scanner::SetPolicy(std::string_view name, std::string_view policy) {
  std::unique_lock lock(mu_);
  auto it = std::find_if(patterns_.begin(), patterns_.end(), [&](const Pattern& p) { return p.Name == name; });
  if (it == patterns_.end()) return false;
  Policy old = it->policy;
  it->policy = std::string(policy);
  if (auto r = persistLocked(); !r) {
    it->policy = std::move(old);
    return Fail(r.error());
  }
  return true;
}

std::vector<Pattern> Scanner::Patterns() const {
  std::shared_lock lock(mu_);
  std::vector<Pattern> out;
  out.reserve(patterns_.size());
  for (const auto& p : patterns_) out.push_back(Uncompiled(p));
  std::stable_sort(out.begin(), out.end(), [](const Pattern& a, const Pattern& b) { return a.Name < b.Name; });
  return out;
}

dlp::Result Scanner::Scan(std::string_view text) const { return scan(text, true); }

dlp::Result Scanner::ScanForRedaction(std::string_view text) const { return scan(text, false); }

dlp::Result Scanner::scan(std::string_view text, bool copy_unchanged) const {
  dlp::Result r;
  {
    std::shared_lock lock(mu_);
    static const prefilter kEmpty;
    const prefilter& f = filter_ ? *filter_ : kEmpty;
    BuiltinMatches spans;
    if (std::any_of(f.wanted.begin(), f.wanted.end(), [](bool w) { return w; })) FindBuiltins(text, f.wanted, spans);
    std::vector<bool> search(patterns_.size(), false);
    std::vector<int> present;
    re2::RE2::Set::ErrorInfo info{};
    if (f.set && (f.set->Match(re2::StringPiece(text.data(), text.size()), &present, &info) ||
                  info.kind == re2::RE2::Set::kNoError)) {
      for (int k : present) search[f.generic[static_cast<size_t>(k)]] = true;
    } else {
      // No set, or it ran out of memory on this text: search each of them.
      for (size_t i : f.generic) search[i] = true;
    }
    std::vector<Found> found;
    size_t expected = 0;
    for (const auto& list : spans) expected += list.size();
    found.reserve(expected);
    for (size_t i = 0; i < f.kinds.size(); ++i) {
      const Pattern& p = patterns_[i];
      if (f.kinds[i] != Builtin::kNone) {
        for (MatchSpan m : spans[static_cast<size_t>(f.kinds[i])]) Keep(p, i, text, m.start, m.end, found);
      } else if (search[i]) {
        FindAll(p, i, text, found);
      }
    }
    // Pattern order among hits that start at the same byte.
    std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.start < b.start; });
    r.Hits.reserve(found.size());
    for (const Found& m : found) {
      const Pattern& p = patterns_[m.pattern];
      Hit& h = r.Hits.emplace_back();
      h.PatternName = p.Name;
      h.severity = p.severity;
      h.policy = p.policy;
      h.Start = m.start;
      h.End = m.end;
      h.Snippet = Mask(text.substr(m.start, m.end - m.start));
    }
  }
  r.HighestPolicy = std::string(kPolicyAllow);
  int best = PolicyRank(kPolicyAllow);
  for (const auto& h : r.Hits) {
    if (int rank = PolicyRank(h.policy); rank > best) {
      best = rank;
      r.HighestPolicy = h.policy;
    }
  }
  r.Blocked = r.HighestPolicy == kPolicyBlock;
  if (r.Blocked) {
    if (copy_unchanged) r.Redacted = std::string(text);
    return r;
  }
  bool any_redact = std::any_of(r.Hits.begin(), r.Hits.end(), [](const Hit& h) { return h.policy == kPolicyRedact; });
  if (!any_redact) {
    if (copy_unchanged) r.Redacted = std::string(text);
    return r;
  }
  JSONLayout layout;
  if (LooksLikeJSONContainer(text) && JSONWalker(text, &layout).Run()) {
    r.Redacted = Redact(text, r.Hits, [&](const Hit& h) { return InsideStringValue(layout, h.Start, h.End); });
    // The body must stay readable after redaction; if it somehow does not,
    // nothing is forwarded rather than a broken body or an unredacted one.
    if (!JSONWalker(r.Redacted, nullptr).Run()) {
      r.HighestPolicy = std::string(kPolicyBlock);
      r.Blocked = true;
      r.Redacted = copy_unchanged ? std::string(text) : std::string();
    }
    return r;
  }
  r.Redacted = applyRedaction(text, r.Hits);
  return r;
}

void Scanner::RecordHits(std::string_view source, std::string_view path, const std::vector<Hit>& hits) {
  if (hits.empty()) return;
  Time now = now_();
  std::unique_lock lock(mu_);
  // Only the newest 200 survive, so build just those: the last hits of the
  // call come first, followed by the records already held.
  std::vector<HitRecord> next;
  size_t fresh = std::min(hits.size(), kMaxHits);
  next.reserve(std::min(kMaxHits, fresh + hits_.size()));
  for (size_t k = 0; k < fresh; ++k) {
    const Hit& h = hits[hits.size() - 1 - k];
    next.push_back(HitRecord{now, std::string(source), std::string(path), h});
  }
  for (size_t k = 0; k < hits_.size() && next.size() < kMaxHits; ++k) next.push_back(std::move(hits_[k]));
  hits_ = std::move(next);
}

std::vector<HitRecord> Scanner::RecentHits(int n) const {
  std::shared_lock lock(mu_);
  size_t count = hits_.size();
  if (n > 0 && static_cast<size_t>(n) < count) count = static_cast<size_t>(n);
  return std::vector<HitRecord>(hits_.begin(), hits_.begin() + static_cast<std::ptrdiff_t>(count));
}

HitStats Scanner::Stats() const {
  std::shared_lock lock(mu_);
  HitStats s;
  s.Total = static_cast<int>(hits_.size());
  for (const auto& r : hits_) {
    ++s.BySeverity[r.hit.severity];
    ++s.ByPolicy[r.hit.policy];
    ++s.ByPattern[r.hit.PatternName];
    ++s.BySource[r.Source];
  }
  return s;
}

// ---- front-end records ----

nlohmann::ordered_json ToJSON(const Pattern& p) { return PatternJSON(p); }

nlohmann::ordered_json ToJSON(const Hit& h) {
  ordered_json j = ordered_json::object();
  j["patternName"] = h.PatternName;
  j["severity"] = h.severity;
  j["policy"] = h.policy;
  j["start"] = h.Start;
  j["end"] = h.End;
  j["snippet"] = h.Snippet;
  return j;
}

nlohmann::ordered_json ToJSON(const Result& r) {
  ordered_json j = ordered_json::object();
  ordered_json hits = ordered_json::array();
  for (const auto& h : r.Hits) hits.push_back(ToJSON(h));
  j["hits"] = std::move(hits);
  j["highestPolicy"] = r.HighestPolicy;
  j["blocked"] = r.Blocked;
  j["redacted"] = r.Redacted;
  return j;
}

nlohmann::ordered_json ToJSON(const HitRecord& r) {
  ordered_json j = ordered_json::object();
  j["timestamp"] = FormatRFC3339Nano(r.Timestamp);
  j["source"] = r.Source;
  j["path"] = r.Path;
  j["hit"] = ToJSON(r.hit);
  return j;
}

nlohmann::ordered_json ToJSON(const HitStats& s) {
  ordered_json j = ordered_json::object();
  j["total"] = s.Total;
  auto counts = [](const std::map<std::string, int>& m) {
    ordered_json o = ordered_json::object();
    for (const auto& [k, v] : m) o[k] = v;
    return o;
  };
  j["bySeverity"] = counts(s.BySeverity);
  j["byPolicy"] = counts(s.ByPolicy);
  j["byPattern"] = counts(s.ByPattern);
  j["bySource"] = counts(s.BySource);
  return j;
}

}  // namespace deck::dlp
