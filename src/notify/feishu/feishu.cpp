/*
 * Builds an interactive card from a notice and posts it to the configured webhook. Deliver gets
 * the message from buildPayload, which wraps buildCard and adds a timestamp and signature when a
 * secret is set. It then judges the answer in steps: the request itself, the HTTP status, the JSON
 * and last the code inside it. Deliver does not call Validate and checks only that the URL is not
 * blank.
 */
#include "notify/feishu/feishu.h"

#include "base/encoding.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "notify/wire/wire.h"

namespace deck::notify::feishu {

namespace http = platform::http;
using Json = nlohmann::ordered_json;

Result<void> Config::Validate() const {
  if (TrimSpace(WebhookURL).empty()) return Fail("Feishu webhook URL 必填");
  if (!WebhookURL.starts_with("https://")) return Fail("Feishu webhook URL 必须是 https://");
  return {};
}

std::string headerTemplate(const std::string& severity) {
  if (severity == "error") return "red";
  if (severity == "success") return "green";
  if (severity == "warning") return "orange";
  return "blue";
}

// Backslashes go before the characters that open markup: "my_proj*[x]" becomes "my\_proj\*\[x]".
// The closing bracket needs none once the opening one is escaped.
std::string escapeMd(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '*' || c == '_' || c == '`' || c == '[') out += '\\';
    out += c;
  }
  return out;
}

// The secret itself is not sent. It enters the digest after the seconds and a newline, and the 32
// bytes are encoded as 44 characters.
std::string signTimestamp(int64_t seconds, const std::string& secret) {
  auto digest = HmacSha256(Sprintf("%d\n%s", seconds, secret), "");
  return StdEncoding.Encode(DigestBytes(digest));
}

Json buildCard(const Event& e) {
  Json elements = Json::array();
  if (!e.Project.empty() || !e.Tool.empty()) {
    std::string line;
    if (!e.Project.empty()) line = "📂 " + escapeMd(e.Project);
    // The separator appears only when a project came first, so a tool on its own starts the line.
    if (!e.Tool.empty()) line += (line.empty() ? "" : "  ·  ") + std::string("🔧 ") + escapeMd(e.Tool);
    elements.push_back(Json{{"tag", "div"}, {"text", {{"tag", "lark_md"}, {"content", line}}}});
  }
  // Unlike the project and tool, the body is not escaped, so its own markdown is rendered.
  if (!e.Body.empty()) elements.push_back(Json{{"tag", "div"}, {"text", {{"tag", "lark_md"}, {"content", e.Body}}}});
  Time t = e.time.IsZero() ? Now() : e.time;
  CivilTime c = t.Civil();
  std::string footer = Sprintf("%s · %04d-%02d-%02d %02d:%02d:%02d", e.Kind, c.year, c.month, c.day, c.hour, c.minute,
                               c.second);
  // The footer is added unconditionally, so a card has at least one element. As plain text, it
  // shows the underscores in a kind as they are.
  elements.push_back(Json{{"tag", "note"}, {"elements", Json::array({Json{{"tag", "plain_text"}, {"content", footer}}})}});
  return Json{{"header", {{"template", headerTemplate(e.Severity)}, {"title", {{"tag", "plain_text"}, {"content", e.Title}}}}},
              {"elements", elements}};
}

Json buildPayload(const Config& cfg, const Event& e, int64_t nowSec) {
  Json p{{"msg_type", "interactive"}, {"card", buildCard(e)}};
  if (!cfg.Secret.empty()) {
    // The same second must go into both fields, because the receiver needs the timestamp to
    // recompute the signature.
    p["timestamp"] = Sprintf("%d", nowSec);
    p["sign"] = signTimestamp(nowSec, cfg.Secret);
  }
  return p;
}

Transport::Transport(Config cfg, std::shared_ptr<http::Transport> transport)
    : cfg_(std::move(cfg)), http_(std::move(transport)) {}

std::shared_ptr<Transport> New(Config cfg, std::shared_ptr<http::Transport> http) {
  return std::make_shared<Transport>(std::move(cfg), std::move(http));
}

Result<void> Transport::Deliver(const Context& ctx, const Event& e) {
  if (TrimSpace(cfg_.WebhookURL).empty()) return Fail("feishu transport not configured");
  auto ans = wire::postJSON(ctx, http_, cfg_.WebhookURL, buildPayload(cfg_, e, Now().Unix()),
                            wire::timeoutOr10s(cfg_.HTTPTimeout));
  if (!ans) return Fail(Errorf("feishu http: %w", ans.error()));
  if (ans->status != 200) return Fail(Errorf("feishu webhook returned HTTP %d", ans->status));
  // With exceptions turned off, bad JSON comes back as a discarded value instead of throwing.
  auto parsed = nlohmann::json::parse(ans->body, nullptr, false);
  // A 200 that is not Feishu's answer (a portal page, a proxy) is no delivery.
  if (parsed.is_discarded() || !parsed.is_object()) return Fail("feishu webhook answer is not JSON");
  // An answer without a code counts as accepted, which covers replies such as {"StatusCode":0}.
  int64_t code = parsed.contains("code") && parsed["code"].is_number_integer() ? parsed["code"].get<int64_t>() : 0;
  if (code == 0) return {};
  // The type is checked first because get would throw on a msg that is not a string.
  std::string msg = parsed.contains("msg") && parsed["msg"].is_string() ? parsed["msg"].get<std::string>() : "";
  return Fail(Errorf("feishu rejected message (code=%d): %s", code, msg));
}

}  // namespace deck::notify::feishu
