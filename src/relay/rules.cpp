#include "relay/rules.h"

#include <time.h>

#include <array>
#include <exception>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "cfgedit/yaml_node.h"

namespace deck::relay {

namespace {

constexpr std::array<std::string_view, 7> kDayCodes = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr std::array<std::string_view, 7> kDayNames = {"sunday",   "monday", "tuesday", "wednesday",
                                                       "thursday", "friday", "saturday"};
// Canonical order of a normalised day list: Monday first.
constexpr std::array<int, 7> kCanonicalDays = {1, 2, 3, 4, 5, 6, 0};

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Week day (0 = Sunday) and minute of the day of t in its own offset.
void DayAndMinute(const Time& t, int* weekday, int* minute) {
  const int64_t local = t.Unix() + t.Offset();
  const int64_t day = FloorDiv(local, 86400);
  const int64_t sec = local - day * 86400;
  *minute = static_cast<int>(sec / 60);
  // 1970-01-01 was a Thursday.
  *weekday = static_cast<int>(((day % 7) + 7 + 4) % 7);
}

int DayIndex(std::string_view code) {
  for (int i = 0; i < 7; ++i) {
    if (kDayCodes[i] == code) return i;
  }
  return -1;
}

bool HasLineOrNul(std::string_view s) {
  return s.find('\0') != std::string_view::npos || s.find('\r') != std::string_view::npos ||
         s.find('\n') != std::string_view::npos;
}

std::string Pad2(int v) {
  std::string s = std::to_string(v);
  return s.size() < 2 ? "0" + s : s;
}

std::string FormatMinute(const CivilTime& c) {
  return Sprintf("%04d-%02d-%02dT%02d:%02d", c.year, c.month, c.day, c.hour, c.minute);
}

// ---- YAML reading ----

// Alias chains can make a small text stand for a huge tree; reading stops
// long before that becomes a hang.
constexpr size_t kMaxYAMLNodes = 200000;

struct yamlReader {
  bool strict = false;
  size_t visited = 0;

  static int LineOf(const YAML::Node& n, const YAML::Node* fallback = nullptr) {
    int line = n.Mark().line;
    if (line < 0 && fallback) line = fallback->Mark().line;
    return line < 0 ? 0 : line + 1;
  }

  static std::string ShortTag(const YAML::Node& n) {
    switch (n.Type()) {
      case YAML::NodeType::Map: return "!!map";
      case YAML::NodeType::Sequence: return "!!seq";
      case YAML::NodeType::Null: return "!!null";
      default: break;
    }
    const std::string& tag = n.Tag();
    if (tag == "!" || tag.empty()) return "!!str";
    if (tag == "?") return cfgedit::yaml::ResolvePlain(n.Scalar());
    constexpr std::string_view kStd = "tag:yaml.org,2002:";
    if (std::string_view(tag).starts_with(kStd)) return "!!" + tag.substr(kStd.size());
    return tag;
  }

  static Error TypeError(const YAML::Node& n, const YAML::Node& key, std::string_view into) {
    std::string what = ShortTag(n);
    if (n.IsScalar()) what += " `" + n.Scalar() + "`";
    return Error(Sprintf("yaml: line %d: cannot unmarshal %s into %s", LineOf(n, &key), what, into));
  }

  // Every mapping reached must name each key once.
  Result<void> CheckKeys(const YAML::Node& n, int depth) {
    if (++visited > kMaxYAMLNodes) return Fail("yaml: document contains excessive aliasing");
    if (depth > 500) return Fail("yaml: document is nested too deeply");
    if (n.IsSequence()) {
      for (const auto& item : n) {
        if (auto r = CheckKeys(item, depth + 1); !r) return r;
      }
    } else if (n.IsMap()) {
      std::vector<std::pair<std::string, int>> seen;
      for (const auto& kv : n) {
        if (kv.first.IsScalar()) {
          const std::string& k = kv.first.Scalar();
          for (const auto& [name, line] : seen) {
            if (name == k) {
              return Fail(Sprintf("yaml: line %d: mapping key %q already defined at line %d", LineOf(kv.first),
                                  k, line));
            }
          }
          seen.emplace_back(k, LineOf(kv.first));
        } else if (auto r = CheckKeys(kv.first, depth + 1); !r) {
          return r;
        }
        if (auto r = CheckKeys(kv.second, depth + 1); !r) return r;
      }
    }
    return {};
  }

