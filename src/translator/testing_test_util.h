// Test doubles for the stream code: an upstream body the test feeds by hand,
// a client writer that records, and a ticker the test fires.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "translator/pump.h"

namespace deck::translator::testing {

// Blocks in Next until the test pushes bytes, ends or breaks the body.
class PipeBody final : public UpstreamBody {
 public:
  void Push(std::string s) {
    std::lock_guard lk(mu_);
    chunks_.push_back(std::move(s));
    cv_.notify_all();
  }
  void End() {
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  void Break(std::string why) {
    std::lock_guard lk(mu_);
    broken_ = std::move(why);
    cv_.notify_all();
  }
  Result<std::optional<std::string>> Next() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !chunks_.empty() || ended_ || closed_ || !broken_.empty(); });
    if (!chunks_.empty()) {
      std::string s = std::move(chunks_.front());
      chunks_.pop_front();
      return std::optional<std::string>(std::move(s));
    }
    if (!broken_.empty()) return Fail(Error(broken_));
    return std::optional<std::string>();
  }
  void Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  bool ended_ = false;
  bool closed_ = false;
  std::string broken_;
};

class RecordingWriter final : public ClientWriter {
 public:
  Result<void> Write(std::string_view data) override {
    std::lock_guard lk(mu_);
    if (fail_after_ >= 0 && writes_ >= fail_after_) return Fail("client gone");
    ++writes_;
    out_ += data;
    return {};
  }
  std::string text() {
    std::lock_guard lk(mu_);
    return out_;
  }
  // Every write from the n-th on (counting from 0) fails.
  void FailFrom(int n) {
    std::lock_guard lk(mu_);
    fail_after_ = n;
  }

 private:
  std::mutex mu_;
  std::string out_;
  int writes_ = 0;
  int fail_after_ = -1;
};

// Hands out one ticker whose ticks the test fires.
class ManualTicker {
 public:
  TickerFactory Factory() {
    return [this](std::chrono::nanoseconds, std::function<void()> tick) -> std::unique_ptr<Ticker> {
      std::lock_guard lk(mu_);
      tick_ = std::move(tick);
      return std::make_unique<Handle>(this);
    };
  }
  bool Started() {
    std::lock_guard lk(mu_);
    return static_cast<bool>(tick_);
  }
  void Fire() {
    std::lock_guard lk(mu_);
    if (tick_) tick_();
  }

 private:
  struct Handle final : Ticker {
    explicit Handle(ManualTicker* t) : t_(t) {}
    ~Handle() override {
      std::lock_guard lk(t_->mu_);
      t_->tick_ = nullptr;
    }
    ManualTicker* t_;
  };
  std::mutex mu_;
  std::function<void()> tick_;
};

// Polls cond every millisecond for up to five seconds.
inline bool Eventually(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

}  // namespace deck::translator::testing
