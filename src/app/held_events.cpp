#include "app/held_events.h"

namespace deck::app {

HeldEvents::HeldEvents(platform::shell::WindowContext window) : window_(std::move(window)) {}

void HeldEvents::Emit(const std::string& name, const platform::shell::Json& data) {
  {
    std::lock_guard lock(mu_);
    if (!released_) {
      if (latestOnly_.contains(name)) {
        std::erase_if(held_, [&](const auto& h) { return h.first == name; });
      }
      if (held_.size() >= kMaxHeld) {
        held_.pop_front();
        ++dropped_;
      }
      held_.emplace_back(name, data);
      return;
    }
  }
  if (auto* bus = window_.events()) bus->Emit(name, data);
}

void HeldEvents::KeepLatestOnly(std::string name) {
  std::lock_guard lock(mu_);
  latestOnly_.insert(std::move(name));
}

std::function<void()> HeldEvents::On(const std::string& name, platform::shell::EventCallback callback) {
  if (auto* bus = window_.events()) return bus->On(name, std::move(callback));
  return [] {};
}

void HeldEvents::Release() {
  std::unique_lock lock(mu_);
  if (released_ || releasing_) return;
  releasing_ = true;
  // Events emitted while the batch goes out join the queue and leave in a
  // later round, so the page sees everything in emission order.
  while (!held_.empty()) {
    auto batch = std::move(held_);
    held_.clear();
    lock.unlock();
    if (auto* bus = window_.events()) {
      for (auto& [name, data] : batch) bus->Emit(name, data);
    }
    lock.lock();
  }
  released_ = true;
  releasing_ = false;
}

size_t HeldEvents::HeldCount() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

size_t HeldEvents::DroppedCount() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace deck::app
