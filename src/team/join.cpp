// A member's claim of a seat through an invite link, the key table the
// door's proxy asks on every call, and the buffered last-seen times.
// Keys and claim tokens are kept only as SHA-256 digests.
#include <utf8proc.h>

#include "applog/applog.h"
#include "base/encoding.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "installer/runtime.h"
#include "team/service.h"

namespace deck::team {

namespace {

using namespace std::chrono_literals;

constexpr auto kTouchFlushEvery = 60s;
constexpr auto kOrphanDeleteTimeout = 10s;
constexpr size_t kTokenNickBytes = 20;
constexpr size_t kDisplayNickRunes = 24;
// Claim tokens get a prefix of their own, so a claim token and a member key
// with the same text never share a digest. Stored digests depend on it.
constexpr std::string_view kClaimHashPrefix = "claim:";

bool isLetterOrDigit(char32_t r) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

bool isControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

std::string openAICompatBody(std::string_view addrLabel, std::string_view keyLabel, const std::string& base, const std::string& key,
                             const std::vector<std::string>& models) {
  std::string b = std::string(addrLabel) + ": " + base + "/v1\n" + std::string(keyLabel) + ": " + key;
  if (!models.empty()) b += "\n模型: " + Join(models, ", ");
  return b;
}

std::string claudeEnvBody(const std::string& base, const std::string& key) {
  const std::string e = installer::ToolEndpoint("claude", base);
  return "# macOS / Linux\nexport ANTHROPIC_BASE_URL=" + e + "\nexport ANTHROPIC_AUTH_TOKEN=" + key +
         "\n\n# Windows PowerShell\n$env:ANTHROPIC_BASE_URL=\"" + e + "\"\n$env:ANTHROPIC_AUTH_TOKEN=\"" + key + "\"";
}

}  // namespace

std::string hashKey(std::string_view key) {
  std::string_view k = TrimSpace(key);
  if (k.size() > 2 && k.starts_with("sk-")) k.remove_prefix(3);
  return Sha256Hex(k);
}

std::string hashClaim(std::string_view token) { return Sha256Hex(std::string(kClaimHashPrefix) + std::string(TrimSpace(token))); }

std::string tokenNick(std::string_view nickname) {
  const std::string_view s = TrimSpace(nickname);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s, i);
    i += d.size ? d.size : 1;
    const bool valid = !(d.rune == kRuneError && d.size <= 1);
    if (!valid || !(isLetterOrDigit(d.rune) || d.rune == U'-' || d.rune == U'_')) continue;
    std::string piece;
    AppendRune(piece, d.rune);
    if (out.size() + piece.size() > kTokenNickBytes) break;
    out += piece;
  }
  return out.empty() ? "anon" : out;
}

std::string displayNick(std::string_view nickname) {
  const std::string_view s = TrimSpace(nickname);
  std::string out;
  size_t kept = 0;
  for (size_t i = 0; i < s.size() && kept < kDisplayNickRunes;) {
    const DecodedRune d = DecodeRune(s, i);
    i += d.size ? d.size : 1;
    if (isControl(d.rune)) continue;
    AppendRune(out, d.rune);
    ++kept;
  }
  return out.empty() ? "队员" : out;
}

std::vector<teamapi::ClientSnippet> buildSnippets(std::string_view baseURL, const std::string& key,
                                                  const std::vector<std::string>& models) {
  const std::string base(TrimRight(baseURL, "/"));
  return {
      {"Cherry Studio", openAICompatBody("API 地址", "API 密钥", base, key, models)},
      {"ChatBox", openAICompatBody("API Host", "API Key", base, key, models)},
      {"Cursor", openAICompatBody("Override OpenAI Base URL", "OpenAI API Key", base, key, models)},
      {"Claude Code", claudeEnvBody(base, key)},
      {"OpenAI 兼容(通用)", openAICompatBody("Base URL", "API Key", base, key, models)},
  };
}

std::string teamImportURL(const teamapi::JoinResult& r) {
  Json payload{{"teamName", r.TeamName}, {"baseUrl", r.BaseURL}, {"key", r.Key}, {"models", Json::array()}};
  for (const auto& m : r.Models) payload["models"].push_back(m);
  if (r.Pack) payload["pack"] = Json(*r.Pack);
  json::MarshalOptions o;
  o.indent = "";
  return "deck://import?type=team&data=" + RawURLEncoding.Encode(json::Marshal(payload, o));
}

teamapi::JoinResult Service::joinResult(const teamRow& row, const teamapi::Link& link, std::string_view baseURL,
                                        const std::string& key, double quotaUSD) const {
  teamapi::JoinResult r;
  r.TeamName = row.Team.Name;
  r.Message = row.Team.Message;
  r.BaseURL = std::string(TrimRight(TrimSpace(baseURL), "/"));
  r.Key = key;
  r.Models = link.Models.empty() ? teamModels(row) : link.Models;
  r.QuotaUSD = quotaUSD;
  r.Pack = row.Team.Pack;
  r.ImportURL = teamImportURL(r);
  r.DownloadURL = d_.DownloadPageURL;
  if (d_.PromoterCode) {
    const std::string code(TrimSpace(d_.PromoterCode()));
    if (!code.empty()) r.DownloadURL += "?ref=" + code;
  }
  r.Snippets = buildSnippets(r.BaseURL, key, r.Models);
  return r;
}

