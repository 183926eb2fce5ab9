// Notices as interactive cards posted to a Feishu group bot's webhook,
// signed with the bot's secret when one is set.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "notify/bus.h"
#include "platform/http/client.h"

namespace deck::notify::feishu {

struct Config {
  std::string WebhookURL;
  std::string Secret;
  std::chrono::milliseconds HTTPTimeout{0};

  Result<void> Validate() const;
};

nlohmann::ordered_json buildCard(const Event& e);
// The whole message; `nowSec` stamps the signature.
nlohmann::ordered_json buildPayload(const Config& cfg, const Event& e, int64_t nowSec);
std::string headerTemplate(const std::string& severity);
std::string signTimestamp(int64_t seconds, const std::string& secret);
std::string escapeMd(const std::string& s);

class Transport : public notify::Transport {
 public:
  explicit Transport(Config cfg, std::shared_ptr<platform::http::Transport> http = nullptr);
  Result<void> Deliver(const Context& ctx, const Event& e) override;
  std::string Name() const override { return "feishu"; }
  bool SupportsApproval() const override { return false; }

 private:
  Config cfg_;
  std::shared_ptr<platform::http::Transport> http_;
};

std::shared_ptr<Transport> New(Config cfg, std::shared_ptr<platform::http::Transport> http = nullptr);

}  // namespace deck::notify::feishu
