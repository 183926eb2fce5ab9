// A cancellation context in the spirit of Go's context.Context: a stop token
// the caller may trigger and an optional deadline. Work that blocks checks
// Err() between steps and hands the token and the time left to the calls it
// makes (HTTP requests take both).
#pragma once

#include <chrono>
#include <memory>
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
    Context c(*this);
    c.deadline_ = at;
    return c;
  }

  // The same context carrying `value` under `key` (the address of a tag
  // object of the code that owns the value), as Go's context.WithValue.
  Context WithValue(const void* key, std::shared_ptr<const void> value) const {
    Context c(*this);
    c.values_ = std::make_shared<const ValueNode>(ValueNode{key, std::move(value), values_});
    return c;
  }
  // The newest value under key, or null.
  const void* Value(const void* key) const {
    for (const ValueNode* n = values_.get(); n; n = n->parent.get()) {
      if (n->key == key) return n->value.get();
    }
    return nullptr;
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
  struct ValueNode {
    const void* key;
    std::shared_ptr<const void> value;
    std::shared_ptr<const ValueNode> parent;
  };
  std::stop_token token_;
  std::optional<Clock::time_point> deadline_;
  std::shared_ptr<const ValueNode> values_;
};

}  // namespace deck
