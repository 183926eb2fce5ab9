// Notices as message attachments posted to a Slack incoming webhook.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "notify/bus.h"
#include "platform/http/client.h"

namespace deck::notify::slack {

struct Config {
  std::string WebhookURL;
  // Goes through wire::timeoutOr10s at delivery instead of being used directly.
  std::chrono::milliseconds HTTPTimeout{0};

  Result<void> Validate() const;
};

// The ordered type keeps the keys in the order they are written.
nlohmann::ordered_json buildPayload(const Event& e);
std::string attachmentColor(const std::string& severity);

class Transport : public notify::Transport {
 public:
  explicit Transport(Config cfg, std::shared_ptr<platform::http::Transport> http = nullptr);
  Result<void> Deliver(const Context& ctx, const Event& e) override;
  std::string Name() const override { return "slack"; }
  bool SupportsApproval() const override { return false; }

 private:
  // Set at construction and only read afterwards.
  Config cfg_;
  std::shared_ptr<platform::http::Transport> http_;
};

std::shared_ptr<Transport> New(Config cfg, std::shared_ptr<platform::http::Transport> http = nullptr);

}  // namespace deck::notify::slack
