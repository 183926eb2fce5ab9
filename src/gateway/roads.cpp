#include "gateway/routes.h"
#include "gateway/server.h"

namespace deck::gateway {

RoadHandlers DefaultRoads([[maybe_unused]] Server& s) {
  RoadHandlers r;
  return r;
}

}  // namespace deck::gateway
