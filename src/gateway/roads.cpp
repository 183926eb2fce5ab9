#include "gateway/gemini_route.h"
#include "gateway/chat.h"
#include "gateway/responses_route.h"
#include "gateway/anthropic_route.h"
#include "gateway/routes.h"
#include "gateway/server.h"

namespace deck::gateway {

RoadHandlers DefaultRoads(Server& s) {
  RoadHandlers r;
  r.handleGemini = [&s](auto& q, auto& w) { handleGemini(s, q, w); };
  r.handleV1Models = [&s](auto& q, auto& w) { handleV1Models(s, q, w); };
  r.handleProxy = [&s](auto& q, auto& w) { handleProxy(s, q, w); };
  r.handleResponses = [&s](auto& q, auto& w) { handleResponses(s, q, w); };
  r.handleAnthropicMessages = [&s](auto& q, auto& w) { handleAnthropicMessages(s, q, w); };
  return r;
}

}  // namespace deck::gateway
