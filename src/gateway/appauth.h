// Connected-app authentication in front of every model route: the caller's
// token must belong to an app of the registry; the request then carries a
// RequestMeta for the road that serves it.
#pragma once

#include "gateway/context.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/time.h"
#include "platform/http/server.h"

namespace deck::gateway {

class Server;


// The request helpers authentication relies on: where the token is found,
// which paths are Gemini model-method paths, the dialect error writers and
// the request-id source. The client-authentication side of the package
// provides them; without them every model route refuses (fails closed).
struct AuthHooks {
  std::function<std::string(const platform::http::Request&)> extractClientToken;
  std::function<bool(std::string_view path)> isGeminiPath;
  std::function<void(platform::http::ResponseWriter&, int status, std::string_view code, std::string_view message)>
      writeOpenAIError;
  std::function<void(platform::http::ResponseWriter&, int status, std::string_view message)> writeGeminiError;
  std::function<std::string()> generateRequestID;
};

// The refusals of a missing or unknown key name the page where the key is copied
// (Gateway, its "Connected apps" list) and where a tool is connected (Tool configs).
inline constexpr std::string_view kMissingKeyGemini =
    "API key is required (x-goog-api-key header). Connect Gemini CLI on the Tool configs page of Kavra Deck, or copy "
    "a key from Gateway → Connected apps.";
inline constexpr std::string_view kMissingKeyOpenAI =
    "Authorization header with Bearer token is required. Copy your token from Kavra Deck → Gateway → Connected apps.";
inline constexpr std::string_view kMissingKeyAnthropic =
    "API key is required (x-api-key header, or Authorization: Bearer). Copy your token from Kavra Deck → Gateway → "
    "Connected apps.";
inline constexpr std::string_view kInvalidKey =
    "Invalid API key. Check your token in Kavra Deck → Gateway → Connected apps.";

// Authenticates, then runs next with the request's RequestMeta reachable
// through getMeta for the duration of the call.
platform::http::Handler withAuth(Server& s, platform::http::Handler next);

// The RequestMeta authentication attached to this request, or nullptr.
std::shared_ptr<RequestMeta> getMeta(const platform::http::Request& req);

}  // namespace deck::gateway
