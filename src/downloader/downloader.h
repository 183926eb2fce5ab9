// Fetches one URL into one local file, with progress reports and a stall
// guard, through the process-wide HTTP transport (so the upstream proxy
// applies). Bodies larger than 64 MiB are handed to the carried download
// engine while it runs, through a delegate installed at start.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace deck::downloader {

inline constexpr auto kStallTime = std::chrono::seconds(60);
inline constexpr int64_t kEngineThreshold = int64_t{64} << 20;
inline constexpr size_t kReadBuffer = size_t{64} << 10;

struct Options {
  // Bytes done, total announced (negative when none), percent (0 without a total).
  std::function<void(int64_t done, int64_t total, int percent)> ProgressFn;
  // Handed to the engine delegate, which calls it with its task id.
  std::function<void(const std::string& notice)> OnEngine;
  // Time without any data after which the download is given up; zero means
  // kStallTime. Tests shorten it.
  std::chrono::milliseconds StallTimeout{0};
};

// The download engine hand-over.
class EngineDelegate {
 public:
  virtual ~EngineDelegate() = default;
  // Leaves the finished file at `dest` when it returns no error.
  virtual Result<void> Fetch(const Context& ctx, const std::string& url, const std::string& dest,
                             const std::function<void(int64_t done, int64_t total)>& progress,
                             const std::function<void(const std::string& notice)>& notice) = 0;
  // Whether it can take a download now, without waiting.
  virtual bool Ready() = 0;
};

// Downloads `url` into `dest`. No error means the whole body is in the file.
// The body is written beside the destination and moved over it only when
// complete, so a failed download never damages a file already there.
Result<void> DownloadFile(const Context& ctx, const std::string& url, const std::string& dest,
                          const Options& opts = {});

// The per-user download cache folder (created when missing).
Result<std::string> GetCacheDir();

// Replaces the engine delegate; nullptr removes it.
void SetEngineDelegate(std::shared_ptr<EngineDelegate> delegate);

// Internal, exposed for tests: the form of a URL used in messages.
std::string shortURL(std::string_view url);

}  // namespace deck::downloader
