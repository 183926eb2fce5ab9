/*
 * Turns a notice into one Slack attachment and posts it to the configured webhook. Deliver refuses
 * a blank URL, builds the payload, hands it to wire::postJSON and maps the answer to success or an
 * error; nothing is retried here.
 */
#include "notify/slack/slack.h"

#include "base/fmt.h"
#include "base/strings.h"
#include "notify/wire/wire.h"

namespace deck::notify::slack {

namespace http = platform::http;
using Json = nlohmann::ordered_json;

Result<void> Config::Validate() const {
  if (TrimSpace(WebhookURL).empty()) return Fail("Slack Webhook URL 必填");
  if (!WebhookURL.starts_with("https://")) return Fail("Slack Webhook URL 必须是 https://");
  return {};
}

std::string attachmentColor(const std::string& severity) {
  if (severity == "error") return "danger";
  if (severity == "success") return "good";
  if (severity == "warning") return "warning";
  // Any other severity, an empty one included, gets this colour.
  return "#2563eb";
}

Json buildPayload(const Event& e) {
  std::vector<std::string> parts;
  if (!e.Project.empty()) parts.push_back("📂 " + e.Project);
  if (!e.Tool.empty()) parts.push_back("🔧 " + e.Tool);
  // Added even when empty, so the footer has at least one part.
  parts.push_back(e.Kind);
  std::string footer;
  for (size_t i = 0; i < parts.size(); ++i) footer += (i ? "  ·  " : "") + parts[i];
  // A notice without a time is stamped with the moment of building.
  Time t = e.time.IsZero() ? Now() : e.time;
  Json a{{"color", attachmentColor(e.Severity)},
         {"title", e.Title},
         {"text", e.Body},
         {"footer", footer},
         {"ts", t.Unix()}};
  return Json{{"attachments", Json::array({a})}};
}

Transport::Transport(Config cfg, std::shared_ptr<http::Transport> transport)
    : cfg_(std::move(cfg)), http_(std::move(transport)) {}

std::shared_ptr<Transport> New(Config cfg, std::shared_ptr<http::Transport> http) {
  return std::make_shared<Transport>(std::move(cfg), std::move(http));
}

Result<void> Transport::Deliver(const Context& ctx, const Event& e) {
  if (TrimSpace(cfg_.WebhookURL).empty()) return Fail("slack transport not configured");
  auto ans = wire::postJSON(ctx, http_, cfg_.WebhookURL, buildPayload(e), wire::timeoutOr10s(cfg_.HTTPTimeout));
  if (!ans) return Fail(Errorf("slack http: %w", ans.error()));
  // Only 200 counts as delivered; other 2xx answers are failures too.
  if (ans->status != 200) return Fail(Errorf("slack webhook returned HTTP %d", ans->status));
  return {};
}

}  // namespace deck::notify::slack
