// A value read on every request and replaced a handful of times per run (a
// hook wired at start-up, a setting saved from a page). Readers take no lock
// and write no shared counter: Get is one atomic load, so many threads read
// it without waiting on one another. Every version published stays until the
// holder goes, so a reference from Get never dangles; publish on wiring and
// settings changes only, never per request.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace deck {

template <class T>
class Published {
 public:
  Published() : Published(T{}) {}
  explicit Published(T initial) { Publish(std::move(initial)); }
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  const T& Get() const { return *current_.load(std::memory_order_acquire); }

  void Publish(T v) {
    std::lock_guard lock(mu_);
    versions_.push_back(std::make_unique<const T>(std::move(v)));
    current_.store(versions_.back().get(), std::memory_order_release);
  }

  // A copy of the current version changed by f, published.
  template <class F>
  void Update(F&& f) {
    std::lock_guard lock(mu_);
    T next = *versions_.back();
    f(next);
    versions_.push_back(std::make_unique<const T>(std::move(next)));
    current_.store(versions_.back().get(), std::memory_order_release);
  }

 private:
  std::mutex mu_;  // writers
  std::vector<std::unique_ptr<const T>> versions_;
  std::atomic<const T*> current_{nullptr};
};

}  // namespace deck
