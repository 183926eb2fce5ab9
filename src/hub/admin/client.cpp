// Construction and the one request path of the hub admin client.
#include <algorithm>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "hub/admin/admin.h"

namespace deck::hub::admin {

std::string HubError::Error() const {
  if (!Message.empty()) return Sprintf("hub admin: %s (HTTP %d)", Message, HTTPStatus);
  return Sprintf("hub admin: HTTP %d", HTTPStatus);
}

deck::Error MakeHubError(int status, std::string message) {
  return deck::Error::Typed(HubError{status, "", std::move(message)});
}

Query pageQuery(const ListOpts* opts) {
  Query q;
  if (!opts) return q;
  if (opts->Page > 0) q["p"] = std::to_string(opts->Page);
  if (opts->PageSize > 0) q["page_size"] = std::to_string(opts->PageSize);
  if (!opts->Keyword.empty()) q["keyword"] = opts->Keyword;
  for (const auto& [k, v] : opts->Extra) q[k] = v;
  return q;
}

Result<std::shared_ptr<const Client>> New(std::string_view baseURL, std::string_view token,
                                          std::chrono::milliseconds timeout, std::optional<HTTPClient> http,
                                          int64_t rootUserID) {
  std::string base(TrimRight(TrimSpace(baseURL), "/"));
  if (base.empty()) return Fail(Error("hub admin: BaseURL is required"));
  if (auto parsed = ParseURL(base); !parsed) {
    return Fail(Errorf("hub admin: invalid BaseURL %q: %w", base, parsed.error()));
  }
  if (!http) {
    http = HTTPClient{nullptr, timeout.count() > 0 ? timeout : std::chrono::milliseconds(kDefaultTimeout)};
  }
  return std::make_shared<const Client>(std::move(base), std::string(token), rootUserID, std::move(*http));
}

namespace {

std::string encodeQuery(const Query& q) {
  std::string out;
  for (const auto& [k, v] : q) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

// The 401 answer's own message, when it has one.
std::string unauthorizedMessage(std::string_view body) {
  auto j = json::Unmarshal(body);
  if (j && j->is_object()) {
    auto it = j->find("message");
    if (it != j->end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  return "unauthorized";
}

struct Envelope {
  bool success = false;
  std::string message;
  const Json* data = nullptr;
};

// False when the body is not the hub's envelope (an error page, an array,
// members of the wrong kind).
bool readEnvelope(const Json& j, Envelope& out) {
  if (!j.is_object()) return false;
  if (auto it = j.find("success"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return false;
    out.success = it->get<bool>();
  }
  if (auto it = j.find("message"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return false;
    out.message = it->get<std::string>();
  }
  if (auto it = j.find("data"); it != j.end()) out.data = &*it;
  return true;
}

}  // namespace

Result<void> Client::requestFull(const Context& ctx, std::string_view method, std::string_view path,
                                 const Query* query, const Json* body, Json* data, Json* whole) const {
  std::string url = baseURL_;
  if (path.empty() || path.front() != '/') url += '/';
  url += path;
  if (query && !query->empty()) url += "?" + encodeQuery(*query);

  platform::http::ClientRequest req;
  req.method = std::string(method);
  req.url = std::move(url);
  if (body) {
    json::MarshalOptions mo;
    mo.indent = "";
    mo.sort_keys = true;
    req.body = json::Marshal(*body, mo);
    req.header.Set("Content-Type", "application/json");
  }
  req.header.Set("Accept", "application/json");
  if (!token_.empty()) req.header.Set("Authorization", token_);
  if (userID_ > 0) req.header.Set("New-Api-User", std::to_string(userID_));
  req.cancel = ctx.token();
  req.timeout = http_.timeout;
  if (auto left = ctx.Remaining()) {
    if (req.timeout.count() == 0 || *left < req.timeout) req.timeout = std::max(*left, std::chrono::milliseconds(1));
  }
  if (auto err = ctx.Err()) return Fail(MakeHubError(0, err->message()));

  const platform::http::Client http(http_.transport);
  auto resp = http.Do(req);
  if (!resp) return Fail(MakeHubError(0, resp.error().message()));
  const int status = (*resp)->status;
  auto raw = (*resp)->ReadAll(kMaxReplyBytes);
  (*resp)->Close();
  if (!raw) {
    if (raw.error().Is(platform::http::ErrBodyTooLarge)) {
      return Fail(MakeHubError(status, Sprintf("response exceeds %d bytes", kMaxReplyBytes)));
    }
    return Fail(MakeHubError(status, "read response body: " + raw.error().message()));
  }

  if (status == 401) return Fail(MakeHubError(401, unauthorizedMessage(*raw)));

  auto parsed = json::Unmarshal(*raw);
  Envelope env;
  if (!parsed || !readEnvelope(*parsed, env)) {
    return Fail(MakeHubError(status, Sprintf("non-JSON response (%d bytes)", raw->size())));
  }
  if (!env.success) {
    return Fail(MakeHubError(status, env.message.empty() ? Sprintf("HTTP %d", status) : env.message));
  }
  if (whole) *whole = *parsed;
  if (data && env.data && !env.data->is_null()) *data = *env.data;
  return {};
}

}  // namespace deck::hub::admin
