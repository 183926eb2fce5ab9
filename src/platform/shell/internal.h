// What both shells share: the page's event subscribers and the warning log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/shell/shell.h"

namespace deck::platform::shell::internal {

// Messages from the page nest at most this deep. The bound methods copy,
// decode and dump their arguments recursively, so deeper input is refused at
// the door rather than walked on a server thread's stack.
constexpr size_t kMaxMessageDepth = 512;

// Back-end listeners of events the page emits. Callbacks run on the thread
// that delivers, outside the lock, so a listener may subscribe or cancel.
class Subscribers {
 public:
  Subscribers();
  std::function<void()> Add(const std::string& name, EventCallback callback);
  // Hands `data` to every listener of `name`; a listener that throws is
  // reported through `warn` and the others still run.
  void Deliver(const std::string& name, const Json& data, const std::function<void(std::string_view)>& warn);
  size_t Count(const std::string& name) const;

 private:
  struct State {
    mutable std::mutex mu;
    uint64_t next_id = 1;
    std::multimap<std::string, std::pair<uint64_t, std::shared_ptr<EventCallback>>, std::less<>> by_name;
  };
  std::shared_ptr<State> state_;
};

class WarningLogger final : public Logger {
 public:
  explicit WarningLogger(std::function<void(std::string_view)> sink) : sink_(std::move(sink)) {}
  // Logger
  void Warning(std::string_view text) override;

 private:
  std::function<void(std::string_view)> sink_;
};

// The options' warning sink, or standard error.
std::function<void(std::string_view)> WarningSink(const Options& options);

// The display the window would use: DISPLAY or WAYLAND_DISPLAY is set and non-empty.
bool HaveDisplay();

// Path of an asset for a request path: "/" and "" give "index.html", the
// leading slash goes; empty when the path tries to leave the tree.
std::string AssetPathFor(std::string_view request_path);

}  // namespace deck::platform::shell::internal
