// A cancellation context in the spirit of Go's context.Context: a stop token
// the caller may trigger and an optional deadline. Work that blocks checks
// Err() between steps and hands the token and the time left to the calls it
// makes (HTTP requests take both).
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace deck {

// The errors Err() returns; test them with Is().
const Error& ErrContextCanceled();          // "context canceled"
const Error& ErrContextDeadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Never done.
  Context() = default;
  explicit Context(std::stop_token token, std::optional<Clock::time_point> deadline = std::nullopt)
      : token_(std::move(token)), deadline_(deadline) {}

  // The same cancellation with a deadline no later than `d` from now.
  Context WithTimeout(std::chrono::milliseconds d) const {
    auto at = Clock::now() + d;
    if (deadline_ && *deadline_ < at) at = *deadline_;
    return Context(token_, at);
  }

  const std::stop_token& token() const { return token_; }
  const std::optional<Clock::time_point>& deadline() const { return deadline_; }

  // Time until the deadline (zero once passed), or nullopt without one.
  std::optional<std::chrono::milliseconds> Remaining() const {
    if (!deadline_) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
  }

  // The reason the context is done, or nullopt while it is not.
  std::optional<Error> Err() const {
    if (token_.stop_requested()) return ErrContextCanceled();
    if (deadline_ && Clock::now() >= *deadline_) return ErrContextDeadlineExceeded();
    return std::nullopt;
  }
  bool Done() const { return Err().has_value(); }

 private:
  std::stop_token token_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace deck
