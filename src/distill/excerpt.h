// Past conversations as one short text the coding agent reads: the user's
// prompts and the assistant's replies, each clipped, cut at a character
// budget, with the sessions it drew on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/time.h"
#include "conversation/index.h"
#include "conversation/parse.h"

namespace deck::distill {

struct Session {
  conversation::ConversationMeta Meta;
  std::vector<conversation::Event> Events;
};

struct Source {
  std::string Tool;
  std::string SessionID;
  std::string Path;
  Time StartedAt;
  Time EndedAt;
  int Prompts = 0;
  int Replies = 0;
};

struct Excerpt {
  std::string Cwd;
  std::vector<Source> Sources;
  std::string Text;
  int Chars = 0;
  bool Truncated = false;
};

nlohmann::ordered_json SourceToJSON(const Source& s);
nlohmann::ordered_json ExcerptToJSON(const Excerpt& e);

inline constexpr int kDefaultBudget = 60000;
inline constexpr int kDefaultPromptClip = 1200;
inline constexpr int kDefaultReplyClip = 700;

// Sorts `sessions` oldest first. Limits of zero or less take the defaults.
Excerpt Build(std::string_view cwd, std::vector<Session>& sessions, int budget = 0, int prompt_clip = 0,
              int reply_clip = 0);

// The trimmed text, or its first n code points and "…" when longer.
std::string clip(std::string_view text, int n);

// True for a user line the tool injected rather than the user typed.
bool isNoise(std::string_view trimmed);

}  // namespace deck::distill
