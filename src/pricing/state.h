// Process-wide pricing state shared by the files of this package.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pricing/pricing.h"

namespace deck::pricing::internal {

// Finds the row with the longest prefix of a model name without scanning the
// table: only the lengths at which a name boundary falls are looked up, so a
// full feed of 2,000 rows costs a few hash lookups. Gives the same row as
// lookupIn: prefixes are unique, and the earliest row keeps a repeated one.
class PrefixIndex {
 public:
  void Build(const std::vector<Row>& rows);
  int Find(std::string_view normalized_model) const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, int, Hash, std::equal_to<>> at_;
  size_t max_len_ = 0;
};

// The published result of applying a feed. Never modified after publication.
struct Overlay {
  std::vector<Row> rows;  // built-in rows with the feed merged in
  PrefixIndex index;
  std::optional<FeedFX> fx;
  FeedInfo info;
};

// Published values live for the whole process: a reader may still be using an
// older one, and they change a handful of times per run.
template <class T>
class Published {
 public:
  const T* Load() const { return current_.load(std::memory_order_acquire); }
  void Store(std::unique_ptr<const T> v) {
    std::lock_guard lock(mu_);
    current_.store(v.get(), std::memory_order_release);
    kept_.push_back(std::move(v));
  }
  // Tests only: forget the current value (kept values stay alive).
  void Clear() { current_.store(nullptr, std::memory_order_release); }

 private:
  std::atomic<const T*> current_{nullptr};
  std::mutex mu_;
  std::vector<std::unique_ptr<const T>> kept_;
};

Published<Overlay>& ActiveOverlay();
Published<CompiledRules>& ActiveRules();
void BumpGeneration();
void ResetGenerationForTest();

// The rows in force: the overlay's, else the base table.
inline const std::vector<Row>& ActiveRows(const Overlay* ov) { return ov ? ov->rows : BaseTable(); }
const PrefixIndex& BaseIndex();
inline const PrefixIndex& ActiveIndex(const Overlay* ov) { return ov ? ov->index : BaseIndex(); }

// Yuan per dollar: the user's, else the feed's, else the built-in rate.
double CNYRate(const CompiledRules* rules, const Overlay* ov);

// A price in USD (a yuan price converted at rate).
Price ToUSD(const Price& p, bool cny, double rate);

// The price-or-default rule for cache prices: 1.25x and 0.1x the input.
inline double CacheWriteOr(const std::optional<double>& v, double input) { return v ? *v : 1.25 * input; }
inline double CacheReadOr(const std::optional<double>& v, double input) { return v ? *v : 0.1 * input; }

// The feed's clock.
Time FeedNow();

void ResetFeedForTest();
void ResetRulesForTest();

}  // namespace deck::pricing::internal
