// Routing rules: the user's per-request preferences and pauses (by tool,
// model prefix, context size, tool use and a time window with week days),
// their validation with the messages the rule editor shows, and the
// "relay-rules.yaml" file format with its strict and lenient readers.
//
// Everything here works on values and takes no lock; the router serialises
// writers of the file and swaps its rule list itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/rawjson.h"
#include "base/time.h"

namespace deck::relay {

// A time zone in which civil times are read: the machine's own zone (TZ
// respected, daylight saving included) or a fixed offset.
class Zone {
 public:
  static Zone Local();
  static Zone Fixed(int32_t offset_seconds);

  int32_t OffsetAt(const Time& t) const;
  // The same instant shown in this zone.
  Time In(const Time& t) const { return t.WithOffset(OffsetAt(t)); }
  // The instant that the civil fields name in this zone (out-of-range fields
  // are normalised), shown in this zone.
  Time FromCivil(const CivilTime& c) const;

 private:
  Zone(bool local, int32_t offset) : local_(local), offset_(offset) {}
  bool local_ = true;
  int32_t offset_ = 0;
};

// What the gateway knows of one request when it asks for channels.
struct PickHint {
  std::string Model;
  int64_t EstimatedInputTokens = 0;
  bool HasTools = false;
  bool NewTurn = false;
  std::string SessionKey;  // never serialised
};

struct TimeWindow {
  std::string From;
  std::string To;
  std::vector<std::string> Days;

  // Whether t (read in its own offset) lies inside the window.
  bool Holds(const deck::Time& t) const;
  // HH:MM clock times, canonical day codes; errors carry the editor's texts.
  Result<TimeWindow> normalized() const;

  bool operator==(const TimeWindow&) const = default;
};

struct Rule {
  std::string Name;
  std::string MatchTool;
  std::string MatchModelPrefix;
  int64_t MinTokens = 0;
  int64_t MaxTokens = 0;
  std::optional<bool> HasTools;
  std::optional<TimeWindow> Time;
  std::string PreferEndpointID;
  std::string PauseEndpointID;

  bool IsPause() const { return !PauseEndpointID.empty(); }
  bool hasCondition() const;
  bool matches(std::string_view tool, const PickHint& hint, const deck::Time& t) const;

  bool operator==(const Rule&) const = default;
};

// A sample request for the rule editor's previews.
struct RuleSample {
  std::string Tool;
  std::string Model;
  int64_t EstTokens = 0;
  bool HasTools = false;
  std::string At;  // local time to the minute or second, or RFC 3339; empty = now

  bool operator==(const RuleSample&) const = default;
};

inline constexpr size_t kMaxRules = 64;
inline constexpr size_t kMaxRuleNameRunes = 80;
inline constexpr size_t kMaxRuleToolBytes = 64;
inline constexpr size_t kMaxRuleModelPrefixBytes = 128;
inline constexpr int64_t kMaxRuleTokens = int64_t{1} << 40;
inline constexpr size_t kMaxRuleEndpointIDBytes = 128;

// Minutes since midnight of "H:MM" / "HH:MM" (blanks around allowed).
std::optional<int> clockMinutes(std::string_view text);
// "mon" .. "sun" for any prefix of at least three letters of an English day name.
std::optional<std::string> parseDay(std::string_view text);

// Checks every rule in order and returns the normalised list (trimmed tool
// ids, normalised windows). With strict, a rule must prefer or pause a channel.
Result<std::vector<Rule>> ValidateRules(const std::vector<Rule>& rules, bool strict);
// The forgiving check of a file read at start-up: valid rules normalised,
// invalid preferring rules kept as read, invalid pause rules dropped.
std::vector<Rule> tolerantRules(const std::vector<Rule>& rules);

// A request that the rule matches, for the editor's per-rule examples.
RuleSample ExampleFor(const deck::Time& now, const Zone& zone, const Rule& rule);
// The time of a preview sample: empty is now; else 2026-10-13T23:30,
// 2026-10-13T23:30:05 (both in zone) or RFC 3339, shown in zone.
Result<deck::Time> parseSampleTime(std::string_view text, const deck::Time& now, const Zone& zone);

// The front-end's record form: name and preferEndpointID always, the other
// keys when set.
nlohmann::ordered_json ToJSON(const Rule& r);
// The same form as compact text with Go's escaping (the form rule signatures hash).
std::string RuleJSON(const Rule& r);
// Reads the record form; unknown keys are ignored, names match ignoring case.
Result<Rule> RuleFromJSON(const json::Value& v);

// Decodes the first YAML document of a rules file ({rules: [...]}). A repeated
// key in a mapping and a value of the wrong type are errors; with strict, so
// are keys the record does not have and a text without any document.
Result<std::vector<Rule>> DecodeRulesYAML(std::string_view text, bool strict);
// The {rules: [...]} document in block style with four-space indentation.
std::string EncodeRulesYAML(const std::vector<Rule>& rules);
// The whole file as the form editor writes it: a header comment and the document.
std::string RulesFileText(const std::vector<Rule>& rules);

}  // namespace deck::relay
