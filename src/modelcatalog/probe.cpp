#include "modelcatalog/probe.h"

#include <cctype>
#include <semaphore>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "modelcatalog/samehost.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "provider/url.h"

namespace deck::modelcatalog {

using Json = nlohmann::ordered_json;
namespace http = platform::http;
using namespace std::chrono_literals;

namespace {

constexpr auto kAuthTimeout = 10s;
constexpr size_t kHealthBody = size_t{1} << 20;
constexpr size_t kAuthBody = size_t{1} << 20;

constexpr std::string_view kOfficialHosts[] = {
    "api.anthropic.com",
    "api.openai.com",
    "generativelanguage.googleapis.com",
};

constexpr std::string_view kClearKeyRefused =
    "必须使用 https(只有本机或局域网地址允许 http,否则 API key 会明文发送);请改成 https:// 开头";

std::string trimmedBase(std::string_view base) { return std::string(TrimRight(TrimSpace(base), "/")); }

int64_t millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// A key would go in clear text to a host beyond this machine and its network.
bool keyInClear(std::string_view address, std::string_view key) {
  if (TrimSpace(key).empty()) return false;
  auto u = ParseURL(address);
  if (!u) return false;
  return ToLowerASCII(u->scheme) == "http" && !provider::IsLocalNetHost(u->Hostname());
}

std::string hostOf(std::string_view address) {
  auto u = ParseURL(address);
  return u ? u->host : std::string();
}

void setKeyHeaders(http::ClientRequest& r, const ProviderEndpoint& ep) {
  const std::string key(TrimSpace(ep.APIKey));
  if (ep.IsAnthropic()) {
    if (!key.empty()) r.header.Set("x-api-key", key);
    r.header.Set("anthropic-version", "2023-06-01");
  } else if (!key.empty()) {
    r.header.Set("Authorization", "Bearer " + key);
  }
}

std::string healthHint(int status) {
  switch (status) {
    case 401: return "认证失败";
    case 403: return "无权限或账户受限";
    case 404: return "接口不存在，地址可能有误";
    case 429: return "请求过于频繁，请稍后重试";
    default: return status >= 500 ? "服务暂时不可用，请稍后重试" : "返回异常状态";
  }
}

// "401 Unauthorized", as the server sent it.
std::string statusLine(const http::ClientResponse& resp) {
  std::string reason = resp.reason.empty() ? std::string(http::StatusText(resp.status)) : resp.reason;
  return reason.empty() ? std::to_string(resp.status) : std::to_string(resp.status) + " " + reason;
}

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// "-20250929", "-2024-08-06", "@20240620", "-0613", "-v2", "-v1.5".
bool isDateOrVersionSuffix(std::string_view rest) {
  if (rest.size() < 2 || (rest[0] != '-' && rest[0] != '@' && rest[0] != ':' && rest[0] != '_')) return false;
  rest.remove_prefix(1);
  for (const auto& seg : Split(rest, "-")) {
    if (isDigits(seg)) continue;
    std::string_view v = seg;
    if (v.size() >= 2 && (v[0] == 'v' || v[0] == 'V')) {
      v.remove_prefix(1);
      bool ok = true;
      for (const auto& part : Split(v, ".")) ok = ok && isDigits(part);
      if (ok) continue;
    }
    return false;
  }
  return true;
}

Json timeJSON(const Time& t) { return FormatRFC3339Nano(t); }

const Json* field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

template <class T>
T get(const Json& obj, std::string_view key, T fallback = T()) {
  const Json* v = field(obj, key);
  return v ? v->get<T>() : fallback;
}

Time timeField(const Json& obj, std::string_view key) {
  const Json* v = field(obj, key);
  if (!v || !v->is_string()) return Time();
  auto t = ParseRFC3339(v->get<std::string>());
  return t ? *t : Time();
}

template <class T, class Decode>
Result<std::vector<T>> decodeList(std::string_view text, Decode decode) {
  auto root = json::Unmarshal(text);
  if (!root) return Fail(root.error());
  if (root->is_null()) return std::vector<T>{};
  if (!root->is_array()) return Fail("not a JSON array");
  std::vector<T> out;
  try {
    for (const Json& e : *root) out.push_back(decode(e));
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  return out;
}

}  // namespace

bool ProviderEndpoint::IsAnthropic() const { return ToLower(TrimSpace(Protocol)) == "anthropic"; }

std::string modelsAddress(std::string_view base_in) {
  const std::string base = trimmedBase(base_in);
  const std::string lower = ToLower(base);
  if (HasSuffix(lower, "/models")) return base;
  for (std::string_view v : {"/v1", "/v2", "/v3", "/v4"}) {
    if (Contains(lower, v)) return base + "/models";
  }
  return base + "/v1/models";
}

std::string chatAddress(std::string_view base_in) {
  const std::string base = trimmedBase(base_in);
  const std::string lower = ToLower(base);
  if (HasSuffix(lower, "/chat/completions")) return base;
  for (std::string_view v : {"/v1", "/v2", "/v3", "/v4"}) {
    if (Contains(lower, v)) return base + "/chat/completions";
  }
  return base + "/v1/chat/completions";
}

std::string messagesAddress(std::string_view base_in) {
  const std::string base = trimmedBase(base_in);
  const std::string lower = ToLower(base);
  if (HasSuffix(lower, "/messages")) return base;
  if (HasSuffix(lower, "/v1")) return base + "/messages";
  return base + "/v1/messages";
}

bool IsOfficialAPIHost(std::string_view host) {
  const std::string h = ToLower(TrimSpace(host));
  return std::find(std::begin(kOfficialHosts), std::end(kOfficialHosts), h) != std::end(kOfficialHosts);
}

bool modelNamesAgree(std::string_view requested, std::string_view reported) {
  const std::string a = ToLower(TrimSpace(requested));
  const std::string b = ToLower(TrimSpace(reported));
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  const std::string& shorter = a.size() < b.size() ? a : b;
  const std::string& longer = a.size() < b.size() ? b : a;
  return HasPrefix(longer, shorter) && isDateOrVersionSuffix(std::string_view(longer).substr(shorter.size()));
}

TestResult Tester::probeHealth(const Context& parent, const ProviderEndpoint& ep) const {
  TestResult out;
  out.ProviderID = ep.ID;
  out.ProviderName = ep.Name;
  out.TestedAt = Now();
  if (TrimSpace(ep.BaseURL).empty()) {
    out.Status = "error";
    out.Error = "base URL is empty";
    return out;
  }
  const auto timeout = Timeout.count() > 0 ? Timeout : std::chrono::milliseconds(5000);
  const Context ctx = parent.WithTimeout(timeout);
  const std::string url = modelsAddress(ep.BaseURL);
  if (auto formed = ParseURL(url); !formed) {
    out.Status = "error";
    out.Error = formed.error().message();
    return out;
  }
  if (keyInClear(url, ep.APIKey)) {
    out.Status = "error";
    out.Error = std::string(kClearKeyRefused);
    return out;
  }
  http::ClientRequest req;
  req.method = "GET";
  req.url = url;
  setKeyHeaders(req, ep);
  req.header.Set("Accept", "application/json");
  SameHostClient client(hostOf(url), Transport);
  const auto start = std::chrono::steady_clock::now();
  auto resp = client.Do(ctx, std::move(req));
  out.LatencyMs = millisSince(start);
  if (!resp) {
    out.Status = ctx.Err() && Is(*ctx.Err(), ErrContextDeadlineExceeded()) ? "timeout" : "unreachable";
    if (Is(resp.error(), http::ErrTimeout) && !parent.Done()) out.Status = "timeout";
    out.Error = resp.error().message();
    return out;
  }
  auto body = (*resp)->ReadAll(kHealthBody);  // read errors change nothing
  (*resp)->Close();
  const int status = (*resp)->status;
  if (status == 401 || status == 403) {
    out.Status = "auth";
  } else if (status >= 200 && status <= 299) {
    out.Status = "ok";
  } else {
    out.Status = "error";
  }
  if (out.Status != "ok") {
    out.Error = healthHint(status) + " (HTTP " + statusLine(**resp) + ")";
    return out;
  }
  if (body) {
    auto root = json::Unmarshal(*body);
    if (root && root->is_object()) {
      if (const Json* data = field(*root, "data"); data && data->is_array()) {
        for (const Json& row : *data) {
          const Json* id = field(row, "id");
          if (!id || !id->is_string()) continue;
          std::string trimmed(TrimSpace(id->get<std::string>()));
          if (!trimmed.empty()) out.Models.push_back(std::move(trimmed));
        }
      }
    }
  }
  return out;
}

std::shared_ptr<Channel<TestResult>> Tester::RunHealthCheck(const Context& ctx,
                                                            std::vector<ProviderEndpoint> endpoints) const {
  auto out = std::make_shared<Channel<TestResult>>();
  const Tester self = *this;
  std::thread([self, ctx, out, endpoints = std::move(endpoints)] {
    const int workers = self.Workers > 0 ? self.Workers : 10;
    struct Shared {
      explicit Shared(int n) : slots(n) {}
      std::counting_semaphore<> slots;
      std::mutex mu;
      std::condition_variable cv;
      std::deque<TestResult> results;
    };
    auto shared = std::make_shared<Shared>(workers);
    for (const auto& ep : endpoints) {
      shared->slots.acquire();
      std::thread([self, ctx, ep, shared] {
        TestResult r = self.probeHealth(ctx, ep);
        {
          std::lock_guard lock(shared->mu);
          shared->results.push_back(std::move(r));
        }
        shared->cv.notify_all();
        shared->slots.release();
      }).detach();
    }
    for (size_t i = 0; i < endpoints.size(); ++i) {
      TestResult r;
      {
        std::unique_lock lock(shared->mu);
        shared->cv.wait(lock, [&] { return !shared->results.empty(); });
        r = std::move(shared->results.front());
        shared->results.pop_front();
      }
      if (ctx.Done() || !out->Send(ctx, std::move(r))) break;
    }
    out->Close();
  }).detach();
  return out;
}

std::vector<ModelAuthResult> ProbeAuthenticity(const Context& parent, const std::vector<std::string>& models,
                                               const ProviderEndpoint& ep,
                                               std::shared_ptr<http::Transport> transport) {
  std::vector<ModelAuthResult> results;
  for (const auto& name : models) {
    const std::string model(TrimSpace(name));
    if (model.empty()) continue;
    ModelAuthResult r;
    r.ProviderID = ep.ID;
    r.ProviderName = ep.Name;
    r.RequestedModel = model;
    r.TestedAt = Now();
    if (TrimSpace(ep.BaseURL).empty()) {
      r.Verdict = "error";
      r.Note = "base URL is empty";
      results.push_back(std::move(r));
      continue;
    }
    const Context ctx = parent.WithTimeout(std::chrono::duration_cast<std::chrono::milliseconds>(kAuthTimeout));
    const std::string url = ep.IsAnthropic() ? messagesAddress(ep.BaseURL) : chatAddress(ep.BaseURL);
    if (auto formed = ParseURL(url); !formed) {
      r.Verdict = "error";
      r.Note = formed.error().message();
      results.push_back(std::move(r));
      continue;
    }
    if (keyInClear(url, ep.APIKey)) {
      r.Verdict = "error";
      r.Note = std::string(kClearKeyRefused);
      results.push_back(std::move(r));
      continue;
    }
    const Json payload{{"max_tokens", 1},
                       {"messages", Json::array({Json{{"content", "ping"}, {"role", "user"}}})},
                       {"model", model}};
    http::ClientRequest req;
    req.method = "POST";
    req.url = url;
    req.body = json::Marshal(payload, json::MarshalOptions{.indent = ""});
    setKeyHeaders(req, ep);
    req.header.Set("Content-Type", "application/json");
    req.header.Set("Accept", "application/json");
    SameHostClient client(hostOf(url), transport);
    const auto start = std::chrono::steady_clock::now();
    auto resp = client.Do(ctx, std::move(req));
    r.LatencyMs = millisSince(start);
    if (!resp) {
      const bool timed_out = (ctx.Err() && Is(*ctx.Err(), ErrContextDeadlineExceeded())) ||
                             (Is(resp.error(), http::ErrTimeout) && !parent.Done());
      r.Verdict = timed_out ? "timeout" : "unreachable";
      r.Note = resp.error().message();
      results.push_back(std::move(r));
      continue;
    }
    const int status = (*resp)->status;
    auto body = (*resp)->ReadAll(kAuthBody);
    (*resp)->Close();
    if (status == 401 || status == 403 || status < 200 || status > 299) {
      r.Verdict = (status == 401 || status == 403) ? "auth" : "error";
      r.Note = Sprintf("HTTP %d", status);
      results.push_back(std::move(r));
      continue;
    }
    // Only the first JSON value counts; what follows it is not read.
    std::string reported;
    std::string decode_error;
    try {
      std::istringstream in(body ? *body : std::string());
      Json first;
      in >> first;
      if (!first.is_object() && !first.is_null()) {
        decode_error = "json: cannot unmarshal " + std::string(first.type_name()) + " into the answer";
      } else if (const Json* m = field(first, "model")) {
        if (!m->is_string()) {
          decode_error = "json: cannot unmarshal " + std::string(m->type_name()) + " into field model of type string";
        } else {
          reported = m->get<std::string>();
        }
      }
    } catch (const nlohmann::json::exception& e) {
      decode_error = e.what();
    }
    if (!decode_error.empty()) {
      r.Verdict = "inconclusive";
      r.Note = "response not JSON: " + decode_error;
    } else {
      r.ReportedModel = reported;
      if (TrimSpace(reported).empty()) {
        r.Verdict = "inconclusive";
        r.Note = "response missing `model` field";
      } else {
        r.Verdict = modelNamesAgree(model, reported) ? "match" : "mismatch";
      }
    }
    results.push_back(std::move(r));
  }
  return results;
}

nlohmann::ordered_json ToJSON(const ProviderEndpoint& e) {
  Json j{{"id", e.ID}, {"name", e.Name}, {"baseUrl", e.BaseURL}, {"apiKey", e.APIKey}, {"defaultModels", e.DefaultModels}};
  if (!e.Protocol.empty()) j["protocol"] = e.Protocol;
  return j;
}

nlohmann::ordered_json ToJSON(const TestResult& r) {
  Json j{{"providerId", r.ProviderID},
         {"providerName", r.ProviderName},
         {"status", r.Status},
         {"latencyMs", r.LatencyMs},
         {"models", r.Models}};
  if (!r.Error.empty()) j["error"] = r.Error;
  j["testedAt"] = timeJSON(r.TestedAt);
  return j;
}

nlohmann::ordered_json ToJSON(const ModelAuthResult& r) {
  Json j{{"providerId", r.ProviderID},         {"providerName", r.ProviderName}, {"requestedModel", r.RequestedModel},
         {"reportedModel", r.ReportedModel},   {"verdict", r.Verdict},          {"latencyMs", r.LatencyMs}};
  if (!r.Note.empty()) j["note"] = r.Note;
  j["testedAt"] = timeJSON(r.TestedAt);
  return j;
}

Result<std::vector<TestResult>> TestResultsFromJSON(std::string_view text) {
  return decodeList<TestResult>(text, [](const Json& e) {
    TestResult r;
    r.ProviderID = get<std::string>(e, "providerId");
    r.ProviderName = get<std::string>(e, "providerName");
    r.Status = get<std::string>(e, "status");
    r.LatencyMs = get<int64_t>(e, "latencyMs");
    r.Models = get<std::vector<std::string>>(e, "models");
    r.Error = get<std::string>(e, "error");
    r.TestedAt = timeField(e, "testedAt");
    return r;
  });
}

Result<std::vector<ModelAuthResult>> ModelAuthResultsFromJSON(std::string_view text) {
  return decodeList<ModelAuthResult>(text, [](const Json& e) {
    ModelAuthResult r;
    r.ProviderID = get<std::string>(e, "providerId");
    r.ProviderName = get<std::string>(e, "providerName");
    r.RequestedModel = get<std::string>(e, "requestedModel");
    r.ReportedModel = get<std::string>(e, "reportedModel");
    r.Verdict = get<std::string>(e, "verdict");
    r.LatencyMs = get<int64_t>(e, "latencyMs");
    r.Note = get<std::string>(e, "note");
    r.TestedAt = timeField(e, "testedAt");
    return r;
  });
}

}  // namespace deck::modelcatalog
