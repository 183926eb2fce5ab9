// What a verification says to a model API and how it reads the answers: the
// model-list and one-word chat requests of the four dialects, reply and error
// parsing, the failure classes of transport errors, statuses and redirects,
// and the masking of secrets in every text shown or stored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/http/client.h"
#include "verify/route.h"
#include "verify/types.h"

namespace deck::verify {

// The wire kinds, named by the catalogue protocol they serve.
using Wire = std::string;  // anthropic, openai-chat, openai-responses, gemini

struct failure {
  Level level{};
  std::string code{};
  Category category{};
  std::string title{};
  std::string reason{};
  std::optional<Action> action{};
  std::string detail{};
  bool nextModel = false;  // another candidate may still succeed
};

// The wire kind of a protocol, or empty for one that has none.
Wire wireOf(std::string_view protocol);

std::string baseOf(const Target& t);
bool officialHost(const Target& t);
deck::Result<platform::http::ClientRequest> listRequest(const Target& t, const Wire& w);
deck::Result<platform::http::ClientRequest> chatRequest(const Target& t, const Wire& w, std::string_view model,
                                                        int maxTokens, bool completionTokens = false);
void setAuth(const Target& t, const Wire& w, platform::http::ClientRequest& req);

struct Reply {
  std::string text{};
  int64_t inputTokens = 0;
  int64_t outputTokens = 0;
  bool usage = false;
  bool reasoning = false;
  bool readable = false;
};
Reply parseReply(const Wire& w, std::string_view body);
std::vector<std::string> parseModelList(std::string_view body);
std::string errorMessage(std::string_view body);
bool usesCompletionTokens(std::string_view body);
bool hasQuotaWord(std::string_view lowered);

// viaProxy: the request went through the upstream proxy, so a connection
// that could not be made is the proxy's.
failure classifyTransport(const Level& level, const deck::Error& err, bool local, bool viaProxy, bool deadlinePassed);
failure classifyHTTP(const Level& level, int status, std::string_view body, bool local);
failure classifyRedirect(int status, std::string_view location);
bool isRedirect(int status);

// The text with each secret (6 bytes or more) masked and key-like values
// replaced by "***".
std::string Redact(std::string_view text, const std::vector<std::string>& secrets);
std::string maskSecret(std::string_view secret);
// Trimmed; beyond limit characters cut with "…".
std::string clip(std::string_view text, std::size_t limit);

}  // namespace deck::verify
