// The SessionStart hook the coding agent runs as `kavra-deck --memory-context`:
// reads the session's event, works out its project and answers with the
// user's remembered context as the memory server renders it, or with the
// cached text while the server does not answer. It never disturbs the agent:
// one JSON line or nothing, exit code 0, one second in all by default.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "recallo/client.h"
#include "recallo/ctxhook/cache.h"
#include "recallo/sidecar/files.h"

namespace deck::recallo::ctxhook {

inline constexpr size_t kMaxInputBytes = 1048576;
inline constexpr int64_t kBudgetChars = 6000;

struct Deps {
  // The running server and its user. On failure *partial holds what was
  // learnt (the user id once known), as LoadEndpoint gives it. Absent:
  // nothing is ever printed.
  std::function<Result<sidecar::Endpoint>(sidecar::Endpoint* partial)> Endpoint;
  // The project of a working folder; absent: the global context.
  std::function<std::optional<std::string>(const Context&, std::string_view dir)> ProjectKey;
  // Whether the program itself started the session; absent: every session is served.
  std::function<bool(std::string_view session_id)> IsOwnSession;
  std::function<std::string()> Lang;
  std::shared_ptr<const ctxhook::Cache> Cache;
  // Absent: the hook's own client (a new connection for every request, no proxy).
  std::shared_ptr<const HTTPClient> HTTP;
  // Below 1 ns: 1 second, from the end of the input checks to the answer.
  std::chrono::nanoseconds Timeout{0};
};

// Always 0.
int Run(int in_fd, int out_fd, Deps d);

// The settings first; with both search_chats and generate off nothing is
// asked for and the result is empty.
Result<ContextResult> Fetch(const Context& ctx, const Client& client, const ProjectKey& project,
                            std::string_view lang);

// The hook's answer line, "<" ">" "&" written as they are.
std::string hookOutput(std::string_view text);

}  // namespace deck::recallo::ctxhook