Result<teamapi::JoinResult> Service::Join(const Context& ctx, const teamapi::JoinRequest& req) {
  std::lock_guard join(joinMu_);
  auto row = teamSnapshot();
  if (!row) return Fail(teamapi::ErrLinkNotFound());
  const std::string code = normCode(req.Code);
  auto link = store_.getLink(code);
  if (!link) return Fail(link.error());
  const Time at = now();
  if (auto bad = linkUsable(*link, at); bad && !bad->Is(teamapi::ErrLinkFull())) return Fail(*bad);

  const std::string claim(TrimSpace(req.ClaimToken));
  if (!claim.empty()) {
    auto kicked = store_.claimKicked(hashClaim(claim));
    if (!kicked) return Fail(kicked.error());
    if (*kicked) return Fail(teamapi::ErrKicked());
  }
  if (row->Team.Paused) return Fail(teamapi::ErrTeamPaused());
  if (!d_.Engine->Ready()) return Fail(teamapi::ErrEngineNotReady());

  if (!claim.empty()) {
    auto found = store_.findMemberByClaim(code, hashClaim(claim));
    if (!found) return Fail(found.error());
    // A member whose engine token was retired with an old engine has no key
    // to give back; such a claim takes a new seat instead.
    if (*found && (*found)->TokenID != 0) {
      auto key = d_.Engine->TokenKey(ctx, (*found)->TokenID);
      if (!key) return Fail(Errorf("取回你之前领取的 key 失败:%w", key.error()));
      auto r = joinResult(*row, **link, req.BaseURL, *key, (*found)->QuotaUSD);
      r.ClaimToken = claim;
      r.Reclaimed = true;
      return r;
    }
  }

  if (auto bad = linkUsable(*link, at)) return Fail(*bad);
  auto suffix = randBytes(4);
  if (!suffix) return Fail(suffix.error());
  auto claimBytes = randBytes(32);
  if (!claimBytes) return Fail(claimBytes.error());
  const std::string newClaim = RawURLEncoding.Encode(*claimBytes);

  teamapi::TokenSpec spec;
  spec.Name = "m-" + tokenNick(req.Nickname) + "-" + base32Lower(*suffix).substr(0, 6);
  spec.QuotaUSD = (*link)->PerMemberQuotaUSD;
  spec.Models = (*link)->Models;
  auto created = d_.Engine->CreateToken(ctx, spec);
  if (!created) return Fail(Errorf("给你发 key 失败:%w", created.error()));
  const int64_t tokenID = created->Token.ID;

  memberRow m;
  m.TokenID = tokenID;
  m.Nickname = displayNick(req.Nickname);
  m.LinkCode = code;
  m.FirstIP = std::string(TrimSpace(req.IP));
  m.KeyHash = hashKey(created->Key);
  m.ClaimHash = hashClaim(newClaim);
  m.QuotaUSD = (*link)->PerMemberQuotaUSD;
  m.Status = "active";
  m.JoinedAt = at;
  m.LastSeenAt = at;
  auto id = store_.insertMemberJoin(m);
  if (!id) {
    // The caller may have given up; the orphan goes all the same.
    if (auto del = d_.Engine->DeleteToken(Context().WithTimeout(kOrphanDeleteTimeout), tokenID); !del) {
      applog::Printf("team: 回收孤儿 token %d 失败: %v", tokenID, del.error());
    }
    if (id.error().Is(errLinkNotClaimable())) return Fail(teamapi::ErrLinkFull());
    return Fail(id.error());
  }
  {
    std::lock_guard lock(mu_);
    keys_[m.KeyHash] = tokenID;
  }
  if (d_.Audit) {
    d_.Audit("team.member.join", std::to_string(*id), Json(),
             Json{{"nickname", m.Nickname}, {"linkCode", code}, {"ip", m.FirstIP}, {"tokenId", tokenID}}, std::nullopt);
  }
  bumpFunnel("join");
  auto r = joinResult(*row, **link, req.BaseURL, created->Key, (*link)->PerMemberQuotaUSD);
  r.ClaimToken = newClaim;
  r.Reclaimed = false;
  return r;
}

std::optional<int64_t> Service::LookupKey(std::string_view key) const {
  if (TrimSpace(key).empty()) return std::nullopt;
  const std::string h = hashKey(key);
  std::lock_guard lock(mu_);
  auto it = keys_.find(h);
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

void Service::Touch(int64_t tokenID, const Time& at) {
  {
    std::lock_guard lock(mu_);
    auto it = seen_.find(tokenID);
    if (it == seen_.end() || it->second.Before(at)) seen_[tokenID] = at;
  }
  flushTouches(false);
}

void Service::flushTouches(bool force) {
  const Time at = now();
  std::map<int64_t, Time> pending;
  {
    std::lock_guard lock(mu_);
    if (seen_.empty()) return;
    if (!force && at - lastFlush_ < kTouchFlushEvery) return;
    pending.swap(seen_);
    lastFlush_ = at;
  }
  if (auto r = store_.touchMembers(pending); !r) applog::Printf("team: 写入队员活跃时间失败: %v", r.error());
}

}  // namespace deck::team
