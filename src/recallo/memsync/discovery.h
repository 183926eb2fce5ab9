// The Gemini CLI and Codex transcripts the sync reads when the user turned
// those tools on (Claude Code's come from the conversation discovery).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "conversation/discovery.h"

namespace deck::recallo::memsync {

struct Sources {
  bool Gemini = false;
  bool Codex = false;
  bool Any() const { return Gemini || Codex; }
};

// Gemini's files, then Codex's, each only when turned on; nothing without a
// home folder.
std::vector<conversation::SessionFile> DefaultExtraFiles(const Sources& s);

// tmp/<project>/chats/session-*.jsonl under Gemini's home, each with the
// project folder projects.json names for it.
std::vector<conversation::SessionFile> GeminiFiles(std::string_view gemini_home);

// sessions/**/rollout-*.jsonl under Codex's home, at most 5 levels deep.
std::vector<conversation::SessionFile> CodexFiles(std::string_view codex_home);

}  // namespace deck::recallo::memsync
