// The engine's data operations for the team service: member tokens, shared
// channels, channel tests and the team budget, each through one wrapper that
// refuses while the engine is not ready and renews a lost admin login once.
#include <algorithm>
#include <cmath>

#include "base/fmt.h"
#include "base/strings.h"
#include "teamengine/internal.h"

namespace deck::teamengine {

namespace {

using Json = teamapi::Json;
using ClientPtr = std::shared_ptr<const hub::admin::Client>;

constexpr int kPageSize = 100;
constexpr int kMaxPages = 200;
constexpr size_t kTokenBaseBytes = 43;  // 49 less the 6-character suffix
constexpr std::string_view kChannelMarker = "kavra-deck-team:";

std::string joinModels(const std::vector<std::string>& models) {
  std::string out;
  for (const auto& m : models) {
    if (!out.empty()) out += ",";
    out += m;
  }
  return out;
}

teamapi::MemberToken toMemberToken(const hub::admin::Token& t) {
  teamapi::MemberToken m;
  m.ID = t.ID;
  m.Name = t.Name;
  m.Status = t.Status;
  m.UsedQuota = t.UsedQuota;
  m.RemainQuota = t.RemainQuota;
  m.Unlimited = t.UnlimitedQuota;
  m.ExpiredTime = t.ExpiredTime;
  m.AccessedTime = t.AccessedTime;
  m.CreatedTime = t.CreatedTime;
  if (t.ModelLimitsEnabled) m.Models = splitModels(t.ModelLimits);
  return m;
}

teamapi::ChannelInfo toChannelInfo(const hub::admin::Channel& c) {
  teamapi::ChannelInfo i;
  i.ID = c.ID;
  i.Name = c.Name;
  i.Type = c.Type;
  i.BaseURL = c.BaseURL.value_or("");
  i.Models = splitModels(c.Models);
  i.Status = c.Status;
  i.ResponseTimeMs = c.ResponseTime;
  return i;
}

// One admin call through api whose answer is kept.
template <class T, class F>
Result<T> fetch(Manager& m, const Context& ctx, std::string_view op, F call) {
  T out{};
  auto r = m.api(ctx, op, [&](const hub::admin::Client& c) -> Result<void> {
    auto got = call(c);
    if (!got) return Fail(got.error());
    out = std::move(*got);
    return {};
  });
  if (!r) return Fail(r.error());
  return out;
}

}  // namespace

std::vector<std::string> splitModels(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& part : Split(text, ",")) {
    if (auto t = TrimSpace(part); !t.empty()) out.emplace_back(t);
  }
  return out;
}

