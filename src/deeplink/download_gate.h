// Download links handed to the download center, through a gate: each source
// (the referer's host) may submit five links at once per ten seconds and all
// sources together ten; beyond that links wait in one held batch per source
// (at most 20 addresses), sent when the oldest submission leaves the window.
// Every outcome reaches the page as "deeplink:download".
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "deeplink/dispatch.h"

namespace deck::deeplink {

using GateClock = std::chrono::steady_clock;

struct DownloadOutcome {
  int Accepted = 0;  // queued for confirmation
  int Ignored = 0;   // already waiting for confirmation
  int Failed = 0;
  std::string FirstError;
};

// What the download center installs while it runs.
struct DownloadSink {
  // Asked before each link; an error refuses it (ErrDownloadLocked: the
  // download center is off in this application mode).
  std::function<Result<void>()> Allowed;
  std::function<Result<DownloadOutcome>(GateClock::time_point deadline, const DownloadRequest& batch)> Submit;
};

const Error& ErrDownloadLocked();

// Installs the sink, or removes it given none.
void SetDownloadSink(std::optional<DownloadSink> sink);
std::shared_ptr<const DownloadSink> currentDownloadSink();

// Hands a request to the gate; every outcome goes out as "deeplink:download".
void handleDownload(const windowUI& ui, const DownloadRequest* req);

// The referer's host without its port, lower-cased; "-" without one.
std::string sourceOf(const DownloadRequest& req);

// The clock, one-shot timers (returning their stop operation) and background
// tasks of the gate; replaced by tests.
extern std::function<GateClock::time_point()> nowFunc;
extern std::function<std::function<void()>(GateClock::duration, std::function<void()>)> afterFunc;
extern std::function<void(std::function<void()>)> goFunc;

// Starts one background submission of a batch.
using SubmitFn =
    std::function<void(const std::vector<std::string>& urls, const std::string& fileName, const std::string& referer)>;

class downloadCoalescer {
 public:
  static constexpr GateClock::duration window = std::chrono::seconds(10);
  static constexpr size_t burst = 5;
  static constexpr size_t globalBurst = 10;
  static constexpr size_t maxBuckets = 256;
  static constexpr size_t maxHeldURLs = 20;

  void admit(std::string source, const SubmitFn& submit, const std::vector<std::string>& urls,
             const std::string& fileName, const std::string& referer);
  void flush(const std::string& source, const SubmitFn& submit);
  void reset();
  size_t bucketCount();

 private:
  struct coalesceBucket {
    std::deque<GateClock::time_point> stamps;
    std::optional<DownloadRequest> pending;
    std::function<void()> cancel;
    void prune(GateClock::time_point now, GateClock::duration window);
  };
  // Both run under mu_.
  void sweep(GateClock::time_point now);
  void pruneGlobal(GateClock::time_point now);

  std::mutex mu_;
  std::map<std::string, coalesceBucket> buckets_;
  std::deque<GateClock::time_point> globalStamp_;
};

downloadCoalescer& downloadGate();
void ResetDownloadGate();

}  // namespace deck::deeplink
