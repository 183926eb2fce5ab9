// The live sessions page: the watcher's sessions and the tail of one
// transcript, read only from inside the tools' transcript folders.
#pragma once

#include <string>
#include <vector>

#include "app/bindings.h"
#include "conversation/parse.h"
#include "livesession/state.h"

namespace deck::app {

inline constexpr size_t kTranscriptTail = 500;

std::vector<livesession::LiveSession> GetLiveSessions();
std::vector<livesession::LiveSession> GetAllLiveSessions();
Result<std::vector<conversation::Event>> GetSessionTranscript(const std::string& path);

// The folders GetSessionTranscript reads from, links resolved.
std::vector<std::string> allowedTranscriptRoots();
// Whether path lies inside root (or is root); any ".." step is outside.
bool isUnderRoot(const std::string& path, const std::string& root);

Result<void> RegisterLiveSessionBindings(bind::BindingTable& table);

}  // namespace deck::app
