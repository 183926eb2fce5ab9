// One cancellable operation per kind (a sign-in, a first-run install):
// beginning a new one cancels the one that holds the slot.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "base/context.h"

namespace deck::app {

class cancelSlot {
 public:
  struct Op {
    Context ctx;
    std::function<void()> release;  // cancels ctx; frees the slot unless a newer op holds it
  };
  // ctx ends at limit, when the parent ends, or when a later begin or
  // cancelCurrent cancels it.
  Op begin(const Context& parent, std::chrono::milliseconds limit);
  // False when nothing holds the slot.
  bool cancelCurrent();

 private:
  std::mutex mu_;
  uint64_t seq_ = 0;
  std::shared_ptr<std::stop_source> cancel_;
};

}  // namespace deck::app
