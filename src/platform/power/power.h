// Keeping the machine from sleeping. On Linux the hold is a systemd-logind
// inhibitor lock ("sleep:idle", mode "block") taken over the system bus: the
// lock lives as long as we keep its file descriptor open. A block lock also
// holds off a suspend the user asks for, until it is released.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace deck::platform::power {

inline constexpr std::string_view kWho = "Kavra Deck";

class Inhibitor {
 public:
  // Connects to `bus_address`, or to the system bus when it is empty.
  // Supported() is false when no bus answers or login1 is not on it.
  static std::unique_ptr<Inhibitor> New(std::string bus_address = "");
  ~Inhibitor();

  bool Supported() const { return supported_; }
  // On: holds one lock (a lock already held is kept; one that logind
  // dropped is taken again). Off: releases it.
  Result<void> Set(bool on, std::string_view why);
  bool Holding();

 private:
  Inhibitor() = default;
  Result<void> take(std::string_view why);
  void release();
  bool lost() const;

  std::mutex mu_;
  void* conn_ = nullptr;  // GDBusConnection*
  bool supported_ = false;
  int fd_ = -1;
};

}  // namespace deck::platform::power
