// Checks over the user's upstream endpoints: the health probe asks each for
// its model list (does it answer, how fast, is the key accepted), and the
// authenticity probe sends the smallest chat request per model and compares
// the model the answer names with the one asked for, so that a relay that
// quietly serves another model shows up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <stop_token>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace deck::platform::http {
class Transport;
}

namespace deck::modelcatalog {

struct ProviderEndpoint {
  std::string ID;  // "relay:<id>" or "custom:<id>"
  std::string Name;
  std::string BaseURL;
  std::string APIKey;  // in clear; may be empty
  std::vector<std::string> DefaultModels;
  std::string Protocol;  // "anthropic" (any case) selects the Anthropic style

  bool IsAnthropic() const;
};

// "ok", "auth", "error", "timeout" or "unreachable".
using Status = std::string;
// "match", "mismatch", "inconclusive", "auth", "error", "timeout" or "unreachable".
using AuthVerdict = std::string;

struct TestResult {
  std::string ProviderID;
  std::string ProviderName;
  std::string Status;  // a Status value
  int64_t LatencyMs = 0;
  std::vector<std::string> Models;
  std::string Error;
  Time TestedAt;
};

struct ModelAuthResult {
  std::string ProviderID;
  std::string ProviderName;
  std::string RequestedModel;
  std::string ReportedModel;
  std::string Verdict;  // an AuthVerdict value
  int64_t LatencyMs = 0;
  std::string Note;
  Time TestedAt;
};

nlohmann::ordered_json ToJSON(const ProviderEndpoint& e);
nlohmann::ordered_json ToJSON(const TestResult& r);
nlohmann::ordered_json ToJSON(const ModelAuthResult& r);
// Damaged entries fail the whole list, which callers then treat as empty.
Result<std::vector<TestResult>> TestResultsFromJSON(std::string_view text);
Result<std::vector<ModelAuthResult>> ModelAuthResultsFromJSON(std::string_view text);

// A closable hand-over point between one sender and one receiver: Send waits
// until the receiver has taken the value (or the sender's context ends).
template <class T>
class Channel {
 public:
  // False when ctx ended first; the value is then dropped.
  bool Send(const Context& ctx, T value) {
    std::unique_lock lock(mu_);
    auto taken_or_done = [&] { return !slot_ || ctx.Done(); };
    waitFor(lock, ctx, taken_or_done);
    if (slot_ || ctx.Done()) return false;
    slot_ = std::move(value);
    ++sent_;
    const uint64_t mine = sent_;
    cv_.notify_all();
    // Go's unbuffered channel: the sender resumes once the value was taken.
    waitFor(lock, ctx, [&] { return taken_ >= mine || ctx.Done(); });
    if (taken_ < mine) {
      slot_.reset();
      return false;
    }
    return true;
  }
  // The next value, or nullopt once the channel is closed and drained.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_.has_value() || closed_; });
    if (!slot_) return std::nullopt;
    T v = std::move(*slot_);
    slot_.reset();
    ++taken_;
    cv_.notify_all();
    return v;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  // Woken by the context's token; bounded by its deadline.
  template <class Pred>
  void waitFor(std::unique_lock<std::mutex>& lock, const Context& ctx, Pred pred) {
    if (ctx.deadline()) {
      cv_.wait_until(lock, ctx.token(), *ctx.deadline(), pred);
    } else {
      cv_.wait(lock, ctx.token(), pred);
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> slot_;
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
  bool closed_ = false;
};

class Tester {
 public:
  int Workers = 10;                        // parallel probes; 10 when 0 or less
  std::chrono::milliseconds Timeout{5000};  // per probe; 5 s when 0 or less
  // The process's default transport when null (tests give their own).
  std::shared_ptr<platform::http::Transport> Transport;

  // One result per endpoint, in the order they finish; the channel closes
  // after the last one, or early when ctx ends.
  std::shared_ptr<Channel<TestResult>> RunHealthCheck(const Context& ctx, std::vector<ProviderEndpoint> endpoints) const;

  // The health probe of one endpoint.
  TestResult probeHealth(const Context& ctx, const ProviderEndpoint& ep) const;
};

// One result per model name that is not blank, in order; one request each.
std::vector<ModelAuthResult> ProbeAuthenticity(const Context& ctx, const std::vector<std::string>& models,
                                               const ProviderEndpoint& ep,
                                               std::shared_ptr<platform::http::Transport> transport = nullptr);

// Exactly one of the vendors' official API hosts (trimmed, lower-cased; no
// port, no subdomains).
bool IsOfficialAPIHost(std::string_view host);

// The names agree when equal (trimmed, ignoring case), or when the longer is
// the shorter followed by a date or version suffix ("-20250929", "-2024-08-06",
// "@20240620", "-v2"): "gpt-4" answered as "gpt-4o-mini" does not agree.
bool modelNamesAgree(std::string_view requested, std::string_view reported);

// Address rules of the probes.
std::string modelsAddress(std::string_view base);
std::string chatAddress(std::string_view base);
std::string messagesAddress(std::string_view base);

}  // namespace deck::modelcatalog
