#include "gateway/auth.h"

#include <openssl/rand.h>

#include <cctype>
#include <cstring>
#include <memory>

#include <re2/re2.h>

#include "base/fmt.h"
#include "base/strings.h"
#include "gateway/appauth.h"
#include "gateway/errors.h"

namespace deck::gateway {

std::string extractBearerToken(const http::Header& h) {
  const std::string v = h.Get("Authorization");
  if (v.size() <= 6 || !HasPrefix(v, "Bearer ")) return "";
  return std::string(TrimSpace(std::string_view(v).substr(7)));
}

std::string extractClientToken(const http::Request& r) {
  if (auto t = extractBearerToken(r.header); !t.empty()) return t;
  if (auto t = std::string(TrimSpace(r.header.Get("x-api-key"))); !t.empty()) return t;
  if (auto t = std::string(TrimSpace(r.header.Get("x-goog-api-key"))); !t.empty()) return t;
  // The query is read only where Gemini clients put their key; elsewhere a
  // key in a URL would end up in logs and proxies.
  if (isGeminiPath(r.Path())) {
    if (auto t = std::string(TrimSpace(r.Query("key"))); !t.empty()) return t;
  }
  return "";
}

namespace {

// A query parameter's name, decoded ('+' a space, %XX a byte).
std::string queryName(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < raw.size() && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string stripClientCredentials(std::string_view rawQuery) {
  std::string out;
  while (!rawQuery.empty()) {
    const size_t amp = rawQuery.find('&');
    const std::string_view part = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (part.empty()) continue;
    if (queryName(part.substr(0, part.find('='))) == "key") continue;
    if (!out.empty()) out += '&';
    out += part;
  }
  return out;
}

std::string generateRequestID() {
  // From the secure source, drawn for 64 ids at a time: a draw per request
  // cost more than the rest of the id's work together.
  struct Pool {
    unsigned char bytes[512];
    size_t used = sizeof bytes;
  };
  thread_local Pool pool;
  unsigned char b[8] = {};
  if (pool.used + sizeof b > sizeof pool.bytes && RAND_bytes(pool.bytes, sizeof pool.bytes) == 1) pool.used = 0;
  if (pool.used + sizeof b <= sizeof pool.bytes) {
    std::memcpy(b, pool.bytes + pool.used, sizeof b);
    std::memset(pool.bytes + pool.used, 0, sizeof b);
    pool.used += sizeof b;
  } else {
    // The secure source failing is close to impossible; an id must still be unique enough.
    const auto n = static_cast<uint64_t>(Now().UnixNano());
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(n >> (8 * i));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

std::string firstNonEmpty(const std::vector<std::string>& values) {
  for (const auto& v : values)
    if (!v.empty()) return v;
  return "";
}

std::string requestIdentity(const http::Header& h) {
  auto id = firstNonEmpty({std::string(TrimSpace(h.Get("Idempotency-Key"))),
                           std::string(TrimSpace(h.Get("X-Request-Id")))});
  return id.empty() ? generateRequestID() : id;
}

void writeAuthFailure(http::ResponseWriter& w, std::string_view path, AuthFailure why) {
  const Dialect d = dialectOfPath(path);
  if (why == AuthFailure::kMissingToken) {
    const std::string_view text = d == Dialect::kGemini      ? kMissingKeyGemini
                                  : d == Dialect::kAnthropic ? kMissingKeyAnthropic
                                                             : kMissingKeyOpenAI;
    writeRefusal(w, d, 401, "missing_api_key", text);
    return;
  }
  writeRefusal(w, d, 401, "invalid_api_key", kInvalidKey);
}

RequestMeta newRequestMeta(const std::string& appID, const Time& now, const http::Header& h,
                           const std::string& ownerEmployeeID, const std::string& costCenter) {
  RequestMeta m;
  m.AppID = appID;
  m.StartTime = now;
  m.RequestID = requestIdentity(h);
  m.OwnerEmployeeID = ownerEmployeeID;
  m.CostCenter = costCenter;
  return m;
}

std::string NormalizeChannelBaseURL(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (HasSuffix(url, "/v1")) url.remove_suffix(3);
  return std::string(url);
}

bool budgetWarnTable::first(const std::string& key) {
  std::lock_guard lock(mu_);
  if (seen_.contains(key)) return false;
  if (seen_.size() >= kMax) seen_.clear();
  seen_.insert(key);
  return true;
}

namespace {

// The first n code points of s, followed by "…" when s was longer.
std::string cutRunes(std::string_view s, size_t n) {
  size_t pos = 0, count = 0;
  while (pos < s.size() && count < n) {
    const auto r = DecodeRune(s, pos);
    pos += r.size == 0 ? 1 : r.size;
    count++;
  }
  if (pos >= s.size()) return std::string(s);
  return std::string(s.substr(0, pos)) + "…";
}

struct Tables {
  std::vector<std::unique_ptr<RE2>> balance, quota, rate;
  std::unique_ptr<RE2> version;
};

const Tables& tables() {
  static const Tables t = [] {
    Tables t;
    auto add = [](std::vector<std::unique_ptr<RE2>>& to, std::initializer_list<const char*> exprs) {
      for (const char* e : exprs) to.push_back(std::make_unique<RE2>(e));
    };
    add(t.balance, {R"((?i)insufficient.?(balance|credit|fund))", R"((?i)\bcredits? (are )?exhausted\b)",
                    "余额不足|欠费|请充值|账户.*(不足|停)"});
    add(t.quota, {R"((?i)balance|billing|payment|arrear|overdue|suspended)",
                  R"((?i)quota|usage.?limit|out of budget|budget (exceeded|exhausted))", "额度|套餐|用量"});
    add(t.rate, {R"((?i)rate.?limit)", R"((?i)too many requests)", R"((?i)per.?(second|sec|minute|min)\b)",
                 R"((?i)\b[rt]pm\b)", "频率|太频繁|每分钟"});
    t.version = std::make_unique<RE2>(R"(^v?(\d+\.\d+\.\d+(?:[-+][0-9A-Za-z.-]+)?)$)");
    return t;
  }();
  return t;
}

bool anyMatch(const std::vector<std::unique_ptr<RE2>>& res, std::string_view s) {
  for (const auto& re : res)
    if (RE2::PartialMatch(s, *re)) return true;
  return false;
}

}  // namespace

budget::Verdict checkBudget(budget::Guard& guard, const std::string& model, budgetWarnTable& warned,
                            const LifecycleFn& lifecycle) {
  budget::Verdict v = guard.CheckModel(model);
  if (v.Allowed && !v.Warning.empty()) {
    const std::string key = cutRunes(model, 128);
    if (warned.first(key) && lifecycle) lifecycle("budget-warn", cutRunes(v.Warning, 512));
  }
  return v;
}

// Each wall names what lifts it: resetting the session does nothing for the daily cap.
std::string budgetWallMessage(std::string_view reason) {
  std::string_view remedy;
  if (HasPrefix(reason, "daily token cap")) {
    remedy = " It lifts at local midnight; to go on now, raise the daily token limit under Usage → Budget settings.";
  } else if (HasPrefix(reason, "session token cap")) {
    remedy = " Reset the session usage or raise the session token limit under Usage → Budget settings.";
  }
  // The money and unpriced walls say in their own words when they lift and what to change.
  return Sprintf("Kavra Deck budget wall: %s.%s", reason, remedy);
}

bool balanceLike(std::string_view body) {
  const Tables& t = tables();
  if (anyMatch(t.balance, body)) return true;
  return anyMatch(t.quota, body) && !anyMatch(t.rate, body);
}

std::string releaseVersion(std::string_view version) {
  std::string out;
  if (!RE2::FullMatch(version, *tables().version, &out)) return "";
  return out;
}

}  // namespace deck::gateway
