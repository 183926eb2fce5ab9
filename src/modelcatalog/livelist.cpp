#include "modelcatalog/livelist.h"

#include <algorithm>
#include <cctype>
#include <set>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "modelcatalog/samehost.h"
#include "platform/http/client.h"
#include "provider/url.h"

namespace deck::modelcatalog {

using Json = nlohmann::ordered_json;
namespace http = platform::http;
using namespace std::chrono_literals;

namespace {

constexpr auto kListDeadline = 20s;
constexpr int kMaxPages = 20;
constexpr int kPageSize = 1000;
constexpr size_t kMaxModels = 5000;
constexpr size_t kMaxIDBytes = 256;
constexpr size_t kMaxBody = size_t{4} << 20;
constexpr size_t kVendorMessageRunes = 160;

// Phrases with which relays say that a key may come in one header only.
constexpr std::string_view kBothHeaderPhrases[] = {
    "同时",          "并存",           "共存",          "只能使用一个",      "只能选择一个",
    "只能有一个",    "cannot both",    "can't both",    "can not both",      "cannot be both",
    "not both",      "together",       "at the same time", "simultaneous",   "mutually exclusive",
    "only one of",   "only one auth",  "only one header",  "both present",   "both be present",
    "both provided", "both be provided",
};

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const Json* folded = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key) return &it.value();
    if (!folded && EqualFold(it.key(), key)) folded = &it.value();
  }
  return folded;
}

