// Which local channels the team shares: the share candidates with their
// preset guess and block reasons, the engine channels and rows kept equal to
// the captain's choice, and the upstream keys pushed again when they change.
#include <algorithm>

#include "applog/applog.h"
#include "base/encoding.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"
#include "provbalance/balance.h"
#include "team/service.h"

namespace deck::team {

namespace {

// Fingerprints of upstream keys live in memory only; the prefix keeps them
// apart from any other hash of the same text.
constexpr std::string_view kKeyDomain = "teamchan:";

const char* kProxyReason = "该厂商在中国大陆需要代理才能访问。为避免把你的代理变成队员的翻墙通道,不能共享给队伍。";
const char* kNoKeyReason = "这个渠道没有填写 API key。下一步:先在渠道设置里填上 key,再回来共享。";
const char* kNoModelReason = "识别不出这个渠道可用的模型。下一步:在渠道设置里填写默认模型后再共享。";

std::string trimSlashes(std::string_view s) { return std::string(TrimRight(s, "/")); }

}  // namespace

const std::map<std::string, channelTypeInfo>& channelTypes() {
  // The providers' official API origins and top-up pages.
  static const std::map<std::string, channelTypeInfo> table = {
      {"openrouter", {20, "https://openrouter.ai/api", {}, "https://openrouter.ai/settings/credits"}},
      {"openai", {1, "https://api.openai.com", {"gpt-4.1-mini"}, "https://platform.openai.com/settings/organization/billing/overview"}},
      {"anthropic", {14, "https://api.anthropic.com", {"claude-haiku-4-5-20251001"}, "https://console.anthropic.com/settings/billing"}},
      {"qwen", {17, "https://dashscope.aliyuncs.com", {"qwen-turbo", "qwen-plus"}, ""}},
      {"kimi", {25, "https://api.moonshot.cn", {"moonshot-v1-8k"}, "https://platform.moonshot.cn/console/pay"}},
      {"zhipu", {26, "https://open.bigmodel.cn", {"glm-4-flash"}, ""}},
      {"minimax", {35, "https://api.minimaxi.com", {"MiniMax-Text-01"}, ""}},
      {"siliconflow", {40, "https://api.siliconflow.cn", {"Qwen/Qwen2.5-7B-Instruct", "deepseek-ai/DeepSeek-V3"}, ""}},
      {"deepseek", {43, "https://api.deepseek.com", {"deepseek-chat"}, "https://platform.deepseek.com/top_up"}},
      {"doubao", {45, "https://ark.cn-beijing.volces.com", {"doubao-lite-128k"}, ""}},
      {"yi", {1, "https://api.lingyiwanwu.com", {"yi-lightning"}, ""}},
      {"stepfun", {1, "https://api.stepfun.com", {"step-1-flash"}, ""}},
      {"kavra", {1, "https://api.kavra.ai", {"deepseek-chat"}, ""}},
  };
  return table;
}

std::string trimV1(std::string_view url) {
  std::string s = trimSlashes(TrimSpace(url));
  if (s.size() > 2 && HasSuffix(s, "/v1")) s.resize(s.size() - 3);
  return s;
}

std::pair<std::string, std::string> hostPort(std::string_view url) {
  auto u = ParseURL(TrimSpace(url));
  if (!u || u->host.empty()) return {"", ""};
  std::string host = ToLowerASCII(u->Hostname());
  if (host.empty()) return {"", ""};
  std::string port = u->Port();
  if (port.empty()) port = ToLowerASCII(u->scheme) == "http" ? "80" : "443";
  if (host == "127.0.0.1" || host == "::1") host = "localhost";
  return {host, port};
}

std::string pathOf(std::string_view url) {
  auto u = ParseURL(TrimSpace(url));
  if (!u) return "";
  return trimSlashes(u->path);
}

std::pair<int64_t, std::string> engineChannelFor(std::string_view presetID, std::string_view baseURL) {
  const auto& table = channelTypes();
  if (auto it = table.find(std::string(presetID)); it != table.end()) {
    if (!it->second.EngineBaseURL.empty()) return {it->second.Type, it->second.EngineBaseURL};
    return {it->second.Type, trimV1(baseURL)};
  }
  return {1, trimV1(baseURL)};
}

std::vector<std::string> cheapModelsFor(std::string_view presetID) {
  const auto& table = channelTypes();
  if (auto it = table.find(std::string(presetID)); it != table.end() && !it->second.CheapModels.empty()) {
    return it->second.CheapModels;
  }
  std::vector<std::string> out;
  auto p = provider::PresetByID(presetID);
  if (!p) return out;
  for (const auto& item : Split(p->Models, ",")) {
    std::string m(TrimSpace(item));
    if (m.empty() || HasPrefix(m, "(")) continue;
    out.push_back(std::move(m));
  }
  return out;
}

std::string topUpURLFor(std::string_view presetID) {
  const auto& table = channelTypes();
  if (auto it = table.find(std::string(presetID)); it != table.end() && !it->second.TopUpURL.empty()) {
    return it->second.TopUpURL;
  }
  if (auto p = provider::PresetByID(presetID)) return p->DocsURL;
  return "";
}

std::string presetForURLIn(const std::vector<provider::Preset>& presets, std::string_view url) {
  const auto [host, port] = hostPort(url);
  if (host.empty()) return "";
  const std::string path = pathOf(url);
  std::string hostMatch, best;
  size_t bestLen = 0;
  for (const auto& p : presets) {
    if (Contains(p.BaseURL, "{")) continue;
    const auto [ph, pp] = hostPort(p.BaseURL);
    if (ph.empty() || ph != host) continue;
    if (host == "localhost" && pp != port) continue;
    if (hostMatch.empty()) hostMatch = p.ID;
    const std::string pre = pathOf(p.BaseURL);
    if (pre.empty() || pre.size() <= bestLen) continue;
    if (path == pre || HasPrefix(path, pre + "/")) {
      best = p.ID;
      bestLen = pre.size();
    }
  }
  return !best.empty() ? best : hostMatch;
}

std::string presetForURL(std::string_view url) { return presetForURLIn(provider::Presets(), url); }

resolvedCandidate resolve(const teamapi::Candidate& c) {
  resolvedCandidate r;
  static_cast<teamapi::Candidate&>(r) = c;
  r.BaseURL = std::string(TrimSpace(c.BaseURL));
  if (TrimSpace(r.PresetID).empty()) r.PresetID = presetForURL(r.BaseURL);
  r.Models = normModels(c.Models);
  if (r.Models.empty()) r.Models = cheapModelsFor(r.PresetID);
  auto needsProxy = [](std::string_view id) {
    if (id.empty()) return false;
    auto p = provider::PresetByID(id);
    return p && p->NeedsProxy;
  };
  const bool proxy = needsProxy(r.PresetID) || needsProxy(presetForURL(r.BaseURL));
  if (proxy) {
    r.BlockReason = kProxyReason;
  } else if (TrimSpace(r.Key).empty()) {
    r.BlockReason = kNoKeyReason;
  } else if (!r.Models.empty()) {
    r.Shareable = true;
  } else {
    r.BlockReason = kNoModelReason;
  }
  return r;
}

std::string upstreamKeyHash(std::string_view key) {
  std::string text(kKeyDomain);
  text += TrimSpace(key);
  return Sha256Hex(text);
}

void to_json(Json& j, const ShareCandidate& v) {
  j = Json{{"sourceId", v.SourceID},       {"name", v.Name},
           {"baseUrl", v.BaseURL},         {"presetId", v.PresetID},
           {"shareable", v.Shareable},     {"blockReason", v.BlockReason},
           {"balanceSupported", v.BalanceSupported}, {"shared", v.Shared}};
}

void Service::setChanKey(const std::string& sourceID, const std::string& fingerprint) {
  std::lock_guard lock(mu_);
  if (fingerprint.empty()) {
    chanKeys_.erase(sourceID);
  } else {
    chanKeys_[sourceID] = fingerprint;
  }
}

std::optional<std::string> Service::chanKey(const std::string& sourceID) const {
  std::lock_guard lock(mu_);
  auto it = chanKeys_.find(sourceID);
  if (it == chanKeys_.end()) return std::nullopt;
  return it->second;
}

Result<std::vector<resolvedCandidate>> Service::resolvedCandidates(const Context& ctx) {
  auto list = d_.Candidates(ctx);
  if (!list) return Fail(Errorf("读取本机渠道失败:%v。下一步:稍后重试;仍失败请到「渠道」页检查配置", list.error()));
  std::vector<resolvedCandidate> out;
  for (auto c : *list) {
    c.SourceID = std::string(TrimSpace(c.SourceID));
    if (c.SourceID.empty()) continue;
    out.push_back(resolve(c));
  }
  return out;
}

Result<std::vector<ShareCandidate>> Service::ShareCandidates(const Context& ctx) {
  auto cands = resolvedCandidates(ctx);
  if (!cands) return Fail(cands.error());
  auto shared = store_.listChannels();
  if (!shared) return Fail(shared.error());
  std::vector<ShareCandidate> out;
  for (const auto& c : *cands) {
    ShareCandidate s;
    s.SourceID = c.SourceID;
    s.Name = c.Name;
    s.BaseURL = c.BaseURL;
    s.PresetID = c.PresetID;
    s.Shareable = c.Shareable;
    s.BlockReason = c.BlockReason;
    s.BalanceSupported = !d_.KindFor(c.PresetID, c.BaseURL).empty();
    s.Shared = std::any_of(shared->begin(), shared->end(), [&](const auto& ch) { return ch.SourceID == c.SourceID; });
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<teamapi::SharedChannel>> Service::SharedChannels() const { return store_.listChannels(); }

Result<std::vector<teamapi::SharedChannel>> Service::SetSharedChannels(const Context& ctx, const std::vector<std::string>& ids) {
  if (!teamSnapshot()) return Fail(ErrNoTeam());
  if (!d_.Engine->Ready()) return Fail(engineNotReadyErr("选择共享渠道"));
  std::lock_guard op(opMu_);
  auto applied = applySharedChannels(ctx, ids);
  if (!applied) return Fail(applied.error());
  syncModelPrices(ctx, true);
  return store_.listChannels();
}

// Under opMu_: validates the whole request, then applies it in order; the
// audit entry is written whatever the apply gives, and nothing is rolled back.
Result<void> Service::applySharedChannels(const Context& ctx, const std::vector<std::string>& ids) {
  auto cands = resolvedCandidates(ctx);
  if (!cands) return Fail(cands.error());
  std::map<std::string, const resolvedCandidate*> bySource;
  for (const auto& c : *cands) bySource.emplace(c.SourceID, &c);
  const std::vector<std::string> wanted = normModels(ids);
  for (const auto& id : wanted) {
    auto it = bySource.find(id);
    if (it == bySource.end()) return Fail(Errorf("找不到渠道「%s」,可能已被删除。下一步:刷新候选列表后重新勾选", id));
    if (!it->second->Shareable) return Fail(Errorf("渠道「%s」不能共享:%s", it->second->Name, it->second->BlockReason));
  }
  auto stored = store_.listChannels();
  if (!stored) return Fail(stored.error());
  std::vector<std::string> before;
  std::map<std::string, teamapi::SharedChannel> storedBySource;
  for (const auto& ch : *stored) {
    before.push_back(ch.SourceID);
    storedBySource.emplace(ch.SourceID, ch);
  }

  auto apply = [&]() -> Result<void> {
    for (const auto& id : wanted) {
      const resolvedCandidate& c = *bySource.at(id);
      const std::string name = c.Name.empty() ? c.SourceID : c.Name;
      const auto [type, engineURL] = engineChannelFor(c.PresetID, c.BaseURL);
      int64_t engineID = 0;
      if (auto it = storedBySource.find(id); it != storedBySource.end()) engineID = it->second.EngineChannelID;
      teamapi::ChannelSpec spec{name, type, engineURL, c.Key, c.Models};
      auto up = d_.Engine->UpsertChannel(ctx, spec, engineID);
      if (!up) return Fail(Errorf("把渠道「%s」同步到队伍引擎失败:%v。下一步:确认引擎在运行后重试", name, up.error()));
      setChanKey(c.SourceID, upstreamKeyHash(c.Key));
      teamapi::SharedChannel row;
      row.SourceID = c.SourceID;
      row.Name = name;
      row.PresetID = c.PresetID;
      row.BaseURL = c.BaseURL;
      row.EngineChannelID = *up;
      row.Models = c.Models;
      if (auto r = store_.upsertChannel(row, now()); !r) return Fail(r.error());
    }
    for (const auto& ch : *stored) {
      if (std::find(wanted.begin(), wanted.end(), ch.SourceID) != wanted.end()) continue;
      if (ch.EngineChannelID > 0) {
        if (auto r = d_.Engine->DeleteChannel(ctx, ch.EngineChannelID); !r) {
          return Fail(Errorf("从队伍引擎移除渠道「%s」失败:%v。下一步:确认引擎在运行后重试", ch.Name, r.error()));
        }
      }
      if (auto r = store_.deleteChannel(ch.ID); !r) return Fail(r.error());
      setChanKey(ch.SourceID, "");
    }
    return {};
  };
  auto result = apply();
  Json b = Json::array(), a = Json::array();
  for (const auto& s : before) b.push_back(s);
  for (const auto& s : wanted) a.push_back(s);
  audit("team.channels.set", b, a, result ? std::nullopt : std::optional<Error>(result.error()));
  return result;
}

void Service::resyncDriftedKeys(const Context& ctx, const std::map<std::string, resolvedCandidate>& cands) {
  if (!d_.Engine->Ready()) return;
  std::lock_guard op(opMu_);
  auto stored = store_.listChannels();
  if (!stored) {
    applog::Printf("team: 读取共享渠道失败,跳过 key 同步检查: %v", stored.error());
    return;
  }
  for (const auto& ch : *stored) {
    auto it = cands.find(ch.SourceID);
    if (it == cands.end() || !it->second.Shareable) continue;
    const resolvedCandidate& c = it->second;
    if (trimSlashes(c.BaseURL) != trimSlashes(ch.BaseURL)) continue;
    const std::string fp = upstreamKeyHash(c.Key);
    const auto remembered = chanKey(ch.SourceID);
    // A channel the engine lost (its data set up anew) is created again,
    // whatever key was pushed before.
    const bool recreate = ch.EngineChannelID <= 0;
    if (!recreate && remembered && *remembered == fp) continue;
    const auto [type, engineURL] = engineChannelFor(ch.PresetID, ch.BaseURL);
    teamapi::ChannelSpec spec{ch.Name, type, engineURL, c.Key, ch.Models};
    std::optional<Error> failure;
    auto up = d_.Engine->UpsertChannel(ctx, spec, ch.EngineChannelID);
    if (!up) {
      failure = up.error();
    } else if (*up != ch.EngineChannelID) {
      teamapi::SharedChannel row = ch;
      row.EngineChannelID = *up;
      if (auto r = store_.upsertChannel(row, now()); !r) failure = r.error();
    }
    if (recreate || (remembered && *remembered != fp)) {
      Json after{{"channel", ch.Name}};
      if (recreate) after["recreated"] = true;
      auditOn("team.channel.key.resync", ch.SourceID, Json(), after, failure);
    }
    if (failure) {
      applog::Printf("team: 渠道「%s」的新 key 同步到引擎失败: %v", ch.Name, *failure);
      continue;
    }
    setChanKey(ch.SourceID, fp);
  }
}

}  // namespace deck::team
