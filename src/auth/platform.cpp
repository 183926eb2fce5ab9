/*
 * Reads the user's account from the platform and flattens it into one PlatformAccount.
 * FetchPlatformAccount makes two GETs through platformGetJSON, first the account, which must
 * succeed, then the wallet, which may fail. It gathers their members in a flat object whose keys
 * are those of from_json, and that function does the type checks. The base URL is checked before
 * the first request, since both carry the bearer token.
 */
#include "auth/platform.h"

#include <nlohmann/json.hpp>

#include "applog/applog.h"
#include "auth/issuer.h"
#include "auth/oidc.h"
#include "auth/web.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"

namespace deck::auth {

using Json = nlohmann::ordered_json;

// Empty names and emails are left out, while the level and the balances are written even at 0.
// Reading the result back with from_json restores the defaults for what was omitted.
void to_json(Json& j, const PlatformAccount& a) {
  j = Json{{"account_id", a.AccountID}, {"kavra_id", a.KavraID}};
  if (!a.DisplayName.empty()) j["display_name"] = a.DisplayName;
  if (!a.Email.empty()) j["email"] = a.Email;
  j["vip_level"] = a.VIPLevel;
  j["wallet_balance"] = a.WalletBalance;
  j["wallet_frozen"] = a.WalletFrozen;
}

// Never rejects input: a member that is absent or of the wrong type leaves its field at the
// default, and anything but an object gives a default account.
void from_json(const Json& j, PlatformAccount& a) {
  a = PlatformAccount{};
  if (!j.is_object()) return;
  auto num = [&](const char* key) -> const Json* {
    auto it = j.find(key);
    return it != j.end() && it->is_number() ? &*it : nullptr;
  };
  auto str = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (auto v = num("account_id")) a.AccountID = v->get<int64_t>();
  a.KavraID = str("kavra_id");
  a.DisplayName = str("display_name");
  a.Email = str("email");
  if (auto v = num("vip_level")) a.VIPLevel = static_cast<int16_t>(v->get<int64_t>());
  if (auto v = num("wallet_balance")) a.WalletBalance = v->get<double>();
  if (auto v = num("wallet_frozen")) a.WalletFrozen = v->get<double>();
}

Result<void> platformGetJSON(const Context& parent, const std::string& url, const std::string& accessToken,
                             Json* out) {
  Context ctx = parent.WithTimeout(std::chrono::seconds(10));
  platform::http::ClientRequest req;
  req.url = url;
  req.header.Set("Authorization", "Bearer " + accessToken);
  req.header.Set("Accept", "application/json");
  auto got = roundTrip(ctx, std::move(req), kOneMiB);
  if (!got) {
    return Fail(describe(got.error(), "build request: %w", "request: %w", "read body: %w"));
  }
  if (got->status < 200 || got->status > 299) {
    return Fail(Errorf("平台接口返回错误 (HTTP %d): %s", got->status, got->body));
  }
  // An empty 2xx body is a success that leaves *out untouched, so a caller passing a fresh Json
  // sees null and has to handle it.
  if (out && !got->body.empty()) {
    auto j = json::Unmarshal(got->body);
    if (!j) return Fail(Errorf("parse JSON: %w", j.error()));
    *out = std::move(*j);
  }
  return {};
}

std::string platformBase(std::string_view base) {
  std::string b = TrimSpace(base).empty() ? DefaultIssuer() : std::string(base);
  return std::string(TrimRight(b, "/"));
}

Result<PlatformAccount> FetchPlatformAccount(const Context& ctx, std::string_view baseIn,
                                             const std::string& accessToken) {
  if (accessToken.empty()) return Fail(Error("platform: empty access_token"));
  std::string base = platformBase(baseIn);
  // The bearer token never travels in clear text to a remote host.
  if (auto r = requireSecureBase(base); !r) return Fail(Errorf("获取平台账户信息失败: %w", r.error()));
  Json me;
  if (auto r = platformGetJSON(ctx, base + "/api/v1/account/me", accessToken, &me); !r) {
    return Fail(Errorf("获取平台账户信息失败: %w", r.error()));
  }
  // Points into me, which therefore must stay alive and unchanged until flat has been built.
  const Json* account = nullptr;
  if (me.is_object()) {
    if (auto it = me.find("account"); it != me.end() && it->is_object()) account = &*it;
  }
  if (!account) return Fail(Error("platform: /api/v1/account/me returned empty account"));
  PlatformAccount out;
  // The Json defaults let value() copy a member of any type without a conversion that could throw;
  // from_json drops wrong types afterwards. The platform's id becomes account_id here.
  Json flat = {{"account_id", account->value("id", Json(0))},
               {"kavra_id", account->value("kavra_id", Json(""))},
               {"display_name", account->value("display_name", Json(""))},
               {"email", account->value("email", Json(""))}};
  if (auto it = me.find("vip"); it != me.end() && it->is_object()) flat["vip_level"] = it->value("level", Json(0));
  Json wallet;
  // The account is still returned when the wallet can't be read, with both balances at 0.
  if (auto r = platformGetJSON(ctx, base + "/api/v1/wallet", accessToken, &wallet); !r) {
    applog::Printf("[auth] platform /api/v1/wallet failed (non-fatal): %v", r.error());
  } else if (wallet.is_object()) {
    flat["wallet_balance"] = wallet.value("balance", Json(0.0));
    flat["wallet_frozen"] = wallet.value("frozen", Json(0.0));
  }
  from_json(flat, out);
  return out;
}

}  // namespace deck::auth
