// Project memory distilled from a project's recent sessions: the fixed
// prompt, one agent run, the parsing of its JSON answer into candidates the
// user confirms, and the helpers that describe a set of candidates.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "distill/excerpt.h"
#include "distill/oneshot.h"

namespace deck::distill {

inline constexpr std::array<std::string_view, 5> kKinds = {"decision", "convention", "lesson", "todo", "fact"};

struct Candidate {
  std::string ID;
  std::string Kind;
  std::string Text;
  std::string Evidence;
  bool Selected = false;
};
nlohmann::ordered_json CandidateToJSON(const Candidate& c);
Candidate CandidateFromJSON(const nlohmann::ordered_json& j);

struct Result {
  std::vector<Candidate> Candidates;
  double CostUSD = 0;
  std::string Model;
  std::vector<Source> Sources;
  int Chars = 0;
  bool Truncated = false;
  std::string RawReply;
};
nlohmann::ordered_json ResultToJSON(const Result& r);

struct KindCounts {
  int decision = 0, convention = 0, lesson = 0, todo = 0, fact = 0;
};
nlohmann::ordered_json KindCountsToJSON(const KindCounts& k);

const std::string& MemorySystemPrompt();
std::string UserMessage(const Excerpt& e);

// The result travels with a run error too (cost and model as far as known).
std::pair<Result, std::optional<Error>> Run(const Context& ctx, const Excerpt& e, const OneShotOptions& opts);

// The first JSON array of the text (brackets inside strings do not count).
std::optional<std::string> extractArray(std::string_view text);
deck::Result<std::vector<Candidate>> ParseCandidates(std::string_view reply);
std::string NormalizeKind(std::string_view kind);
std::string normalizeText(std::string_view text);
std::string candidateID(std::string_view kind, std::string_view text);

// <folder>/QUARN.md, CLAUDE.md, AGENTS.md or GEMINI.md for the target.
deck::Result<std::string> ProjectFile(std::string_view folder, std::string_view target);

KindCounts CountKinds(const std::vector<Candidate>& cs);
std::string SummaryLine(const std::vector<Candidate>& cs);
std::vector<std::string> PreviewTexts(const std::vector<Candidate>& cs, int n);

}  // namespace deck::distill