std::vector<std::string> cleanModels(const std::vector<std::string>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) {
    std::string noComma;
    for (char c : m) {
      if (c != ',') noComma += c;
    }
    std::string t(TrimSpace(noComma));
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

Result<std::string> uniqueTokenName(std::string_view name) {
  std::string base(TrimSpace(name));
  if (base.empty()) base = "member";
  if (base.size() > kTokenBaseBytes) {
    size_t cut = kTokenBaseBytes;
    // Back to the start of the character that would be split.
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
    base.resize(cut);
  }
  auto suffix = randomSuffix(6);
  if (!suffix) return Fail(suffix.error());
  return base + "-" + *suffix;
}

Result<void> Manager::api(const Context& ctx, std::string_view op,
                          const std::function<Result<void>(const hub::admin::Client&)>& call) {
  ClientPtr client;
  bool ready, expiring;
  {
    std::lock_guard lock(mu_);
    client = client_;
    ready = status_.Phase == teamapi::kPhaseReady && proc_ != nullptr;
    expiring = cred_ && cred_->AccessExpiresAt > 0 && now().Unix() >= cred_->AccessExpiresAt - 60;
  }
  if (!client || !ready) return Fail(teamapi::ErrEngineNotReady());
  if (expiring) {
    auto fresh = relogin(ctx, client);
    if (!fresh) return Fail(wrapCallErr(op, fresh.error()));
    client = *fresh;
  }
  auto r = call(*client);
  if (!r && isAuthErr(r.error())) {
    auto fresh = relogin(ctx, client);
    if (!fresh) return Fail(wrapCallErr(op, fresh.error()));
    r = call(**fresh);
  }
  if (!r) return Fail(wrapCallErr(op, r.error()));
  return {};
}

int64_t Manager::currentRootID() const {
  std::lock_guard lock(mu_);
  return rootID_;
}

namespace {

// The pages of a listing: 100 items a page, at most 200 pages; a page's
// "total" ends the walk once that many were seen, without one a short page.
template <class Item>
Result<void> walkPages(const std::function<Result<hub::admin::Page<Item>>(int page)>& fetch,
                       const std::function<bool(const std::vector<Item>&)>& visit) {
  int64_t seen = 0;
  for (int p = 1; p <= kMaxPages; ++p) {
    auto page = fetch(p);
    if (!page) return Fail(page.error());
    if (page->Items.empty() || !visit(page->Items)) return {};
    seen += static_cast<int64_t>(page->Items.size());
    if (page->Total > 0) {
      if (seen >= page->Total) return {};
    } else if (page->Total == 0 && page->Items.size() < static_cast<size_t>(kPageSize)) {
      return {};
    }
  }
  return {};
}

}  // namespace

Result<void> Manager::eachTokenPage(const Context& ctx,
                                    const std::function<bool(const std::vector<hub::admin::Token>&)>& visit) {
  return walkPages<hub::admin::Token>(
      [&](int p) -> Result<hub::admin::TokenPage> {
        const hub::admin::ListOpts opts{p, kPageSize};
        return fetch<hub::admin::TokenPage>(*this, ctx, "读取队员 key 列表",
                                            [&](const hub::admin::Client& c) { return c.ListTokens(ctx, &opts); });
      },
      visit);
}

Result<void> Manager::eachChannelPage(const Context& ctx,
                                      const std::function<bool(const std::vector<hub::admin::Channel>&)>& visit) {
  return walkPages<hub::admin::Channel>(
      [&](int p) -> Result<hub::admin::ChannelPage> {
        const hub::admin::ListOpts opts{p, kPageSize, "", {{"id_sort", "true"}}};
        return fetch<hub::admin::ChannelPage>(*this, ctx, "读取渠道列表",
                                              [&](const hub::admin::Client& c) { return c.ListChannels(ctx, &opts); });
      },
      visit);
}

Result<teamapi::MemberToken> Manager::findTokenByName(const Context& ctx, const std::string& name) {
  std::optional<teamapi::MemberToken> found;
  auto r = eachTokenPage(ctx, [&](const std::vector<hub::admin::Token>& items) {
    for (const auto& t : items) {
      if (t.Name == name) {
        found = toMemberToken(t);
        return false;
      }
    }
    return true;
  });
  if (!r) return Fail(r.error());
  if (!found) return Fail(MakeUserError("key 已创建但在引擎里找不到它", "刷新队员列表确认;若缺失请重新发放"));
  return *found;
}

Result<teamapi::Engine::CreatedToken> Manager::CreateToken(const Context& ctx, const teamapi::TokenSpec& spec) {
  if (!(spec.QuotaUSD > 0)) return Fail(MakeUserError("每人额度必须大于 0", "把每人额度设成大于 0 的金额后重试"));
  auto name = uniqueTokenName(spec.Name);
  if (!name) return Fail(wrapCallErr("生成 key 名称", name.error()));
  const auto models = cleanModels(spec.Models);
  const Json body{{"name", *name},
                  {"remain_quota", teamapi::USDToUnits(spec.QuotaUSD)},
                  {"unlimited_quota", false},
                  {"expired_time", spec.ExpiresAt.IsZero() ? int64_t{-1} : spec.ExpiresAt.Unix()},
                  {"model_limits_enabled", !models.empty()},
                  {"model_limits", joinModels(models)}};
  if (auto r = api(ctx, "创建队员 key", [&](const hub::admin::Client& c) { return c.AddToken(ctx, body); }); !r) {
    return Fail(r.error());
  }
  auto token = findTokenByName(ctx, *name);
  if (!token) return Fail(token.error());
  auto key = TokenKey(ctx, token->ID);
  if (!key) {
    // No token stays behind whose key nobody knows.
    (void)api(ctx, "删除队员 key", [&](const hub::admin::Client& c) { return c.DeleteToken(ctx, token->ID); });
    return Fail(key.error());
  }
  return CreatedToken{*token, *key};
}

Result<std::string> Manager::TokenKey(const Context& ctx, int64_t id) {
  auto key = fetch<std::string>(*this, ctx, "读取队员 key", [&](const hub::admin::Client& c) { return c.GetTokenKey(ctx, id); });
  if (!key) return Fail(key.error());
  std::string bare(TrimPrefix(*key, "sk-"));
  secrets_->add({bare});
  return "sk-" + bare;
}

Result<std::vector<teamapi::MemberToken>> Manager::ListTokens(const Context& ctx) {
  std::vector<teamapi::MemberToken> out;
  auto r = eachTokenPage(ctx, [&](const std::vector<hub::admin::Token>& items) {
    for (const auto& t : items) out.push_back(toMemberToken(t));
    return true;
  });
  if (!r) return Fail(r.error());
  return out;
}

Result<void> Manager::SetTokenEnabled(const Context& ctx, int64_t id, bool enabled) {
  return api(ctx, "修改队员 key 状态",
             [&](const hub::admin::Client& c) { return c.SetTokenStatus(ctx, id, enabled ? 1 : 2); });
}

Result<void> Manager::SetTokenQuotaUSD(const Context& ctx, int64_t id, double usd) {
  if (usd < 0) return Fail(MakeUserError("额度不能是负数", "填一个不小于 0 的金额"));
  auto current = fetch<hub::admin::Token>(*this, ctx, "读取队员 key", [&](const hub::admin::Client& c) { return c.GetToken(ctx, id); });
  if (!current) return Fail(current.error());
  const int64_t units = teamapi::USDToUnits(usd);
  const Json fields{{"remain_quota", units}, {"unlimited_quota", false}};
  if (auto r = api(ctx, "修改队员额度", [&](const hub::admin::Client& c) { return c.UpdateTokenMerged(ctx, id, fields); });
      !r) {
    return r;
  }
  // A token the engine marked used up works again once it has quota.
  if (current->Status == 4 && units > 0) return SetTokenEnabled(ctx, id, true);
  return {};
}

Result<void> Manager::DeleteToken(const Context& ctx, int64_t id) {
  return api(ctx, "删除队员 key", [&](const hub::admin::Client& c) { return c.DeleteToken(ctx, id); });
}

Result<void> Manager::SetBudgetUSD(const Context& ctx, double usd) {
  if (usd < 0) return Fail(MakeUserError("预算不能是负数", "填一个不小于 0 的金额"));
  return api(ctx, "设置全队预算", [&](const hub::admin::Client& c) {
    return c.ManageUserQuota(ctx, currentRootID(), "override", teamapi::USDToUnits(usd));
  });
}

Result<double> Manager::BudgetRemainingUSD(const Context& ctx) {
  auto self = fetch<hub::admin::User>(*this, ctx, "读取全队预算", [&](const hub::admin::Client& c) { return c.GetSelf(ctx); });
  if (!self) return Fail(self.error());
  return teamapi::UnitsToUSD(self->Quota);
}

Result<int64_t> Manager::UpsertChannel(const Context& ctx, const teamapi::ChannelSpec& spec, int64_t id) {
  const std::string name(TrimSpace(spec.Name));
  if (name.empty()) return Fail(MakeUserError("渠道名称不能为空", "给渠道起个名字后重试"));
  const auto models = cleanModels(spec.Models);
  if (models.empty()) return Fail(MakeUserError("渠道至少要有一个模型", "勾选或填写至少一个模型后重试"));
  const std::string baseURL(TrimRight(TrimSpace(spec.BaseURL), "/"));
  const std::string key(TrimSpace(spec.Key));
  secrets_->add({key});

  if (id > 0) {
    Json body{{"id", id}, {"name", name}, {"type", spec.Type}, {"base_url", baseURL}, {"models", joinModels(models)}};
    if (!key.empty()) body["key"] = key;
    auto r = api(ctx, "更新渠道", [&](const hub::admin::Client& c) -> Result<void> {
      if (auto got = c.GetChannel(ctx, id); !got) return Fail(got.error());
      return c.UpdateChannel(ctx, body);
    });
    if (!r) return Fail(r.error());
    return id;
  }

  if (key.empty()) return Fail(MakeUserError("新渠道必须提供 key", "填入该渠道的 API key 后重试"));
  auto suffix = randomSuffix(12);
  if (!suffix) return Fail(wrapCallErr("生成渠道标记", suffix.error()));
  // The marker finds the new channel again; it stays on the channel.
  const std::string marker = std::string(kChannelMarker) + *suffix;
  const Json body{{"name", name},        {"type", spec.Type},  {"key", key},
                  {"base_url", baseURL}, {"models", joinModels(models)}, {"group", "default"},
                  {"remark", marker}};
  if (auto r = api(ctx, "新建渠道", [&](const hub::admin::Client& c) { return c.AddChannelSingle(ctx, body); }); !r) {
    return Fail(r.error());
  }
  int64_t found = 0;
  auto r = eachChannelPage(ctx, [&](const std::vector<hub::admin::Channel>& items) {
    for (const auto& c : items) {
      if (c.Remark && *c.Remark == marker) {
        found = c.ID;
        return false;
      }
    }
    return true;
  });
  if (!r) return Fail(r.error());
  if (found == 0) return Fail(MakeUserError("渠道已创建但在引擎里找不到它", "刷新渠道列表确认;若缺失请重新共享该渠道"));
  return found;
}

Result<void> Manager::DeleteChannel(const Context& ctx, int64_t id) {
  return api(ctx, "删除渠道", [&](const hub::admin::Client& c) { return c.DeleteChannel(ctx, id); });
}

Result<std::vector<teamapi::ChannelInfo>> Manager::ListChannels(const Context& ctx) {
  std::vector<teamapi::ChannelInfo> out;
  auto r = eachChannelPage(ctx, [&](const std::vector<hub::admin::Channel>& items) {
    for (const auto& c : items) out.push_back(toChannelInfo(c));
    return true;
  });
  if (!r) return Fail(r.error());
  return out;
}

Result<int64_t> Manager::TestChannel(const Context& ctx, int64_t id, std::string_view model) {
  const std::string m(TrimSpace(model));
  auto r = fetch<std::chrono::nanoseconds>(*this, ctx, "测试渠道",
                                           [&](const hub::admin::Client& c) { return c.TestChannelLatency(ctx, id, m); });
  if (!r) {
    if (r.error().Is(teamapi::ErrEngineNotReady())) return Fail(r.error());
    auto [msg, hint] = splitUserError(r.error());
    constexpr std::string_view kFailed = "测试渠道失败";
    if (auto at = msg.find(kFailed); at != std::string::npos) msg.replace(at, kFailed.size(), "渠道测试没通过");
    return Fail(MakeUserError(msg, "检查该渠道的 key、地址与账户余额后重试", r.error()));
  }
  return static_cast<int64_t>(r->count() / 1000000);
}

}  // namespace deck::teamengine
