// What the agent makes of one hook run: short findings in plain words about
// the exit code, the output and every field of a JSON answer on the event,
// and one outcome word for the whole run. Pure: reads the catalogue only.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace deck::hookstudio {

using Json = nlohmann::ordered_json;

struct Explain {
  std::string Code;
  std::string Tone;  // "ok", "info", "warn" or "err"
  std::string Message;
  std::map<std::string, std::string> Params;
};
Json ToJson(const Explain& e);

struct Explanation {
  std::vector<Explain> findings;
  // "none", "context", "allow", "error", "ask", "deny", "block" or "stop".
  std::string outcome = "none";
};

Explanation ExplainRun(std::string_view event, int exitCode, std::string_view stdoutText,
                       std::string_view stderrText, bool timedOut, bool async, double timeoutSec);

// The rank of an outcome word (0 for "none" and unknown words).
int outcomeRank(std::string_view outcome);
// Trimmed, cut at the first line break, at most `max` characters (then "…").
std::string shortText(std::string_view text, size_t max);
// A JSON string's decoded text; any other value's raw text, trimmed.
std::string rawString(std::string_view raw);

}  // namespace deck::hookstudio