  Error Unknown(const YAML::Node& key, std::string_view type) const {
    std::string name = key.IsScalar() ? key.Scalar() : ShortTag(key);
    return Error(Sprintf("yaml: line %d: field %s not found in type %s", LineOf(key), name, type));
  }

  static Result<void> Str(const YAML::Node& v, const YAML::Node& key, std::string& out) {
    if (v.IsNull()) {
      out.clear();
      return {};
    }
    if (!v.IsScalar()) return Fail(TypeError(v, key, "string"));
    out = v.Scalar();
    return {};
  }

  static std::optional<int64_t> ParseInt(std::string text) {
    std::string s;
    for (char c : text) {
      if (c != '_') s += c;
    }
    bool neg = false;
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      neg = s[i] == '-';
      ++i;
    }
    int base = 10;
    if (s.size() - i > 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'o' || s[i + 1] == 'b')) {
      base = s[i + 1] == 'x' ? 16 : (s[i + 1] == 'o' ? 8 : 2);
      i += 2;
    }
    if (i >= s.size()) return std::nullopt;
    unsigned __int128 acc = 0;
    for (; i < s.size(); ++i) {
      int d;
      const char c = s[i];
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return std::nullopt;
      }
      if (d >= base) return std::nullopt;
      acc = acc * base + d;
      if (acc > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
    }
    if (!neg && acc > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return neg ? static_cast<int64_t>(-static_cast<__int128>(acc)) : static_cast<int64_t>(acc);
  }

  static Result<void> Int(const YAML::Node& v, const YAML::Node& key, int64_t& out) {
    if (v.IsNull()) {
      out = 0;
      return {};
    }
    const std::string tag = ShortTag(v);
    if (v.IsScalar() && (tag == "!!int")) {
      if (auto n = ParseInt(v.Scalar())) {
        out = *n;
        return {};
      }
    }
    return Fail(TypeError(v, key, "int64"));
  }

  static Result<void> Bool(const YAML::Node& v, const YAML::Node& key, std::optional<bool>& out) {
    if (v.IsNull()) {
      out.reset();
      return {};
    }
    if (v.IsScalar() && (v.Tag() == "?" || v.Tag() == "tag:yaml.org,2002:bool")) {
      // The YAML 1.1 words as well, since people write has_tools: yes.
      static constexpr std::array<std::string_view, 11> kTrue = {"true", "True", "TRUE", "y",  "Y", "yes",
                                                                  "Yes",  "YES",  "on",   "On", "ON"};
      static constexpr std::array<std::string_view, 11> kFalse = {"false", "False", "FALSE", "n",   "N", "no",
                                                                   "No",    "NO",    "off",   "Off", "OFF"};
      for (auto w : kTrue) {
        if (v.Scalar() == w) {
          out = true;
          return {};
        }
      }
      for (auto w : kFalse) {
        if (v.Scalar() == w) {
          out = false;
          return {};
        }
      }
    }
    return Fail(TypeError(v, key, "bool"));
  }

  Result<void> Window(const YAML::Node& v, const YAML::Node& key, std::optional<TimeWindow>& out) {
    if (v.IsNull()) {
      out.reset();
      return {};
    }
    if (!v.IsMap()) return Fail(TypeError(v, key, "TimeWindow"));
    TimeWindow w;
    for (const auto& kv : v) {
      const std::string k = kv.first.IsScalar() ? kv.first.Scalar() : "";
      Result<void> r;
      if (k == "from") {
        r = Str(kv.second, kv.first, w.From);
      } else if (k == "to") {
        r = Str(kv.second, kv.first, w.To);
      } else if (k == "days") {
        w.Days.clear();
        if (kv.second.IsNull()) continue;
        if (!kv.second.IsSequence()) return Fail(TypeError(kv.second, kv.first, "[]string"));
        for (const auto& d : kv.second) {
          std::string s;
          if (auto rr = Str(d, kv.first, s); !rr) return rr;
          w.Days.push_back(std::move(s));
        }
      } else if (strict) {
        return Fail(Unknown(kv.first, "TimeWindow"));
      }
      if (!r) return r;
    }
    out = std::move(w);
    return {};
  }

