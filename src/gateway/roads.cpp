#include "gateway/gemini_route.h"
#include "gateway/routes.h"
#include "gateway/server.h"

namespace deck::gateway {

RoadHandlers DefaultRoads([[maybe_unused]] Server& s) {
  RoadHandlers r;
  r.handleGemini = [&s](auto& q, auto& w) { handleGemini(s, q, w); };
  r.handleV1Models = [&s](auto& q, auto& w) { handleV1Models(s, q, w); };
  return r;
}

}  // namespace deck::gateway
