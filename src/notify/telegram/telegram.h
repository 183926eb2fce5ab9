// Notices as messages of a Telegram bot to one chat, and in the approval
// variant two buttons whose presses (or a one-word reply) come back through
// a long poll of the bot's updates to the approval router.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "notify/bus.h"
#include "platform/http/client.h"

namespace deck::notify::telegram {

// The public Bot API; KAVRA_TELEGRAM_API names another one.
inline constexpr const char* kPublicAPI = "https://api.telegram.org";
// callback_data holds 64 bytes: "allow:" or "block:" and the event ID.
inline constexpr size_t kMaxApprovalID = 58;

struct Config {
  std::string BotToken;
  std::string ChatID;
  std::string APIBaseURL;
  bool EnableApproval = false;
  std::chrono::milliseconds HTTPTimeout{0};

  Result<void> Validate() const;
};

// The base address requests go to: the configured one without trailing
// slashes, else the public API (or its override).
std::string baseURL(const std::string& apiBaseURL);
std::string buildText(const Event& e);
nlohmann::ordered_json inlineKeyboard(const std::string& eventID);
std::string encodeCallback(const std::string& decision, const std::string& eventID);
std::optional<std::pair<std::string, Decision>> decodeCallback(const std::string& data);
std::optional<Decision> parseTextDecision(const std::string& text);

class Transport : public notify::Transport {
 public:
  explicit Transport(Config cfg, std::shared_ptr<platform::http::Transport> http = nullptr);
  Result<void> Deliver(const Context& ctx, const Event& e) override;
  std::string Name() const override { return "telegram"; }
  bool SupportsApproval() const override { return false; }

  // Sends `body` to sendMessage; `refused` is the text for an answer with ok false.
  Result<void> send(const Context& ctx, const nlohmann::ordered_json& body, const char* refused) const;
  const Config& config() const { return cfg_; }

 private:
  Config cfg_;
  std::shared_ptr<platform::http::Transport> http_;
};

std::shared_ptr<Transport> New(Config cfg, std::shared_ptr<platform::http::Transport> http = nullptr);

struct PollerConfig {
  std::string BotToken;
  std::string ChatID;
  std::string BaseURL;
  std::shared_ptr<platform::http::Transport> Client;  // null: the process's HTTP transport
  std::chrono::milliseconds PollInterval{0};
  std::chrono::milliseconds Backoff{2000};
};

class Poller {
 public:
  Poller(PollerConfig cfg, ApprovalRouter& router);
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  void Start();
  // Cancels the poll in flight and returns once the loop has ended.
  void Stop();

  // One getUpdates round; routes what it finds.
  Result<void> pollOnce(const std::stop_token& stop);
  // The (event ID, decision) an update carries, if any.
  std::optional<std::pair<std::string, Decision>> extractDecision(const nlohmann::json& update) const;

 private:
  void loop(std::stop_token stop);

  PollerConfig cfg_;
  ApprovalRouter& router_;
  std::mutex mu_;
  std::jthread task_;
};

class ApprovalTransport : public notify::Transport {
 public:
  ApprovalTransport(Config cfg, ApprovalRouter& router, std::shared_ptr<platform::http::Transport> http = nullptr);
  Result<void> Deliver(const Context& ctx, const Event& e) override;
  std::string Name() const override { return "telegram"; }
  bool SupportsApproval() const override { return true; }
  void Start() { poller_.Start(); }
  void Stop() { poller_.Stop(); }

 private:
  telegram::Transport plain_;
  Poller poller_;
  ApprovalRouter& router_;
};

std::shared_ptr<ApprovalTransport> NewApproval(Config cfg, ApprovalRouter& router,
                                               std::shared_ptr<platform::http::Transport> http = nullptr);

}  // namespace deck::notify::telegram
