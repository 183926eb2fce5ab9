// Watches the clipboard for download links the user copies (web, FTP,
// magnet, ed2k and thunder links) and hands each new batch to a callback.
// It knows nothing of the download engine: the download centre decides what
// to do with a batch, and always asks the user first. What is on the
// clipboard when watching starts is never reported, and a link reported once
// is not reported again for 30 minutes.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace deck::dlclip {

inline constexpr auto kPollInterval = std::chrono::seconds(1);
inline constexpr auto kDedupeTTL = std::chrono::minutes(30);
inline constexpr size_t kSeenCapacity = 1024;
inline constexpr int kMaxReadFailures = 5;
inline constexpr size_t kMaxScanBytes = 1 << 20;
inline constexpr size_t kMaxLinkBytes = 8192;
inline constexpr size_t kMaxLinks = 20;

// The clipboard as the watcher sees it. An empty text without an error means
// nothing usable (no text, or content marked private).
class Source {
 public:
  virtual ~Source() = default;
  // A number that changes with every new clipboard content.
  virtual Result<uint32_t> Sequence() = 0;
  virtual Result<std::string> Text() = 0;
};

using Clock = std::chrono::system_clock;

struct Options {
  std::shared_ptr<class Source> Source;
  std::function<void(const std::vector<std::string>&)> OnHit;
  std::chrono::milliseconds Interval{0};  // 1 s when zero or less
  std::chrono::milliseconds DedupeTTL{0};  // 30 minutes when zero or less
  std::function<Clock::time_point()> Now;  // the system clock when empty
};

using linkDigest = std::array<uint8_t, 16>;
// The first 16 bytes of the link's SHA-256, case kept.
linkDigest hashLink(std::string_view link);

class Watcher {
 public:
  static std::shared_ptr<Watcher> New(Options opts);
  ~Watcher();

  // Starts the poll loop unless one runs (or was started and its context
  // ended without a Stop since), or the source or callback is missing. Each
  // start takes a fresh baseline of the clipboard.
  void Start(const Context& ctx);
  // Ends the loop, waiting for it (and a running callback), and forgets every
  // reported link.
  void Stop();
  // One poll, for tests that drive the watcher without a loop.
  void Poll();

  // Tests: how many digests are remembered.
  size_t seenCount();

 private:
  explicit Watcher(Options opts) : opts_(std::move(opts)) {}
  void loop(std::stop_token stop, Context ctx);
  void safePoll();
  std::vector<std::string> filterFreshLocked(const std::vector<std::string>& links);
  void evictOldestLocked();

  Options opts_;
  std::mutex mu_;
  bool primed_ = false;
  uint32_t lastSeq_ = 0;
  int failures_ = 0;
  std::map<linkDigest, Clock::time_point> seen_;
  // The running loop: set by Start, cleared by Stop.
  std::unique_ptr<std::jthread> loop_;
  std::mutex wakeMu_;
  std::condition_variable_any wake_;
};

// The links of a text in order of appearance, distinct, at most 20.
std::vector<std::string> ExtractLinks(std::string_view text);
// The link a single word holds, or "".
std::string linkInToken(std::string_view word);
// The links on the clipboard now, reported before or not; empty on any failure.
std::vector<std::string> ReadLinks(const std::shared_ptr<Source>& src);

}  // namespace deck::dlclip
