// The captain's member list with what the engine says each key has used,
// removing a member (the engine key disabled first), a member's new quota,
// and the roster export: a CSV text with a comment header and no keys.
#include <cmath>

#include "applog/applog.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "team/service.h"

namespace deck::team {

namespace {

constexpr std::string_view kRosterNote =
    "不含 API key。升级经销商后,小队引擎密钥不会迁到 Hub;请按名册在 Hub 为在册队员重新发激活码,额度可参考 quota_usd。";

// One CSV field: quoted when it holds a comma, a quote or a line break or
// begins with white space. A field a spreadsheet would read as a formula gets
// a leading apostrophe first, since members choose their own nicknames.
std::string csvField(std::string_view v) {
  std::string s(v);
  if (!s.empty() && (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@' || s[0] == '\t' || s[0] == '\r')) s.insert(0, "'");
  bool quote = s.find_first_of(",\"\r\n") != std::string::npos;
  if (!quote && !s.empty()) {
    quote = IsSpace(DecodeRune(s, 0).rune);
  }
  if (!quote) return s;
  return "\"" + ReplaceAll(s, "\"", "\"\"") + "\"";
}

std::string rfc3339Seconds(const Time& t) {
  if (t.IsZero()) return "";
  return FormatRFC3339(Time::FromUnix(t.Unix()).UTC());
}

Json memberTime(const Time& t) { return FormatRFC3339Nano(t); }

}  // namespace

void to_json(Json& j, const Member& v) {
  j = Json{{"id", v.ID},
           {"tokenId", v.TokenID},
           {"nickname", v.Nickname},
           {"linkCode", v.LinkCode},
           {"firstIp", v.FirstIP},
           {"joinedAt", memberTime(v.JoinedAt)},
           {"lastSeenAt", memberTime(v.LastSeenAt)},
           {"status", v.Status},
           {"usedUsd", v.UsedUSD},
           {"remainUsd", v.RemainUSD},
           {"quotaUsd", v.QuotaUSD},
           {"usageUnknown", v.UsageUnknown}};
}

void to_json(Json& j, const RosterExport& v) {
  Json members = Json::array();
  for (const auto& m : v.Members) {
    members.push_back(Json{{"nickname", m.Nickname},
                           {"status", m.Status},
                           {"quotaUsd", m.QuotaUSD},
                           {"usedUsd", m.UsedUSD},
                           {"usageUnknown", m.UsageUnknown},
                           {"joinedAt", memberTime(m.JoinedAt)},
                           {"linkCode", m.LinkCode}});
  }
  j = Json{{"teamName", v.TeamName}, {"activeCount", v.ActiveCount}, {"members", std::move(members)}, {"text", v.Text}, {"note", v.Note}};
}

std::string sanitizeCSVComment(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

Result<std::string> formatRosterCSV(const RosterExport& r) {
  std::string out = "# team: " + sanitizeCSVComment(r.TeamName) + "\n";
  out += "# " + sanitizeCSVComment(r.Note) + "\n";
  auto record = [&](const std::vector<std::string>& fields) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i) out += ',';
      out += csvField(fields[i]);
    }
    out += '\n';
  };
  record({"nickname", "status", "quota_usd", "used_usd", "usage_unknown", "joined_at", "link_code"});
  for (const auto& m : r.Members) {
    record({m.Nickname, m.Status, Sprintf("%.4f", m.QuotaUSD), m.UsageUnknown ? std::string() : Sprintf("%.4f", m.UsedUSD),
            m.UsageUnknown ? "true" : "false", rfc3339Seconds(m.JoinedAt), m.LinkCode});
  }
  return out;
}

Time Service::lastSeen(int64_t tokenID, const Time& stored) const {
  std::lock_guard lock(mu_);
  auto it = seen_.find(tokenID);
  if (it != seen_.end() && it->second.After(stored)) return it->second;
  return stored;
}

int64_t Service::ActiveMemberCount() const { return static_cast<int64_t>(memberKeys()); }

Result<std::vector<Member>> Service::Members(const Context& ctx) {
  auto rows = store_.listMembers();
  if (!rows) return Fail(rows.error());
  std::optional<std::map<int64_t, teamapi::MemberToken>> tokens;
  if (d_.Engine->Ready()) {
    auto list = d_.Engine->ListTokens(ctx);
    if (!list) {
      applog::Printf("team: 读取队员用量失败: %v", list.error());
    } else {
      tokens.emplace();
      for (const auto& t : *list) (*tokens)[t.ID] = t;
    }
  }
  std::vector<Member> out;
  for (const auto& r : *rows) {
    Member m;
    m.ID = r.ID;
    m.TokenID = r.TokenID;
    m.Nickname = r.Nickname;
    m.LinkCode = r.LinkCode;
    m.FirstIP = r.FirstIP;
    m.JoinedAt = r.JoinedAt;
    m.LastSeenAt = lastSeen(r.TokenID, r.LastSeenAt);
    m.Status = r.Status;
    m.QuotaUSD = r.QuotaUSD;
    const teamapi::MemberToken* tok = nullptr;
    if (tokens) {
      if (auto it = tokens->find(r.TokenID); it != tokens->end()) tok = &it->second;
    }
    if (tok) {
      m.UsedUSD = teamapi::UnitsToUSD(tok->UsedQuota);
      m.RemainUSD = teamapi::UnitsToUSD(tok->RemainQuota);
    } else {
      m.UsageUnknown = true;
    }
    out.push_back(std::move(m));
  }
  return out;
}

Result<void> Service::KickMember(const Context& ctx, int64_t id) {
  std::lock_guard op(opMu_);
  auto found = store_.getMember(id);
  if (!found) return Fail(found.error());
  if (!*found) return Fail(ErrMemberNotFound());
  const memberRow& m = **found;
  if (m.Status == "kicked") return {};
  Result<void> result;
  // A member whose token went with an engine that was set up anew has
  // nothing left to disable there.
  if (m.TokenID > 0) {
    if (auto r = d_.Engine->SetTokenEnabled(ctx, m.TokenID, false); !r) {
      result = Fail(Errorf("在队伍引擎里停用该队员的 key 失败:%v。下一步:确认引擎在运行后重试", r.error()));
    }
  }
  if (result) result = store_.setMemberStatus(id, "kicked");
  if (result) {
    std::lock_guard lock(mu_);
    keys_.erase(m.KeyHash);
  }
  auditOn("team.member.kick", Sprintf("%d", id), Json{{"status", m.Status}, {"nickname", m.Nickname}}, Json{{"status", "kicked"}},
          result ? std::nullopt : std::optional<Error>(result.error()));
  return result;
}

Result<void> Service::SetMemberQuota(const Context& ctx, int64_t id, double usd) {
  if (!std::isfinite(usd) || usd < 0) return Fail(Error("额度必须是不小于 0 的数字。下一步:重新填写额度"));
  std::lock_guard op(opMu_);
  auto found = store_.getMember(id);
  if (!found) return Fail(found.error());
  if (!*found) return Fail(ErrMemberNotFound());
  const memberRow& m = **found;
  Result<void> result;
  if (m.TokenID > 0) {
    if (auto r = d_.Engine->SetTokenQuotaUSD(ctx, m.TokenID, usd); !r) {
      result = Fail(Errorf("在队伍引擎里调整额度失败:%v。下一步:确认引擎在运行后重试", r.error()));
    }
  }
  if (result) result = store_.setMemberQuota(id, usd);
  auditOn("team.member.quota", Sprintf("%d", id), Json(m.QuotaUSD), Json(usd),
          result ? std::nullopt : std::optional<Error>(result.error()));
  return result;
}

Result<RosterExport> Service::ExportRoster(const Context& ctx) {
  auto row = teamSnapshot();
  if (!row) return Fail(ErrNoTeam());
  auto members = Members(ctx);
  if (!members) return Fail(members.error());
  RosterExport r;
  r.TeamName = row->Team.Name;
  r.Note = std::string(kRosterNote);
  for (const auto& m : *members) {
    RosterMember rm;
    rm.Nickname = m.Nickname;
    rm.Status = m.Status;
    rm.QuotaUSD = m.QuotaUSD;
    if (!m.UsageUnknown) rm.UsedUSD = m.UsedUSD;
    rm.UsageUnknown = m.UsageUnknown;
    rm.JoinedAt = m.JoinedAt;
    rm.LinkCode = m.LinkCode;
    if (m.Status == "active") ++r.ActiveCount;
    r.Members.push_back(std::move(rm));
  }
  auto text = formatRosterCSV(r);
  if (!text) return Fail(text.error());
  r.Text = std::move(*text);
  audit("team.roster.export", Json(), Json{{"active", r.ActiveCount}, {"total", r.Members.size()}}, std::nullopt);
  return r;
}

}  // namespace deck::team