  Result<Rule> OneRule(const YAML::Node& n, const YAML::Node& key) {
    Rule rule;
    if (n.IsNull()) return rule;
    if (!n.IsMap()) return Fail(TypeError(n, key, "Rule"));
    for (const auto& kv : n) {
      const std::string k = kv.first.IsScalar() ? kv.first.Scalar() : "";
      const YAML::Node& v = kv.second;
      Result<void> r;
      if (k == "name") {
        r = Str(v, kv.first, rule.Name);
      } else if (k == "match_tool") {
        r = Str(v, kv.first, rule.MatchTool);
      } else if (k == "match_model_prefix") {
        r = Str(v, kv.first, rule.MatchModelPrefix);
      } else if (k == "min_tokens") {
        r = Int(v, kv.first, rule.MinTokens);
      } else if (k == "max_tokens") {
        r = Int(v, kv.first, rule.MaxTokens);
      } else if (k == "has_tools") {
        r = Bool(v, kv.first, rule.HasTools);
      } else if (k == "time") {
        r = Window(v, kv.first, rule.Time);
      } else if (k == "prefer_endpoint_id") {
        r = Str(v, kv.first, rule.PreferEndpointID);
      } else if (k == "pause_endpoint_id") {
        r = Str(v, kv.first, rule.PauseEndpointID);
      } else if (strict) {
        return Fail(Unknown(kv.first, "Rule"));
      }
      if (!r) return Fail(r.error());
    }
    return rule;
  }

  Result<std::vector<Rule>> Document(const YAML::Node& top) {
    std::vector<Rule> rules;
    if (top.IsNull()) return rules;
    if (!top.IsMap()) return Fail(TypeError(top, top, "Rules"));
    for (const auto& kv : top) {
      const std::string k = kv.first.IsScalar() ? kv.first.Scalar() : "";
      if (k != "rules") {
        if (strict) return Fail(Unknown(kv.first, "Rules"));
        continue;
      }
      rules.clear();
      const YAML::Node& list = kv.second;
      if (list.IsNull()) continue;
      if (!list.IsSequence()) return Fail(TypeError(list, kv.first, "[]Rule"));
      for (const auto& item : list) {
        auto r = OneRule(item, kv.first);
        if (!r) return Fail(r.error());
        rules.push_back(std::move(*r));
      }
    }
    return rules;
  }
};

// ---- YAML writing ----

bool LooksSexagesimal(std::string_view s) {
  if (s.find(':') == std::string_view::npos) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == ':' || c == '.' || c == '_' || c == '+' || c == '-')) return false;
  }
  return true;
}

bool NeedsQuotes(std::string_view s) {
  if (s.empty()) return true;
  if (cfgedit::yaml::ResolvePlain(s) != "!!str") return true;
  if (LooksSexagesimal(s)) return true;
  // Words that older readers take for booleans.
  static constexpr std::array<std::string_view, 8> kOldBools = {"y", "n", "yes", "no", "on", "off", "true", "false"};
  const std::string lower = ToLowerASCII(s);
  for (auto w : kOldBools) {
    if (lower == w) return true;
  }
  constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(s.front()) != std::string_view::npos) return true;
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return true;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return true;
  for (size_t i = 0; i < s.size();) {
    const DecodedRune r = DecodeRune(s, i);
    if (r.rune < 0x20 || r.rune == 0x7F || r.rune == 0x85 || r.rune == 0x2028 || r.rune == 0x2029 ||
        r.rune == 0xFEFF || (r.rune == kRuneError && r.size == 1)) {
      return true;
    }
    i += r.size;
  }
  return false;
}

