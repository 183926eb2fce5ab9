// What the gateway tells the live activity meter about each metered request,
// and the observer that sees each request body.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace deck::gateway {

// One record at the start ("start") and one at the end ("end") of a metered
// request; a request that ends in a recorded failure has no end record.
struct RequestSignal {
  std::string Phase;
  Time At;
  std::string AppID;
  std::string Tool;
  std::string Model;
  std::string ResponseID;
  int64_t TokensIn = 0;  // fresh input (cache reads and writes excluded), never negative
  int64_t TokensOut = 0;
  int64_t CacheRead = 0;
  std::string ServedBy;
};

// Runs on the request's thread; must return quickly.
using RequestHook = std::function<void(const RequestSignal&)>;
// (tool, request body), on the request's thread, before forwarding.
using ContextObserver = std::function<void(std::string_view tool, std::string_view body)>;

}  // namespace deck::gateway
