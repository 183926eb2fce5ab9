// Desktop notifications over the session bus (org.freedesktop.Notifications),
// shared by the window and the web shell. Without a session bus the calls
// are recorded and every delivery fails "unavailable: …", so nothing claims
// a toast was shown.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/shell/shell.h"

namespace deck::platform::toast {

// The sender name and icon toasts carry (the icon a file path, or empty).
struct Identity {
  std::string appName = "Deck";
  std::string iconPath;
};

// One call as the recorder keeps it.
struct Call {
  std::string method;  // "Notify", "GetCapabilities", ...
  std::string detail;  // the title for Notify
};

// The identity every toaster uses unless given its own; the program sets it
// from its toast identity at start-up.
void SetDefaultIdentity(std::function<Identity()> identity);
// What that default gives now (the built-in name and no icon when unset).
Identity DefaultIdentity();

class Toaster {
 public:
  // Connects to the session bus named by the environment; without one the
  // toaster only records. A shell's identity, when given, replaces the default.
  static std::shared_ptr<Toaster> Session(const std::function<shell::NotificationIdentity()>& identity = {});
  ~Toaster();

  void SetIdentity(std::function<Identity()> identity);
  bool HasBus() const { return bus_ != nullptr; }
  // The notification server has an owner on the session bus.
  bool Available();
  Result<void> Initialize();
  Result<void> RegisterCategory(const shell::NotificationCategory& c);
  Result<void> Send(const shell::NotificationOptions& o);
  bool OnResponse(std::function<void(const shell::NotificationResult&)> cb);
  std::vector<Call> Recorded();

  // Called by the bus's signal handler.
  void actionInvoked(uint32_t id, const std::string& action);

 private:
  Toaster() = default;
  struct Bus;
  std::unique_ptr<Bus> bus_;
  std::mutex mu_;
  std::function<Identity()> identity_;
  std::map<std::string, shell::NotificationCategory> categories_;
  std::map<uint32_t, shell::NotificationOptions> sent_;
  std::vector<std::function<void(const shell::NotificationResult&)>> listeners_;
  std::vector<Call> recorded_;
  std::string noBusReason_;
};

}  // namespace deck::platform::toast
