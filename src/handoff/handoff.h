// Handing a session over to another tool: a bounded excerpt of the session,
// one read-only run of the coding agent that writes a structured brief, the
// cleaning of its reply, the brief files and the removal of the run's own
// transcript.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "distill/excerpt.h"
#include "distill/oneshot.h"

namespace deck::handoff {

struct Brief {
  std::string SourceTool;
  std::string SessionID;
  std::string Cwd;
  std::string Markdown;
  double CostUSD = 0;
  int Chars = 0;
  bool Truncated = false;
  Time CreatedAt;
  std::string FilePath;
};
nlohmann::ordered_json BriefToJSON(const Brief& b);

struct Request {
  distill::Session Session;
  distill::OneShotOptions Options;
};

inline constexpr std::string_view kLeadLine = "> 这是从另一助手工具的会话接力过来的上下文";
inline constexpr int kBudget = 40000;
inline constexpr int kPromptClip = 1500;
inline constexpr int kReplyClip = 1000;
inline constexpr double kBudgetUSD = 0.3;
inline constexpr std::chrono::seconds kTimeout{180};
inline constexpr int kKeepBriefs = 30;

// The whole session when it fits, else its opening (four text events) and
// the longest tail that fits; Truncated tells the middle was left out.
distill::Excerpt BuildExcerpt(const distill::Session& session);
std::string UserMessage(const distill::Excerpt& excerpt);
const std::string& SystemPrompt();

// Excerpt, agent run and cleaned Markdown; nothing is saved.
Result<Brief> Run(const Context& ctx, const Request& req);

// The brief without code fences, preface or closing remarks, beginning with
// the lead line; empty when nothing usable is left.
std::string Parse(std::string_view reply);

std::string safeName(std::string_view session_id);
std::string FileName(const Brief& b);
// Writes through a temporary file and a rename, sets FilePath, then prunes.
Result<void> Save(const std::string& folder, Brief& b);
Result<void> Prune(const std::string& folder, int keep);

// Removes the transcript `<root>/<project>/<id>.jsonl`, the session's side
// folder and an emptied project folder under each root; only for an id in
// the canonical UUID form. Returns the number of transcripts removed.
int ForgetTranscript(std::string_view session_id, const std::vector<std::string>& roots);

bool isTextEvent(const conversation::Event& e);
bool isHeadingOrLead(std::string_view line);
bool hasChatterPrefix(std::string_view line);
bool hasOpenFence(const std::vector<std::string>& lines);

}  // namespace deck::handoff
