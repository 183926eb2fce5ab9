#include "hookbridge/event.h"

#include "hookbridge/compact.h"

namespace deck::hookbridge {

namespace {

// Where each event keeps the value the agent's matchers test.
std::string_view MatcherKey(std::string_view name) {
  if (name == "PreToolUse" || name == "PostToolUse" || name == "PostToolUseFailure") return "tool_name";
  if (name == "Notification") return "notification_type";
  if (name == "SessionStart") return "source";
  if (name == "PreCompact" || name == "PostCompact") return "trigger";
  if (name == "SessionEnd") return "reason";
  if (name == "SubagentStart" || name == "SubagentStop") return "agent_type";
  if (name == "StopFailure") return "error";
  return {};
}

// A boolean read leniently: true, or a string "true" in any case.
bool FlexBool(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) {
    std::string s = TrimUnicodeSpace(v.get_ref<const std::string&>());
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s == "true";
  }
  return false;
}

}  // namespace

std::optional<Event> ParseEvent(const Time& receivedAt, std::string_view compact) {
  auto v = nlohmann::json::parse(compact, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  std::map<std::string, std::string> text;
  static constexpr std::string_view kText[] = {
      "hook_event_name", "session_id", "cwd", "transcript_path", "tool_name", "notification_type", "title",
      "message", "error", "error_details", "source", "trigger", "reason", "agent_type",
  };
  for (std::string_view key : kText) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    text[std::string(key)] = it->get<std::string>();
  }
  Event e;
  e.ReceivedAt = receivedAt;
  e.Name = text["hook_event_name"];
  if (TrimUnicodeSpace(e.Name).empty()) return std::nullopt;
  e.SessionID = text["session_id"];
  e.Cwd = text["cwd"];
  e.TranscriptPath = text["transcript_path"];
  e.ToolName = text["tool_name"];
  e.Title = text["title"];
  e.Message = text["message"];
  if (auto key = MatcherKey(e.Name); !key.empty()) e.Matcher = text[std::string(key)];
  std::string last;
  if (auto it = v.find("last_assistant_message"); it != v.end()) last = it->dump();
  if (e.Name == "UserPromptSubmit") {
    if (auto it = v.find("correction"); it != v.end()) e.Correction = FlexBool(*it);
  }
  if (e.Name == "StopFailure") {
    e.ErrorMessage = TrimUnicodeSpace(text["error_details"]);
    if (e.ErrorMessage.empty()) e.ErrorMessage = TrimUnicodeSpace(flattenAssistantMessage(last));
  }
  if (e.Name == "Stop" || e.Name == "SubagentStop") e.LastAssistantText = flattenAssistantMessage(last);
  return e;
}

nlohmann::ordered_json ToJSON(const Event& e) {
  nlohmann::ordered_json j;
  j["receivedAt"] = FormatRFC3339Nano(e.ReceivedAt);
  j["name"] = e.Name;
  auto opt = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  opt("sessionId", e.SessionID);
  opt("cwd", e.Cwd);
  opt("transcriptPath", e.TranscriptPath);
  opt("toolName", e.ToolName);
  opt("matcher", e.Matcher);
  opt("lastAssistantText", e.LastAssistantText);
  opt("title", e.Title);
  opt("message", e.Message);
  opt("errorMessage", e.ErrorMessage);
  if (e.Correction) j["correction"] = true;
  return j;
}

nlohmann::ordered_json ToJSON(const DayStats& d) {
  nlohmann::ordered_json j;
  j["date"] = d.Date;
  j["turns"] = d.Turns;
  j["subagents"] = d.Subagents;
  j["notifications"] = d.Notifications;
  j["failures"] = d.Failures;
  j["prompts"] = d.Prompts;
  j["corrections"] = d.Corrections;
  if (!d.ToolCalls.empty()) {
    nlohmann::ordered_json tools = nlohmann::ordered_json::object();
    for (const auto& [k, v] : d.ToolCalls) tools[k] = v;
    j["toolCalls"] = tools;
  }
  return j;
}

nlohmann::ordered_json ToJSON(const Stats& s) {
  nlohmann::ordered_json days = nlohmann::ordered_json::array();
  for (const auto& d : s.Days) days.push_back(ToJSON(d));
  return nlohmann::ordered_json{{"days", days}};
}

}  // namespace deck::hookbridge
