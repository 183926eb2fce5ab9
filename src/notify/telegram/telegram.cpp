#include "notify/telegram/telegram.h"

#include <condition_variable>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "notify/wire/wire.h"

namespace deck::notify::telegram {

namespace http = platform::http;
using Json = nlohmann::ordered_json;

namespace {

std::string trimmed(const std::string& s) { return std::string(TrimSpace(s)); }

std::string stamp(const Event& e) {
  Time t = e.time.IsZero() ? Now() : e.time;
  CivilTime c = t.Civil();
  return Sprintf("%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::string methodURL(const std::string& base, const std::string& token, const std::string& method) {
  return baseURL(base) + "/bot" + token + "/" + method;
}

// A chat ID as its literal text, whether the API wrote it as a number or a string.
std::string chatIDText(const nlohmann::json& chat) {
  if (!chat.is_object() || !chat.contains("id")) return "";
  const auto& id = chat["id"];
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number()) return id.dump();
  return "";
}

}  // namespace

Result<void> Config::Validate() const {
  if (TrimSpace(BotToken).empty()) return Fail("Telegram Bot Token 必填");
  if (TrimSpace(ChatID).empty()) return Fail("Telegram Chat ID 必填");
  return {};
}

std::string baseURL(const std::string& apiBaseURL) {
  std::string b = trimmed(apiBaseURL);
  while (!b.empty() && b.back() == '/') b.pop_back();
  if (!b.empty()) return b;
  if (auto env = Getenv("KAVRA_TELEGRAM_API")) {
    std::string o = trimmed(*env);
    while (!o.empty() && o.back() == '/') o.pop_back();
    if (!o.empty()) return o;
  }
  return kPublicAPI;
}

std::string buildText(const Event& e) {
  std::string out = e.Title;
  if (!e.Body.empty()) out += "\n\n" + e.Body;
  if (!e.Project.empty() || !e.Tool.empty()) {
    std::string line;
    if (!e.Project.empty()) line = "📂 " + e.Project;
    if (!e.Tool.empty()) line += (line.empty() ? "" : "  ·  ") + std::string("🔧 ") + e.Tool;
    out += "\n\n" + line;
  }
  out += "\n\n" + e.Kind + " · " + stamp(e);
  return out;
}

std::string encodeCallback(const std::string& decision, const std::string& eventID) { return decision + ":" + eventID; }

Json inlineKeyboard(const std::string& eventID) {
  return Json{{"inline_keyboard", Json::array({Json::array({
                                      Json{{"text", "✅ Allow"}, {"callback_data", encodeCallback(kDecisionAllow, eventID)}},
                                      Json{{"text", "⛔ Block"}, {"callback_data", encodeCallback(kDecisionBlock, eventID)}},
                                  })})}};
}

std::optional<std::pair<std::string, Decision>> decodeCallback(const std::string& data) {
  std::string d = trimmed(data);
  size_t colon = d.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string decision = d.substr(0, colon), id = d.substr(colon + 1);
  if (id.empty() || (decision != kDecisionAllow && decision != kDecisionBlock)) return std::nullopt;
  return std::pair{id, decision};
}

std::optional<Decision> parseTextDecision(const std::string& text) {
  std::string t = ToLower(trimmed(text));
  for (const char* w : {"y", "ok", "yes", "allow", "approve"}) {
    if (t == w) return Decision(kDecisionAllow);
  }
  for (const char* w : {"n", "no", "deny", "block", "reject"}) {
    if (t == w) return Decision(kDecisionBlock);
  }
  return std::nullopt;
}

Transport::Transport(Config cfg, std::shared_ptr<http::Transport> transport)
    : cfg_(std::move(cfg)), http_(std::move(transport)) {}

std::shared_ptr<Transport> New(Config cfg, std::shared_ptr<http::Transport> http) {
  return std::make_shared<Transport>(std::move(cfg), std::move(http));
}

Result<void> Transport::send(const Context& ctx, const Json& body, const char* refused) const {
  auto ans = wire::postJSON(ctx, http_, methodURL(cfg_.APIBaseURL, cfg_.BotToken, "sendMessage"), body,
                            wire::timeoutOr10s(cfg_.HTTPTimeout));
  if (!ans) return Fail(Errorf("telegram http: %w", ans.error()));
  if (ans->status != 200) return Fail(Errorf("telegram sendMessage returned HTTP %d", ans->status));
  auto parsed = nlohmann::json::parse(ans->body, nullptr, false);
  // A 200 that is not the API's answer did not come from the API.
  if (parsed.is_discarded() || !parsed.is_object()) return Fail("telegram sendMessage answer is not JSON");
  if (parsed.value("ok", false)) return {};
  std::string desc = parsed.contains("description") && parsed["description"].is_string()
                         ? parsed["description"].get<std::string>()
                         : "";
  return Fail(Sprintf(refused, desc));
}

Result<void> Transport::Deliver(const Context& ctx, const Event& e) {
  if (TrimSpace(cfg_.BotToken).empty() || TrimSpace(cfg_.ChatID).empty()) {
    return Fail("telegram transport not configured");
  }
  return send(ctx, Json{{"chat_id", cfg_.ChatID}, {"text", buildText(e)}}, "telegram rejected message: %s");
}

Poller::Poller(PollerConfig cfg, ApprovalRouter& router) : cfg_(std::move(cfg)), router_(router) {}

Poller::~Poller() { Stop(); }

void Poller::Start() {
  std::lock_guard lock(mu_);
  if (task_.joinable()) return;
  task_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

void Poller::Stop() {
  std::jthread t;
  {
    std::lock_guard lock(mu_);
    t = std::move(task_);
  }
  if (t.joinable()) {
    t.request_stop();
    t.join();
  }
}

void Poller::loop(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  auto wait = [&](std::chrono::milliseconds d) {
    std::unique_lock lock(m);
    return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
  };
  while (!stop.stop_requested()) {
    auto r = pollOnce(stop);
    if (stop.stop_requested()) return;
    if (!r) {
      if (!wait(cfg_.PollInterval.count() > 0 ? cfg_.PollInterval : cfg_.Backoff)) return;
    } else if (cfg_.PollInterval.count() > 0) {
      if (!wait(cfg_.PollInterval)) return;
    }
  }
}

Result<void> Poller::pollOnce(const std::stop_token& stop) {
  http::ClientRequest req;
  req.method = "GET";
  req.url = methodURL(cfg_.BaseURL, cfg_.BotToken, "getUpdates") +
            "?allowed_updates=%5B%22message%22%2C%22callback_query%22%5D" +
            Sprintf("&offset=%d&timeout=30", router_.LastUpdateID() + 1);
  // The stop token cancels the long poll in flight at once.
  auto ans = wire::exchange(Context(stop), cfg_.Client, std::move(req), std::chrono::seconds(45));
  if (!ans) return Fail(Errorf("telegram getUpdates http: %w", ans.error()));
  if (ans->status != 200) return Fail(Errorf("telegram getUpdates returned HTTP %d", ans->status));
  auto parsed = nlohmann::json::parse(ans->body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return Fail(Errorf("telegram getUpdates decode: %s", "answer is not a JSON object"));
  }
  if (!parsed.value("ok", false)) {
    std::string desc = parsed.contains("description") && parsed["description"].is_string()
                           ? parsed["description"].get<std::string>()
                           : "";
    return Fail(Errorf("telegram getUpdates rejected: %s", desc));
  }
  if (!parsed.contains("result") || !parsed["result"].is_array()) return {};
  for (const auto& u : parsed["result"]) {
    if (!u.is_object()) continue;
    if (u.contains("update_id") && u["update_id"].is_number_integer()) {
      router_.NoteUpdateID(u["update_id"].get<int64_t>());
    }
    if (auto d = extractDecision(u)) router_.Route(d->first, d->second);
  }
  return {};
}

std::optional<std::pair<std::string, Decision>> Poller::extractDecision(const nlohmann::json& u) const {
  std::string chat = trimmed(cfg_.ChatID);
  if (u.contains("callback_query") && u["callback_query"].is_object()) {
    const auto& q = u["callback_query"];
    // Only a press on our own message in the configured chat counts.
    if (!q.contains("message") || !q["message"].is_object()) return std::nullopt;
    const auto& msg = q["message"];
    if (!msg.contains("chat") || chatIDText(msg["chat"]) != chat) return std::nullopt;
    if (!q.contains("data") || !q["data"].is_string()) return std::nullopt;
    return decodeCallback(q["data"].get<std::string>());
  }
  if (u.contains("message") && u["message"].is_object()) {
    const auto& msg = u["message"];
    if (!msg.contains("chat") || !msg["chat"].is_object()) return std::nullopt;
    const auto& c = msg["chat"];
    // A reply word is only trusted from the person's own private chat with the bot.
    if (chatIDText(c) != chat || !c.contains("type") || c["type"] != "private") return std::nullopt;
    if (!msg.contains("text") || !msg["text"].is_string()) return std::nullopt;
    auto d = parseTextDecision(msg["text"].get<std::string>());
    if (!d) return std::nullopt;
    auto id = router_.SinglePendingID();
    if (!id) return std::nullopt;
    return std::pair{*id, *d};
  }
  return std::nullopt;
}

ApprovalTransport::ApprovalTransport(Config cfg, ApprovalRouter& router, std::shared_ptr<http::Transport> transport)
    : plain_(cfg, transport),
      poller_(PollerConfig{cfg.BotToken, cfg.ChatID, cfg.APIBaseURL, transport, std::chrono::milliseconds(0)}, router),
      router_(router) {}

std::shared_ptr<ApprovalTransport> NewApproval(Config cfg, ApprovalRouter& router,
                                               std::shared_ptr<http::Transport> http) {
  return std::make_shared<ApprovalTransport>(std::move(cfg), router, std::move(http));
}

Result<void> ApprovalTransport::Deliver(const Context& ctx, const Event& e) {
  if (!e.Approval) return plain_.Deliver(ctx, e);
  if (e.ID.empty()) return Fail("telegram approval requires a non-empty event ID");
  if (e.ID.size() > kMaxApprovalID) return Fail("telegram approval event ID longer than 58 bytes");
  const Config& cfg = plain_.config();
  if (TrimSpace(cfg.BotToken).empty() || TrimSpace(cfg.ChatID).empty()) {
    return Fail("telegram transport not configured");
  }
  router_.Register(e.ID, e.Approval->Reply);
  Json body{{"chat_id", cfg.ChatID}, {"text", buildText(e)}, {"reply_markup", inlineKeyboard(e.ID)}};
  auto r = plain_.send(ctx, body, "telegram rejected approval message: %s");
  if (!r) router_.Forget(e.ID);
  return r;
}

}  // namespace deck::notify::telegram