std::string DoubleQuoted(std::string_view raw) {
  const std::string s = ToValidUTF8(raw, "\uFFFD");
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const DecodedRune r = DecodeRune(s, i);
    const std::string_view bytes(s.data() + i, r.size);
    i += r.size;
    switch (r.rune) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case 0x85: out += "\\N"; continue;
      case 0x2028: out += "\\L"; continue;
      case 0x2029: out += "\\P"; continue;
      case 0xFEFF: out += "\\uFEFF"; continue;
      default: break;
    }
    if (r.rune < 0x20 || r.rune == 0x7F) {
      out += Sprintf("\\x%02X", static_cast<unsigned>(r.rune));
    } else {
      out += bytes;
    }
  }
  out += '"';
  return out;
}

std::string YAMLScalar(std::string_view s) { return NeedsQuotes(s) ? DoubleQuoted(s) : std::string(s); }

}  // namespace

// ---- Zone ----

Zone Zone::Local() { return Zone(true, 0); }
Zone Zone::Fixed(int32_t offset_seconds) { return Zone(false, offset_seconds); }

int32_t Zone::OffsetAt(const Time& t) const {
  if (!local_) return offset_;
  time_t secs = static_cast<time_t>(t.Unix());
  struct tm tm {};
  if (localtime_r(&secs, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

Time Zone::FromCivil(const CivilTime& c) const {
  const Time as_utc = Time::FromCivil(c, 0);
  int32_t off = OffsetAt(as_utc);
  // Near a change of offset the guess may be off by the change: read the
  // offset again at the instant the first guess gives.
  const Time guess = as_utc - std::chrono::seconds(off);
  if (const int32_t again = OffsetAt(guess); again != off) off = again;
  return (as_utc - std::chrono::seconds(off)).WithOffset(off);
}

// ---- clock times, days, windows ----

std::optional<int> clockMinutes(std::string_view text) {
  const std::string_view s = TrimSpace(text);
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view h = s.substr(0, colon);
  const std::string_view m = s.substr(colon + 1);
  if (h.empty() || h.size() > 2 || m.size() != 2) return std::nullopt;
  for (char c : h) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  for (char c : m) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int hour = 0;
  for (char c : h) hour = hour * 10 + (c - '0');
  const int minute = (m[0] - '0') * 10 + (m[1] - '0');
  if (hour > 23 || minute > 59) return std::nullopt;
  return hour * 60 + minute;
}

std::optional<std::string> parseDay(std::string_view text) {
  const std::string s = ToLower(TrimSpace(text));
  if (s.size() < 3) return std::nullopt;
  for (size_t i = 0; i < kDayNames.size(); ++i) {
    if (kDayNames[i].starts_with(s)) return std::string(kDayCodes[i]);
  }
  return std::nullopt;
}

Result<TimeWindow> TimeWindow::normalized() const {
  const auto f = clockMinutes(From);
  if (!f) return Fail(Sprintf("时间 %q 不是 HH:MM 写法：请写成 09:00 这样的 24 小时制", From));
  const auto o = clockMinutes(To);
  if (!o) return Fail(Sprintf("时间 %q 不是 HH:MM 写法：请写成 18:00 这样的 24 小时制", To));
  TimeWindow w;
  w.From = Pad2(*f / 60) + ":" + Pad2(*f % 60);
  w.To = Pad2(*o / 60) + ":" + Pad2(*o % 60);
  std::array<bool, 7> have{};
  for (const auto& d : Days) {
    const auto code = parseDay(d);
    if (!code) return Fail(Sprintf("%q 不是星期几：请用 mon / tue / wed / thu / fri / sat / sun", d));
    have[DayIndex(*code)] = true;
  }
  size_t count = 0;
  for (int idx : kCanonicalDays) {
    if (have[idx]) {
      w.Days.emplace_back(kDayCodes[idx]);
      ++count;
    }
  }
  if (count == 7) w.Days.clear();
  if (w.From == w.To && w.Days.empty()) {
    return Fail(std::string("时段是“每天整天”，等于没有限制：请改成具体的起止时间，或选定星期几"));
  }
  return w;
}

bool TimeWindow::Holds(const deck::Time& t) const {
  if (t.IsZero()) return false;
  const auto f = clockMinutes(From);
  const auto o = clockMinutes(To);
  if (!f || !o) return false;
  int day = 0;
  int m = 0;
  DayAndMinute(t, &day, &m);
  if (*f < *o) {
    if (m < *f || m >= *o) return false;
  } else if (*f > *o) {
    if (m >= *f) {
      // inside the window that starts today
    } else if (m < *o) {
      day = (day + 6) % 7;  // the tail of yesterday's window
    } else {
      return false;
    }
  }
  if (Days.empty()) return true;
  for (const auto& d : Days) {
    const auto code = parseDay(d);
    if (code && *code == kDayCodes[day]) return true;
  }
  return false;
}

// ---- rules ----

bool Rule::hasCondition() const {
  return !MatchTool.empty() || !MatchModelPrefix.empty() || MinTokens > 0 || MaxTokens > 0 ||
         HasTools.has_value() || Time.has_value();
}

bool Rule::matches(std::string_view tool, const PickHint& hint, const deck::Time& t) const {
  if (!MatchTool.empty()) {
    const std::string_view have = TrimSpace(tool);
    if (have.empty() || !EqualFold(have, TrimSpace(MatchTool))) return false;
  }
  if (!MatchModelPrefix.empty() && !std::string_view(hint.Model).starts_with(MatchModelPrefix)) return false;
  if (MinTokens > 0 && hint.EstimatedInputTokens < MinTokens) return false;
  if (MaxTokens > 0 && hint.EstimatedInputTokens >= MaxTokens) return false;
  if (HasTools && hint.HasTools != *HasTools) return false;
  if (Time && !Time->Holds(t)) return false;
  return true;
}

Result<std::vector<Rule>> ValidateRules(const std::vector<Rule>& rules, bool strict) {
  if (rules.size() > kMaxRules) {
    return Fail(Sprintf("规则太多（最多 %d 条）：请合并或删除不用的规则后再保存", kMaxRules));
  }
  std::vector<Rule> out;
  out.reserve(rules.size());
  for (size_t i = 0; i < rules.size(); ++i) {
    Rule r = rules[i];
    std::string label = Sprintf("第 %d 条规则", i + 1);
    if (!r.Name.empty()) label += "「" + r.Name + "」";
    if (RuneCount(r.Name) > kMaxRuleNameRunes) {
      return Fail(Sprintf("%s的名字太长（最多 %d 个字）：请缩短", label, kMaxRuleNameRunes));
    }
    r.MatchTool = std::string(TrimSpace(r.MatchTool));
    if (r.MatchTool.size() > kMaxRuleToolBytes || HasLineOrNul(r.MatchTool)) {
      return Fail(Sprintf("%s的工具名无效：请从列表里选择工具", label));
    }
    if (r.MatchModelPrefix.size() > kMaxRuleModelPrefixBytes || HasLineOrNul(r.MatchModelPrefix)) {
      return Fail(Sprintf("%s的模型前缀无效或过长（最多 %d 个字符）", label, kMaxRuleModelPrefixBytes));
    }
    if (r.MinTokens < 0 || r.MinTokens > kMaxRuleTokens || r.MaxTokens < 0 || r.MaxTokens > kMaxRuleTokens) {
      return Fail(Sprintf("%s的上下文长度超出范围：请填 0 到 %d 之间的整数", label, kMaxRuleTokens));
    }
    if (r.MaxTokens > 0 && r.MinTokens >= r.MaxTokens) {
      return Fail(Sprintf("%s的上下文区间是空的（下限 %d ≥ 上限 %d）：请让下限小于上限", label, r.MinTokens,
                          r.MaxTokens));
    }
    if (r.Time) {
      auto w = r.Time->normalized();
      if (!w) return Fail(Errorf("%s的时段有误：%w", label, w.error()));
      r.Time = std::move(*w);
    }
    if (r.PreferEndpointID.size() > kMaxRuleEndpointIDBytes || r.PauseEndpointID.size() > kMaxRuleEndpointIDBytes) {
      return Fail(Sprintf("%s指定的渠道 ID 无效：请重新选择渠道", label));
    }
    if (!r.PauseEndpointID.empty() && r.PreferEndpointID.empty()) {
      if (r.MinTokens > 0 || r.MaxTokens > 0 || r.HasTools) {
        return Fail(Sprintf("%s是暂停规则，只能按工具、模型前缀和时段来限定：暂停期间渠道不该因为请求大小或是否带工具"
                            "而时开时关，请去掉上下文长度和工具调用条件",
                            label));
      }
      if (!r.hasCondition()) {
        return Fail(Sprintf("%s是暂停规则却没有任何条件，等于永久停用该渠道：请加上时段，或直接在渠道页删除渠道", label));
      }
    } else {
      if (!r.PreferEndpointID.empty() && !r.PauseEndpointID.empty()) {
        return Fail(Sprintf("%s同时写了“优先走”和“暂停”：一条规则只能二选一，请拆成两条", label));
      }
      if (strict && r.PreferEndpointID.empty()) {
        return Fail(Sprintf("%s没有选择目标渠道：请选一个“优先走”的渠道，或把它改成暂停规则", label));
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<Rule> tolerantRules(const std::vector<Rule>& rules) {
  std::vector<Rule> out;
  out.reserve(rules.size());
  for (const auto& r : rules) {
    auto v = ValidateRules({r}, false);
    if (v) {
      out.push_back(std::move(v->front()));
    } else if (!r.IsPause()) {
      out.push_back(r);
    }
  }
  return out;
}

// ---- examples and sample times ----

RuleSample ExampleFor(const deck::Time& now, const Zone& zone, const Rule& rule) {
  RuleSample s;
  s.Tool = rule.MatchTool;
  s.Model = rule.MatchModelPrefix;
  if (rule.MinTokens >= 1) {
    s.EstTokens = rule.MinTokens;
  } else if (rule.MaxTokens >= 1) {
    s.EstTokens = rule.MaxTokens / 2;
  }
  s.HasTools = rule.HasTools.value_or(false);
  if (rule.Time) {
    if (const auto from = clockMinutes(rule.Time->From)) {
      const CivilTime today = zone.In(now).Civil();
      for (int k = 0; k <= 7; ++k) {
        CivilTime c;
        c.year = today.year;
        c.month = today.month;
        c.day = today.day + k;
        c.hour = *from / 60;
        c.minute = *from % 60;
        const deck::Time cand = zone.FromCivil(c);
        if (rule.Time->Holds(cand)) {
          s.At = FormatMinute(cand.Civil());
          break;
        }
      }
    }
  }
  return s;
}

namespace {

bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

// 2026-10-13T23:30, optionally :05 and a fraction of a second.
std::optional<CivilTime> ParseLocalForm(std::string_view s) {
  CivilTime c;
  if (s.size() < 16 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':') return std::nullopt;
  if (!Digits(s, 0, 4, &c.year) || !Digits(s, 5, 2, &c.month) || !Digits(s, 8, 2, &c.day) ||
      !Digits(s, 11, 2, &c.hour) || !Digits(s, 14, 2, &c.minute)) {
    return std::nullopt;
  }
  if (s.size() > 16) {
    if (s[16] != ':' || !Digits(s, 17, 2, &c.second)) return std::nullopt;
    if (s.size() > 19) {
      if ((s[19] != '.' && s[19] != ',') || s.size() == 20) return std::nullopt;
      int64_t ns = 0;
      size_t digits = 0;
      for (size_t i = 20; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        if (digits < 9) {
          ns = ns * 10 + (s[i] - '0');
          ++digits;
        }
      }
      for (; digits < 9; ++digits) ns *= 10;
      c.nanosecond = static_cast<int32_t>(ns);
    }
  }
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > DaysIn(c.year, c.month) || c.hour > 23 ||
      c.minute > 59 || c.second > 59) {
    return std::nullopt;
  }
  return c;
}

}  // namespace

Result<deck::Time> parseSampleTime(std::string_view text, const deck::Time& now, const Zone& zone) {
  const std::string_view s = TrimSpace(text);
  if (s.empty()) return now;
  if (auto c = ParseLocalForm(s)) {
    CivilTime whole = *c;
    whole.nanosecond = 0;
    return zone.FromCivil(whole) + std::chrono::nanoseconds(c->nanosecond);
  }
  if (auto t = ParseRFC3339(s)) return zone.In(*t);
  return Fail(Sprintf("预览时间 %q 无法识别：请用“年-月-日T时:分”的写法，例如 2026-10-13T23:30", s));
}

// ---- JSON ----

nlohmann::ordered_json ToJSON(const Rule& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = r.Name;
  if (!r.MatchTool.empty()) j["matchTool"] = r.MatchTool;
  if (!r.MatchModelPrefix.empty()) j["matchModelPrefix"] = r.MatchModelPrefix;
  if (r.MinTokens != 0) j["minTokens"] = r.MinTokens;
  if (r.MaxTokens != 0) j["maxTokens"] = r.MaxTokens;
  if (r.HasTools) j["hasTools"] = *r.HasTools;
  if (r.Time) {
    nlohmann::ordered_json w = nlohmann::ordered_json::object();
    w["from"] = r.Time->From;
    w["to"] = r.Time->To;
    if (!r.Time->Days.empty()) w["days"] = r.Time->Days;
    j["time"] = std::move(w);
  }
  j["preferEndpointID"] = r.PreferEndpointID;
  if (!r.PauseEndpointID.empty()) j["pauseEndpointID"] = r.PauseEndpointID;
  return j;
}

std::string RuleJSON(const Rule& r) {
  json::MarshalOptions opts;
  opts.indent = "";
  return json::Marshal(ToJSON(r), opts);
}

namespace {

std::string_view JSONKind(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull: return "null";
    case json::Kind::kBool: return "bool";
    case json::Kind::kNumber: return "number";
    case json::Kind::kString: return "string";
    case json::Kind::kArray: return "array";
    case json::Kind::kObject: return "object";
  }
  return "value";
}

Error JSONTypeError(const json::Value& v, std::string_view field, std::string_view type) {
  std::string what(JSONKind(v));
  if (v.is_number()) what += " " + v.text();
  return Error(Sprintf("json: cannot unmarshal %s into field %s of type %s", what, field, type));
}

// The member named key exactly, else the last one named so ignoring case.
const json::Value* Member(const json::Value& obj, std::string_view key) {
  if (const json::Value* v = obj.FindLast(key)) return v;
  const json::Value* found = nullptr;
  for (const auto& m : obj.members()) {
    if (EqualFold(m.key, key)) found = &m.value;
  }
  return found;
}

Result<void> JStr(const json::Value& obj, std::string_view key, std::string_view field, std::string& out) {
  const json::Value* v = Member(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return Fail(JSONTypeError(*v, field, "string"));
  out = v->text();
  return {};
}

Result<void> JInt(const json::Value& obj, std::string_view key, std::string_view field, int64_t& out) {
  const json::Value* v = Member(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_number() || !v->Int64()) return Fail(JSONTypeError(*v, field, "int64"));
  out = *v->Int64();
  return {};
}

}  // namespace

Result<Rule> RuleFromJSON(const json::Value& v) {
  Rule r;
  if (v.is_null()) return r;
  if (!v.is_object()) return Fail(JSONTypeError(v, "Rule", "Rule"));
  if (auto e = JStr(v, "name", "Rule.name", r.Name); !e) return Fail(e.error());
  if (auto e = JStr(v, "matchTool", "Rule.matchTool", r.MatchTool); !e) return Fail(e.error());
  if (auto e = JStr(v, "matchModelPrefix", "Rule.matchModelPrefix", r.MatchModelPrefix); !e) return Fail(e.error());
  if (auto e = JInt(v, "minTokens", "Rule.minTokens", r.MinTokens); !e) return Fail(e.error());
  if (auto e = JInt(v, "maxTokens", "Rule.maxTokens", r.MaxTokens); !e) return Fail(e.error());
  if (const json::Value* h = Member(v, "hasTools"); h && !h->is_null()) {
    if (!h->is_bool()) return Fail(JSONTypeError(*h, "Rule.hasTools", "bool"));
    r.HasTools = h->boolean();
  }
  if (const json::Value* t = Member(v, "time"); t && !t->is_null()) {
    if (!t->is_object()) return Fail(JSONTypeError(*t, "Rule.time", "TimeWindow"));
    TimeWindow w;
    if (auto e = JStr(*t, "from", "Rule.time.from", w.From); !e) return Fail(e.error());
    if (auto e = JStr(*t, "to", "Rule.time.to", w.To); !e) return Fail(e.error());
    if (const json::Value* d = Member(*t, "days"); d && !d->is_null()) {
      if (!d->is_array()) return Fail(JSONTypeError(*d, "Rule.time.days", "[]string"));
      for (const auto& item : d->items()) {
        if (!item.is_string()) return Fail(JSONTypeError(item, "Rule.time.days", "string"));
        w.Days.push_back(item.text());
      }
    }
    r.Time = std::move(w);
  }
  if (auto e = JStr(v, "preferEndpointID", "Rule.preferEndpointID", r.PreferEndpointID); !e) return Fail(e.error());
  if (auto e = JStr(v, "pauseEndpointID", "Rule.pauseEndpointID", r.PauseEndpointID); !e) return Fail(e.error());
  return r;
}

// ---- YAML ----

Result<std::vector<Rule>> DecodeRulesYAML(std::string_view text, bool strict) {
  try {
    const std::string src(text);
    {
      std::istringstream in(src);
      YAML::Parser probe(in);
      if (!probe) {
        if (strict) return Fail("yaml: the text holds no YAML document");
        return std::vector<Rule>{};
      }
    }
    // Load reads the first document only; later ones are not looked at.
    const YAML::Node top = YAML::Load(src);
    yamlReader reader;
    reader.strict = strict;
    if (auto r = reader.CheckKeys(top, 0); !r) return Fail(r.error());
    return reader.Document(top);
  } catch (const YAML::Exception& e) {
    return Fail(Sprintf("yaml: line %d, column %d: %s", e.mark.line + 1, e.mark.column + 1, e.msg));
  } catch (const std::exception& e) {
    return Fail(Sprintf("yaml: %s", e.what()));
  }
}

std::string EncodeRulesYAML(const std::vector<Rule>& rules) {
  if (rules.empty()) return "rules: []\n";
  std::string out = "rules:\n";
  for (const auto& r : rules) {
    out += "    - name: " + YAMLScalar(r.Name) + "\n";
    const std::string in = "      ";
    if (!r.MatchTool.empty()) out += in + "match_tool: " + YAMLScalar(r.MatchTool) + "\n";
    if (!r.MatchModelPrefix.empty()) out += in + "match_model_prefix: " + YAMLScalar(r.MatchModelPrefix) + "\n";
    if (r.MinTokens != 0) out += in + "min_tokens: " + std::to_string(r.MinTokens) + "\n";
    if (r.MaxTokens != 0) out += in + "max_tokens: " + std::to_string(r.MaxTokens) + "\n";
    if (r.HasTools) out += in + "has_tools: " + (*r.HasTools ? "true" : "false") + "\n";
    if (r.Time) {
      const std::string in2 = in + "    ";
      out += in + "time:\n";
      out += in2 + "from: " + YAMLScalar(r.Time->From) + "\n";
      out += in2 + "to: " + YAMLScalar(r.Time->To) + "\n";
      if (!r.Time->Days.empty()) {
        out += in2 + "days:\n";
        for (const auto& d : r.Time->Days) out += in2 + "    - " + YAMLScalar(d) + "\n";
      }
    }
    if (!r.PreferEndpointID.empty()) out += in + "prefer_endpoint_id: " + YAMLScalar(r.PreferEndpointID) + "\n";
    if (!r.PauseEndpointID.empty()) out += in + "pause_endpoint_id: " + YAMLScalar(r.PauseEndpointID) + "\n";
  }
  return out;
}

std::string RulesFileText(const std::vector<Rule>& rules) {
  if (rules.empty()) return "# 由路由规则编辑器生成；当前没有规则。\nrules: []\n";
  return "# 由路由规则编辑器生成；也可以在 YAML 标签页里手工修改。时段按本机时区。\n" + EncodeRulesYAML(rules);
}

}  // namespace deck::relay
