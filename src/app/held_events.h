// Events the back-end emits before the page has said it listens. The page
// subscribes to its event stream while it loads; whatever the services emit
// before that (start-up work, a watcher's first report) would be lost, so it
// is kept here in order and sent when the page announces "frontend:ready".
// After that, events pass straight through.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "platform/shell/shell.h"

namespace deck::app {

class HeldEvents final : public platform::shell::EventBus {
 public:
  // At most this many events wait; beyond it the oldest are dropped, so a
  // page that never loads cannot grow the queue without end.
  static constexpr size_t kMaxHeld = 1000;

  // `window` is the shell's context; its event bus receives everything.
  explicit HeldEvents(platform::shell::WindowContext window);

  void Emit(const std::string& name, const platform::shell::Json& data) override;
  // Events of this name describe the current state (a meter's frame), so
  // while they wait only the latest is kept.
  void KeepLatestOnly(std::string name);
  std::function<void()> On(const std::string& name, platform::shell::EventCallback callback) override;

  // Sends what is held, in the order it was emitted, and lets later events
  // through. Calling it again does nothing.
  void Release();
  size_t HeldCount() const;
  size_t DroppedCount() const;

 private:
  platform::shell::WindowContext window_;
  mutable std::mutex mu_;
  std::deque<std::pair<std::string, platform::shell::Json>> held_;
  std::set<std::string, std::less<>> latestOnly_;
  bool releasing_ = false;
  bool released_ = false;
  size_t dropped_ = 0;
};

}  // namespace deck::app
