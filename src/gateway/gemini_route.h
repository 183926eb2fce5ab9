// The Gemini routes: generateContent and streamGenerateContent converted to
// OpenAI Chat, forwarded over the upstream chain and answered in the Gemini
// shapes; countTokens answered locally with an estimate. Every error takes
// the Gemini error form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "gateway/context.h"
#include "platform/http/server.h"

namespace deck::budget {
class Guard;
}

namespace deck::gateway {

class Server;

// Every path under /v1beta/.
void handleGemini(Server& s, platform::http::Request& req, platform::http::ResponseWriter& w);
// Every path under /v1/models/: Gemini model paths go to handleGemini, the
// rest (an OpenAI model lookup) to the chat road.
void handleV1Models(Server& s, platform::http::Request& req, platform::http::ResponseWriter& w);

void handleGeminiCountTokens(Server& s, platform::http::Request& req, platform::http::ResponseWriter& w);
void handleGeminiGenerate(Server& s, platform::http::Request& req, platform::http::ResponseWriter& w,
                          const std::string& model, bool streaming);

// "gemini" for Gemini CLI, else the general guess from the User-Agent.
std::string geminiToolFromRequest(const platform::http::Request& req);

// True when the body's last content is the user's (role "user" or none)
// and none of its parts answers a function call.
bool contentsNewTurn(std::string_view body);

// The bookkeeping of an answered Gemini request, then the tokens fed to the
// guard's session counter when a guard is installed.
void recordGeminiUsage(Server& s, const RequestMeta* meta, const std::string& model, bool streamed,
                       budget::Guard* guard, int64_t prompt, int64_t completion, int64_t cached, int64_t cacheWrite,
                       int64_t reasoning);

}  // namespace deck::gateway
