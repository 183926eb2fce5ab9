#include "app/cancel_slot.h"

namespace deck::app {

cancelSlot::Op cancelSlot::begin(const Context& parent, std::chrono::milliseconds limit) {
  auto source = std::make_shared<std::stop_source>();
  // The parent's cancellation reaches the new operation too.
  auto link = std::make_shared<std::stop_callback<std::function<void()>>>(
      parent.token(), std::function<void()>([source] { source->request_stop(); }));
  Context ctx = Context(source->get_token(), parent.deadline()).WithTimeout(limit);
  uint64_t mine;
  {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_->request_stop();
    mine = ++seq_;
    cancel_ = source;
  }
  return Op{ctx, [this, source, link, mine] {
              source->request_stop();
              std::lock_guard lock(mu_);
              if (seq_ == mine) cancel_.reset();
            }};
}

bool cancelSlot::cancelCurrent() {
  std::lock_guard lock(mu_);
  if (!cancel_) return false;
  cancel_->request_stop();
  return true;
}

}  // namespace deck::app
