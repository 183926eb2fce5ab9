// The bookkeeping after every answer of a route that does not speak OpenAI
// Chat to its caller (Anthropic Messages, its native pass-through, Gemini,
// Responses): request end, router usage, one usage record, one observation.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/time.h"
#include "gateway/context.h"
#include "metering/metering.h"
#include "obs/obs.h"

namespace deck::gateway {

// What the bookkeeping reaches in the server; empty members are skipped.
struct UsageHooks {
  // The wire model of the request's route trace when the answer was
  // translated (not served natively); empty otherwise.
  std::function<std::string(const RequestMeta* meta)> wireModel;
  std::function<void(const RequestMeta* meta, const std::string& model, int64_t uncachedIn, int64_t completion,
                     int64_t cached)>
      signalEnd;
  std::function<void(const RequestMeta* meta, int64_t prompt, int64_t completion, int64_t cached,
                     int64_t cacheWrite, bool cacheUnknown, int status)>
      reportRouteUsage;
  // The metering store; without it no record and no observation is made.
  std::function<void(metering::Record rec)> store;
  std::function<void(const obs::RequestObservation& o)> observe;
  std::function<Time()> now;  // deck::Now when empty
};

struct TranslatedUsage {
  std::string model;
  int status = 0;
  bool streamed = false;
  std::string operation;  // "messages", "generateContent", "responses"
  int64_t prompt = 0;
  int64_t completion = 0;
  int64_t cached = 0;
  int64_t cacheWrite = 0;
  int64_t reasoning = 0;
};

void recordTranslatedUsage(const UsageHooks& hooks, const RequestMeta* meta, const TranslatedUsage& u);

}  // namespace deck::gateway