// A string member; absent and null read as "", another kind fails the page.
bool stringField(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = member(obj, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool intField(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = member(obj, key);
  if (!v || v->is_null()) return true;
  if (!v->is_number_integer()) return false;
  out = v->get<int64_t>();
  return true;
}

bool boolField(const Json& obj, std::string_view key, bool& out) {
  const Json* v = member(obj, key);
  if (!v || v->is_null()) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

bool hasControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const DecodedRune r = DecodeRune(s, i);
    if (r.rune <= 31 || (r.rune >= 127 && r.rune <= 159)) return true;
    i += r.size ? r.size : 1;
  }
  return false;
}

bool isWordByte(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool isKeyByte(char c) { return isWordByte(c) || c == '-'; }

struct Page {
  std::vector<ListedModel> models;
  bool more = false;
  std::string token;
};

constexpr std::string_view kNotJSON = "返回的不是模型列表(JSON 格式不对)";

Result<Page> parseGeminiPage(std::string_view body) {
  auto root = json::Unmarshal(body);
  if (!root || !(root->is_object() || root->is_null())) return Fail(std::string(kNotJSON));
  Page page;
  if (root->is_null()) return page;
  if (!stringField(*root, "nextPageToken", page.token)) return Fail(std::string(kNotJSON));
  const Json* models = member(*root, "models");
  if (models && !models->is_null()) {
    if (!models->is_array()) return Fail(std::string(kNotJSON));
    for (const Json& e : *models) {
      if (e.is_null()) continue;
      if (!e.is_object()) return Fail(std::string(kNotJSON));
      std::string name, display;
      ListedModel m;
      if (!stringField(e, "name", name) || !stringField(e, "displayName", display) ||
          !intField(e, "inputTokenLimit", m.Context) || !intField(e, "outputTokenLimit", m.Output)) {
        return Fail(std::string(kNotJSON));
      }
      std::vector<std::string> methods;
      if (const Json* gm = member(e, "supportedGenerationMethods"); gm && !gm->is_null()) {
        if (!gm->is_array()) return Fail(std::string(kNotJSON));
        for (const Json& x : *gm) {
          if (x.is_null()) {
            methods.emplace_back();
            continue;
          }
          if (!x.is_string()) return Fail(std::string(kNotJSON));
          methods.push_back(x.get<std::string>());
        }
      }
      m.ID = std::string(TrimPrefix(name, "models/"));
      if (m.ID.empty()) continue;
      if (!methods.empty() && std::find(methods.begin(), methods.end(), "generateContent") == methods.end()) continue;
      if (!display.empty() && display != m.ID) m.Name = display;
      page.models.push_back(std::move(m));
    }
  }
  page.more = !page.token.empty();
  return page;
}

Result<Page> parseListPage(std::string_view body) {
  const std::string bad =
      std::string(kNotJSON) + "。请确认地址指向的是 API 根(如 /v1),而不是网页";
  auto root = json::Unmarshal(body);
  if (!root || !(root->is_object() || root->is_null())) return Fail(bad);
  Page page;
  if (root->is_null()) return page;
  auto rows = [&](std::string_view key, const Json*& out) {
    out = member(*root, key);
    if (out && out->is_null()) out = nullptr;
    return !out || out->is_array();
  };
  const Json* data = nullptr;
  const Json* models = nullptr;
  if (!rows("data", data) || !rows("models", models)) return Fail(bad);
  if (!boolField(*root, "has_more", page.more) || !stringField(*root, "last_id", page.token)) return Fail(bad);
  const Json* list = (data && !data->empty()) ? data : models;
  if (list) {
    for (const Json& row : *list) {
      if (row.is_null()) continue;
      if (!row.is_object()) return Fail(bad);
      std::string id, name, display;
      if (!stringField(row, "id", id) || !stringField(row, "name", name) ||
          !stringField(row, "display_name", display)) {
        return Fail(bad);
      }
      ListedModel m;
      m.ID = std::string(TrimSpace(id));
      if (m.ID.empty()) m.ID = std::string(TrimSpace(name));
      if (m.ID.empty()) continue;
      if (!display.empty() && display != m.ID) m.Name = display;
      page.models.push_back(std::move(m));
    }
  }
  return page;
}

std::string statusHint(int status) {
  if (status == 401 || status == 403) {
    return "key 被拒绝。请检查 key 是否正确;如果服务商只认一种鉴权头,可在「Key 头」里改选仅 x-api-key 或仅 Bearer";
  }
  if (status == 404) return "这个地址没有模型列表接口。多数中转站的列表在 /v1/models,请确认地址末尾是否应带 /v1";
  if (status == 429) return "请求过于频繁或额度用尽,请稍后重试";
  if (status >= 500) return "服务商那边出错了,请稍后重试";
  return "服务商返回了意外的状态";
}

std::string vendorMessage(std::string_view body) {
  auto root = json::Unmarshal(body);
  if (!root || !root->is_object()) return "";
  std::string msg;
  if (const Json* e = member(*root, "error")) {
    if (e->is_object()) {
      if (const Json* m = member(*e, "message"); m && m->is_string()) msg = m->get<std::string>();
    } else if (e->is_string()) {
      msg = e->get<std::string>();
    }
  }
  if (msg.empty()) {
    if (const Json* m = member(*root, "message"); m && m->is_string()) msg = m->get<std::string>();
  }
  return msg;
}

// One listing's working state.
class Lister {
 public:
  Lister(ListRequest req, std::string bound_host, std::shared_ptr<http::Transport> transport)
      : req_(std::move(req)), client_(std::move(bound_host), std::move(transport)) {}

  Result<ListResult> listCandidate(const Context& ctx, const std::string& candidate) {
    ListResult out;
    out.ListURL = candidate;
    std::set<std::string, std::less<>> seen;
    std::string token;
    for (int page_no = 0; page_no < kMaxPages; ++page_no) {
      auto page_url = pageURL(candidate, token, page_no == 0);
      if (!page_url) return Fail(page_url.error());
      std::string style;
      auto body = fetchPage(ctx, *page_url, style);
      if (!body) return Fail(body.error());
      auto page = isGoogle() ? parseGeminiPage(*body) : parseListPage(*body);
      if (!page) return Fail(page.error());
      ++out.Pages;
      if (out.Pages == 1) out.AuthUsed = style;
      for (auto& m : page->models) {
        if (m.ID.empty() || m.ID.size() > kMaxIDBytes || hasControl(m.ID) || seen.contains(m.ID)) continue;
        if (out.Models.size() >= kMaxModels) continue;
        seen.insert(m.ID);
        out.Models.push_back(std::move(m));
      }
      if (!page->more) return out;
      if (page->token.empty() || page->token == token) {
        return Fail(Errorf("列表说还有下一页,却没给出翻页位置,只拿到了一部分,已放弃:%w", ErrListIncomplete()));
      }
      token = page->token;
    }
    return Fail(Errorf("翻了 %d 页仍没翻完,列表不完整,已放弃:%w", kMaxPages, ErrListIncomplete()));
  }

  std::string redact(std::string_view text) const { return Redact(text, req_.APIKey); }

 private:
  bool isGoogle() const { return req_.Protocol == "google"; }
  bool isAnthropic() const { return req_.Protocol == "anthropic"; }

  Result<std::string> pageURL(const std::string& candidate, const std::string& token, bool first) const {
    if (!ParseURL(candidate)) return Fail("接口地址无法解析");
    // Keys in sorted order, as url.Values writes them.
    if (isGoogle()) {
      std::string q = "pageSize=" + std::to_string(kPageSize);
      if (!token.empty()) q += "&pageToken=" + QueryEscape(token);
      return candidate + "?" + q;
    }
    if (first) return candidate;
    return candidate + "?after_id=" + QueryEscape(token) + "&limit=" + std::to_string(kPageSize);
  }

  std::vector<std::string> styles() const {
    if (!req_.AuthHeader.empty()) return {req_.AuthHeader};
    if (req_.APIKey.empty() || isGoogle()) return {""};
    if (!learned_.empty()) return {learned_};
    if (isAnthropic()) return {"", "x-api-key", "bearer"};
    return {"bearer", "x-api-key"};
  }

  // The page's body; style is how the key went on the request that worked.
  Result<std::string> fetchPage(const Context& ctx, const std::string& url, std::string& style) {
    const auto list = styles();
    for (size_t i = 0; i < list.size(); ++i) {
      int status = 0;
      auto body = request(ctx, url, list[i], status);
      if (!body) return Fail(body.error());
      if (status == 200) {
        if (req_.AuthHeader.empty() && list.size() > 1 && !list[i].empty()) learned_ = list[i];
        style = isGoogle() ? "" : (list[i].empty() ? "both" : list[i]);
        return body;
      }
      const bool last = i + 1 == list.size();
      if (!req_.AuthHeader.empty() || last) return Fail(statusError(status, *body));
      bool refused;
      if (isAnthropic() && i == 0 && list[i].empty()) {
        const std::string lower = ToLower(*body);
        refused = status == 401 && Contains(lower, "x-api-key") && Contains(lower, "authorization") &&
                  std::any_of(std::begin(kBothHeaderPhrases), std::end(kBothHeaderPhrases),
                              [&](std::string_view p) { return Contains(lower, p); });
      } else {
        refused = status == 401 || status == 403;
      }
      if (!refused) return Fail(statusError(status, *body));
    }
    return Fail("接口地址无法构造请求");  // not reached: the list is never empty
  }

  Result<std::string> request(const Context& ctx, const std::string& url, const std::string& style, int& status) {
    http::ClientRequest r;
    r.method = "GET";
    r.url = url;
    r.header.Set("Accept", "application/json");
    r.header.Set("User-Agent", "kavra-deck");
    const std::string& key = req_.APIKey;
    if (!key.empty()) {
      if (isGoogle()) {
        r.header.Set("x-goog-api-key", key);
      } else if (isAnthropic()) {
        if (style.empty() || style == "bearer") r.header.Set("Authorization", "Bearer " + key);
        if (style.empty() || style == "x-api-key") r.header.Set("x-api-key", key);
      } else {
        if (style.empty() || style == "bearer") r.header.Set("Authorization", "Bearer " + key);
        if (style == "x-api-key") r.header.Set("x-api-key", key);
      }
    }
    if (isAnthropic()) r.header.Set("anthropic-version", "2023-06-01");
    for (const auto& [name, value] : req_.Headers) {
      const std::string_view trimmed = TrimSpace(name);
      if (!trimmed.empty()) r.header.Set(trimmed, value);
    }
    auto resp = client_.Do(ctx, std::move(r));
    if (!resp) return Fail(transportError(ctx, resp.error()));
    status = (*resp)->status;
    auto body = (*resp)->ReadAll(kMaxBody);
    if (!body) {
      if (Is(body.error(), http::ErrBodyTooLarge)) {
        return Fail(Sprintf("响应超过 %d MB,不是正常的模型列表", static_cast<int>(kMaxBody >> 20)));
      }
      return Fail(Sprintf("读取响应失败:%s", redact(body.error().message())));
    }
    return body;
  }

  std::string transportError(const Context& ctx, const Error& err) const {
    auto done = ctx.Err();
    if ((done && Is(*done, ErrContextDeadlineExceeded())) || Is(err, http::ErrTimeout) ||
        Is(err, ErrContextDeadlineExceeded())) {
      return "请求超时。请检查网络或代理设置后重试";
    }
    if (done || Is(err, http::ErrCanceled) || Is(err, ErrContextCanceled())) return "请求被取消";
    return "连不上服务器:" + redact(err.message()) + "。请检查地址、网络或代理设置";
  }

  std::string statusError(int status, std::string_view body) const {
    // Redacted before the cut as well, so that a key cut in two is not half shown.
    std::string msg = redact(TrimSpace(vendorMessage(body)));
    if (RuneCount(msg) > kVendorMessageRunes) {
      size_t cut = 0;
      for (size_t n = 0; n < kVendorMessageRunes; ++n) {
        const DecodedRune r = DecodeRune(msg, cut);
        cut += r.size ? r.size : 1;
      }
      msg = msg.substr(0, cut) + "…";
    }
    msg = redact(msg);
    if (msg.empty()) return Sprintf("HTTP %d:%s", status, statusHint(status));
    return Sprintf("HTTP %d(%s):%s", status, msg, statusHint(status));
  }

  ListRequest req_;
  SameHostClient client_;
  std::string learned_;
};

}  // namespace

const Error& ErrListIncomplete() {
  static const Error& err = *new Error("模型列表不完整");
  return err;
}

std::vector<std::string> ListResult::IDs() const {
  std::vector<std::string> out;
  out.reserve(Models.size());
  for (const auto& m : Models) out.push_back(m.ID);
  return out;
}

nlohmann::ordered_json ToJSON(const ListResult& r) {
  Json models = Json::array();
  for (const auto& m : r.Models) {
    Json row{{"id", m.ID}};
    if (!m.Name.empty()) row["name"] = m.Name;
    if (m.Context != 0) row["context"] = m.Context;
    if (m.Output != 0) row["output"] = m.Output;
    models.push_back(std::move(row));
  }
  Json j{{"models", std::move(models)}, {"listUrl", r.ListURL}};
  if (!r.AuthUsed.empty()) j["authUsed"] = r.AuthUsed;
  j["pages"] = r.Pages;
  return j;
}

Result<ListRequest> ListRequestFromJSON(const nlohmann::ordered_json& j) {
  if (j.is_null()) return ListRequest{};
  if (!j.is_object()) return Fail("ListRequest: not an object");
  ListRequest out;
  if (!stringField(j, "baseUrl", out.BaseURL) || !stringField(j, "apiKey", out.APIKey) ||
      !stringField(j, "protocol", out.Protocol) || !stringField(j, "authHeader", out.AuthHeader)) {
    return Fail("ListRequest: a field is not a string");
  }
  if (const Json* h = member(j, "headers"); h && !h->is_null()) {
    if (!h->is_object()) return Fail("ListRequest: headers is not an object");
    for (auto it = h->begin(); it != h->end(); ++it) {
      if (!it.value().is_string()) return Fail("ListRequest: a header value is not a string");
      out.Headers[it.key()] = it.value().get<std::string>();
    }
  }
  return out;
}

std::string Redact(std::string_view text, std::string_view key) {
  std::string s = key.size() >= 6 ? ReplaceAll(text, key, "***") : std::string(text);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const bool boundary = i == 0 || !isWordByte(s[i - 1]);
    if (boundary && i + 3 <= s.size() && s[i + 2] == '-') {
      const std::string_view pair(s.data() + i, 2);
      if (pair == "sk" || pair == "pk" || pair == "rk" || pair == "ak") {
        size_t j = i + 3;
        while (j < s.size() && isKeyByte(s[j])) ++j;
        if (j - (i + 3) >= 8) {
          out += "***";
          i = j;
          continue;
        }
      }
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

bool isVersionedURL(std::string_view url) {
  auto u = ParseURL(url);
  if (!u) return false;
  for (const auto& seg : Split(u->path, "/")) {
    if (seg.size() >= 2 && (seg[0] == 'v' || seg[0] == 'V') && std::isdigit(static_cast<unsigned char>(seg[1]))) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> candidateURLs(std::string_view base_in, std::string_view protocol) {
  const std::string base(TrimRight(base_in, "/"));
  std::vector<std::string> out;
  auto add = [&](std::string u) {
    if (std::find(out.begin(), out.end(), u) == out.end()) out.push_back(std::move(u));
  };
  const bool versioned = isVersionedURL(base);
  add(base + "/models");
  if (protocol == "google") {
    if (!versioned) add(base + "/v1beta/models");
    return out;
  }
  if (!versioned) add(base + "/v1/models");
  if (protocol == "anthropic" || !versioned) {
    std::string root = base;
    for (std::string_view suffix : {"/anthropic", "/apps/anthropic", "/api/anthropic", "/v1", "/api", "/api/v1"}) {
      if (HasSuffix(root, suffix)) root.resize(root.size() - suffix.size());
    }
    add(root + "/v1/models");
    add(root + "/models");
  }
  return out;
}

Result<ListResult> FetchLiveModels(const Context& ctx, const ListRequest& in,
                                   std::shared_ptr<http::Transport> transport) {
  std::string base(TrimRight(TrimSpace(in.BaseURL), "/"));
  if (base.empty()) return Fail("请先填写接口地址(base URL),再拉取模型列表");
  if (!Contains(base, "://")) base = "https://" + base;
  auto u = ParseURL(base);
  if (!u || u->host.empty() || (ToLowerASCII(u->scheme) != "http" && ToLowerASCII(u->scheme) != "https")) {
    return Fail("接口地址格式不对,应形如 https://api.example.com/v1");
  }
  if (u->hasUser) return Fail("接口地址里不能带用户名或密码,请把 key 填在 key 一栏");
  if (!u->rawQuery.empty() || !u->fragment.empty() || Contains(base, "?") || Contains(base, "#")) {
    return Fail("接口地址里不能带查询参数或 # 片段,请只填到 /v1 这一层");
  }
  ListRequest req = in;
  req.BaseURL = base;
  if (req.Protocol.empty()) req.Protocol = "openai";
  if (req.Protocol != "openai" && req.Protocol != "anthropic" && req.Protocol != "google") {
    return Fail(Errorf("不认识的协议 %q,可选 openai / anthropic / google", req.Protocol));
  }
  if (!req.AuthHeader.empty() && req.AuthHeader != "x-api-key" && req.AuthHeader != "bearer") {
    return Fail(Errorf("不认识的鉴权头选项 %q,可选 空(自适应)/ x-api-key / bearer", req.AuthHeader));
  }
  req.APIKey = std::string(TrimSpace(req.APIKey));
  // A key never travels in clear text to a host beyond this machine and its network.
  if (!req.APIKey.empty() && ToLowerASCII(u->scheme) == "http" && !provider::IsLocalNetHost(u->Hostname())) {
    return Fail("接口地址必须使用 https(只有本机或局域网地址允许 http,否则 API key 会明文发送);请改成 https:// 开头");
  }

  const Context deadline = ctx.WithTimeout(std::chrono::duration_cast<std::chrono::milliseconds>(kListDeadline));
  Lister lister(req, u->host, std::move(transport));
  std::vector<std::string> attempts;
  for (const auto& candidate : candidateURLs(base, req.Protocol)) {
    auto listed = lister.listCandidate(deadline, candidate);
    if (listed && !listed->Models.empty()) return listed;
    const std::string why = listed ? std::string("返回了空的模型列表") : listed.error().message();
    attempts.push_back(candidate + " → " + lister.redact(why));
    if (deadline.Done() || ctx.Done()) break;
    if (!listed && Is(listed.error(), ErrListIncomplete())) break;
  }
  return Fail(Sprintf("拉取不到模型列表:%s。请确认地址与 key,或换一个协议再试", Join(attempts, ";")));
}

}  // namespace deck::modelcatalog
