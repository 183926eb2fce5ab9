// The gateway's telemetry: one span and a few metric points per finished
// request, exported over OTLP/HTTP (JSON) to the collector the user names.
// Recording only queues; export happens on background threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace deck::obs {

// One finished gateway request.
struct RequestObservation {
  std::string Operation;  // "chat", "messages", "generateContent", "responses"
  std::string Model;
  std::string ServedBy;
  std::string MatchedBy;
  int64_t TokensIn = 0;  // uncached input
  int64_t TokensOut = 0;
  Time StartTime;  // may be zero
  int64_t LatencyMs = 0;
  int StatusCode = 0;
  bool Streaming = false;
  std::string Err;  // empty on success
};

class Recorder {
 public:
  virtual ~Recorder() = default;
  // Called on request threads, many at once; never fails.
  virtual void RecordRequest(const RequestObservation& o) = 0;
};

// The gateway's default: records nothing.
class noopRecorder final : public Recorder {
 public:
  // Recorder
  void RecordRequest(const RequestObservation&) override {}
};

// Flushes buffered spans and metrics and stops the exporters, within timeout.
using ShutdownFn = std::function<Result<void>(std::chrono::milliseconds timeout)>;

struct Built {
  std::shared_ptr<Recorder> recorder;
  ShutdownFn shutdown;
};

// Export pacing; the defaults are the usual SDK ones (tests shorten them).
struct ExportOptions {
  std::chrono::milliseconds batchDelay{5000};
  size_t maxQueue = 2048;
  size_t maxBatch = 512;
  std::chrono::milliseconds metricInterval{60000};
  std::chrono::milliseconds exportTimeout{10000};
};

// endpoint: "host:port" (plain HTTP, standard paths) or a full URL used as
// given. headers go with every export request. On failure nothing is left
// running and the caller keeps a noopRecorder.
Result<Built> New(std::string_view serviceName, std::string_view serviceVersion, std::string_view endpoint,
                  const std::map<std::string, std::string>& headers, const ExportOptions& opts = {});

// Where and how one signal is exported.
struct HTTPOpts {
  std::string url;  // empty: no usable endpoint given
  bool tls = false;
  std::map<std::string, std::string> headers;
};
HTTPOpts traceHTTPOpts(std::string_view endpoint, const std::map<std::string, std::string>& headers);
HTTPOpts metricHTTPOpts(std::string_view endpoint, const std::map<std::string, std::string>& headers);

// Resource attributes (key, value) in export order: the environment's
// OTEL_SERVICE_NAME / OTEL_RESOURCE_ATTRIBUTES underneath, then
// service.name ("kavra-deck" when empty) and service.version over them.
std::vector<std::pair<std::string, std::string>> newResource(std::string_view serviceName,
                                                             std::string_view serviceVersion);

// The default explicit histogram boundaries of OpenTelemetry metrics.
const std::vector<double>& defaultBuckets();

}  // namespace deck::obs
