// A transport that only keeps what it is given: in memory, and as one JSON
// line per notice in a file when one is named. Tests read it in place of a
// desktop toast or a chat message.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "notify/bus.h"

namespace deck::notify {

class RecorderTransport : public Transport {
 public:
  // An empty path keeps the notices in memory only.
  explicit RecorderTransport(std::string path = {}, std::string name = "recorder")
      : path_(std::move(path)), name_(std::move(name)) {}

  // Fails only when the file cannot be written; the notice is kept either way.
  Result<void> Deliver(const Context& ctx, const Event& e) override;
  std::string Name() const override { return name_; }
  bool SupportsApproval() const override { return false; }

  std::vector<Event> Events() const;

 private:
  const std::string path_;
  const std::string name_;
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace deck::notify
