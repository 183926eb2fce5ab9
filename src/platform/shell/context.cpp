#include <cstdio>
#include <exception>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "platform/shell/internal.h"
#include "platform/shell/shell.h"

namespace deck::platform::shell {

const Error& ErrNoWindow() {
  static const Error& err = *new Error("no application window is available");
  return err;
}

const Error& ErrNotificationUnavailable() {
  static const Error& err = *new Error("unavailable: 没有可用的应用窗口,系统通知无法发送");
  return err;
}

WindowContext::WindowContext(std::shared_ptr<Frontend> frontend, std::shared_ptr<EventBus> events,
                             std::shared_ptr<Logger> logger, std::stop_token done)
    : frontend_(std::move(frontend)), events_(std::move(events)), logger_(std::move(logger)),
      done_(std::move(done)) {}

bool WindowContext::Carries(std::string_view key) const {
  if (key == "frontend") return frontend_ != nullptr;
  if (key == "events") return events_ != nullptr;
  if (key == "logger") return logger_ != nullptr;
  return false;
}

WindowContext WindowContext::WithEvents(std::shared_ptr<EventBus> events) const {
  WindowContext copy = *this;
  copy.events_ = std::move(events);
  return copy;
}

namespace internal {

Subscribers::Subscribers() : state_(std::make_shared<State>()) {}

std::function<void()> Subscribers::Add(const std::string& name, EventCallback callback) {
  if (!callback) return [] {};
  uint64_t id = 0;
  {
    std::lock_guard lock(state_->mu);
    id = state_->next_id++;
    state_->by_name.emplace(name, std::make_pair(id, std::make_shared<EventCallback>(std::move(callback))));
  }
  std::weak_ptr<State> weak = state_;
  return [weak, name, id] {
    auto state = weak.lock();
    if (!state) return;
    std::lock_guard lock(state->mu);
    auto [begin, end] = state->by_name.equal_range(name);
    for (auto it = begin; it != end; ++it) {
      if (it->second.first == id) {
        state->by_name.erase(it);
        return;
      }
    }
  };
}

void Subscribers::Deliver(const std::string& name, const Json& data,
                          const std::function<void(std::string_view)>& warn) {
  std::vector<std::shared_ptr<EventCallback>> targets;
  {
    std::lock_guard lock(state_->mu);
    auto [begin, end] = state_->by_name.equal_range(name);
    for (auto it = begin; it != end; ++it) targets.push_back(it->second.second);
  }
  for (const auto& cb : targets) {
    try {
      (*cb)(data);
    } catch (const std::exception& e) {
      if (warn) warn("shell: listener of " + name + " failed: " + e.what());
    } catch (...) {
      if (warn) warn("shell: listener of " + name + " failed");
    }
  }
}

size_t Subscribers::Count(const std::string& name) const {
  std::lock_guard lock(state_->mu);
  return state_->by_name.count(name);
}

void WarningLogger::Warning(std::string_view text) {
  if (sink_) sink_(text);
}

std::function<void(std::string_view)> WarningSink(const Options& options) {
  if (options.log_warning) return options.log_warning;
  return [](std::string_view text) {
    std::fprintf(stderr, "warning: %.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
  };
}

bool HaveDisplay() {
  auto x = Getenv("DISPLAY");
  auto wayland = Getenv("WAYLAND_DISPLAY");
  return (x && !x->empty()) || (wayland && !wayland->empty());
}

std::string AssetPathFor(std::string_view request_path) {
  std::string_view p = TrimLeft(request_path, "/");
  if (p.empty()) return "index.html";
  if (p.find('\0') != std::string_view::npos) return {};
  for (const auto& seg : Split(p, "/")) {
    if (seg == ".." || seg == ".") return {};
  }
  std::string out(p);
  if (HasSuffix(out, "/")) out += "index.html";
  return out;
}

}  // namespace internal
}  // namespace deck::platform::shell
