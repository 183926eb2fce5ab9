/*
 * Holds the rules for the toast settings: which kinds exist, how stored JSON becomes a Config, and
 * whether a kind or a moment lets a toast through. ConfigFromJSON checks only JSON types; Validate
 * rejects bad times and unknown kinds, and Normalized brings an older kind list up to the current
 * revision. The queries accept a Config that was never validated, so times that do not parse
 * simply mean no quiet hours.
 */
#include "notify/desktop/config.h"

#include <algorithm>
#include <charconv>

#include "base/fmt.h"
#include "base/strings.h"

namespace deck::notify::desktop {
namespace {

void appendKindOnce(std::vector<std::string>& list, const std::string& kind) {
  if (std::find(list.begin(), list.end(), kind) == list.end()) list.push_back(kind);
}

// Kinds added by each revision, oldest first.
const std::vector<std::vector<std::string>>& revisions() {
  // Entry i came with revision i + 1, so the number of entries must match kKindsRev. A new kind
  // belongs here and in SelectableKinds, or older lists will not gain it.
  static const auto* r = new std::vector<std::vector<std::string>>{
      {"quota_low"},
      {"download_done", "download_failed", "download_approval"},
      {"quota_reset"},
      {"distill_hint"},
  };
  return *r;
}

// Accepts a leading sign as the integer parser of the stored format did.
std::optional<int> parseInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops without an error at the first character that is no digit, so the end check is
  // what rejects "5x".
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

const std::vector<std::string>& SelectableKinds() {
  static const auto* k = new std::vector<std::string>{
      "session_done", "budget_alert",  "quota_low",     "quota_reset",     "routine_done",
      "tool_stuck",   "ci_failed",     "needs_input",   "api_error",       "distill_hint",
      "download_done", "download_failed", "download_approval",
  };
  return *k;
}

bool isSelectable(std::string_view kind) {
  const auto& k = SelectableKinds();
  return std::find(k.begin(), k.end(), kind) != k.end();
}

Config DefaultConfig() {
  Config c;
  c.Kinds = SelectableKinds();
  return c;
}

Config Config::Normalized() const {
  Config c = *this;
  if (c.KindsRev < kKindsRev) c.KindsRev = kKindsRev;
  if (!Kinds) return c;
  std::vector<std::string> list;
  for (const auto& k : *Kinds) {
    if (isSelectable(k)) list.push_back(k);
  }
  // A list that is empty after filtering stays empty, so a choice of no kinds survives an upgrade.
  if (!list.empty()) {
    // Starts from the revision of this object, because the one in the copy has already been
    // raised. A list saved at 3 gains only entry 3, distill_hint.
    for (int rev = KindsRev; rev < static_cast<int>(revisions().size()); ++rev) {
      if (rev < 0) continue;
      for (const auto& k : revisions()[rev]) appendKindOnce(list, k);
    }
  }
  c.Kinds = std::move(list);
  return c;
}

Result<void> Config::Validate() const {
  if (QuietFrom.empty() != QuietTo.empty()) return Fail("静音时段需要同时填写开始和结束时间");
  if (!QuietFrom.empty()) {
    if (!parseHHMM(QuietFrom)) return Fail(Errorf("静音开始时间 %q 格式不对,应为 HH:MM(如 22:00)", QuietFrom));
    if (!parseHHMM(QuietTo)) return Fail(Errorf("静音结束时间 %q 格式不对,应为 HH:MM(如 08:00)", QuietTo));
  }
  if (Kinds) {
    for (const auto& k : *Kinds) {
      if (!isSelectable(k)) return Fail(Errorf("未知的通知类别 %q", k));
    }
  }
  return {};
}

bool Config::KindEnabled(std::string_view kind) const {
  if (kind == "test" || !Kinds) return true;
  return std::find(Kinds->begin(), Kinds->end(), kind) != Kinds->end();
}

bool Config::InQuietHours(const Time& t) const {
  auto from = parseHHMM(QuietFrom);
  auto to = parseHHMM(QuietTo);
  // Equal times mean no quiet hours, not a whole quiet day.
  if (!from || !to || *from == *to) return false;
  CivilTime c = t.Civil();
  int minute = c.hour * 60 + c.minute;
  if (*from < *to) return *from <= minute && minute < *to;
  // The range crosses midnight. With 22:00 to 08:00, or 1320 to 480, 23:59 (1439) passes the first
  // test, 07:59 (479) the second, and 08:00 neither.
  return minute >= *from || minute < *to;
}

nlohmann::ordered_json Config::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["enabled"] = Enabled;
  j["kinds"] = Kinds ? nlohmann::ordered_json(*Kinds) : nlohmann::ordered_json(nullptr);
  if (!QuietFrom.empty()) j["quietFrom"] = QuietFrom;
  if (!QuietTo.empty()) j["quietTo"] = QuietTo;
  // Writes the current revision whatever KindsRev holds, so an old list must go through Normalized
  // first; otherwise it is marked as up to date and never gains the newer kinds.
  j["kindsRev"] = kKindsRev;
  return j;
}

Result<Config> ConfigFromJSON(const nlohmann::ordered_json& j, Config c) {
  if (!j.is_object()) return Fail("desktop: settings section is not an object");
  try {
    if (j.contains("enabled")) c.Enabled = j.at("enabled").get<bool>();
    if (j.contains("kinds")) {
      if (j.at("kinds").is_null()) {
        // null selects every kind, unlike a missing key, which keeps the list passed in.
        c.Kinds.reset();
      } else {
        c.Kinds = j.at("kinds").get<std::vector<std::string>>();
      }
    }
    if (j.contains("quietFrom")) c.QuietFrom = j.at("quietFrom").get<std::string>();
    if (j.contains("quietTo")) c.QuietTo = j.at("quietTo").get<std::string>();
    if (j.contains("kindsRev")) c.KindsRev = j.at("kindsRev").get<int>();
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("desktop: %s", e.what()));
  }
  return c;
}

std::optional<int> parseHHMM(std::string_view s) {
  std::vector<std::string> parts = Split(TrimSpace(s), ":");
  if (parts.size() != 2) return std::nullopt;
  // The hour may have one digit but the minute needs two: "9:05" gives 9 * 60 + 5 = 545, "09:5" is
  // refused.
  if (parts[0].empty() || parts[0].size() > 2 || parts[1].size() != 2) return std::nullopt;
  auto h = parseInt(parts[0]);
  auto m = parseInt(parts[1]);
  if (!h || !m || *h < 0 || *h > 23 || *m < 0 || *m > 59) return std::nullopt;
  return *h * 60 + *m;
}

}  // namespace deck::notify::desktop
