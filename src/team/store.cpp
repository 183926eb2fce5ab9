#include "team/store.h"

#include <cstdio>

#include "base/fmt.h"
#include "base/json.h"

namespace deck::team {

namespace {

using Json = teamapi::Json;

constexpr std::string_view kTeamCols =
    "name, message, reach, public_url, paused, pause_reason, budget_usd, budget_synced_usd, budget_synced_at, "
    "default_member_quota_usd, default_models, min_balance_cny, min_balance_usd, keep_awake, public_risk_ack_at, "
    "last_gate, created_at, updated_at, pack_json, budget_engine_id, deck_priced_json, last_digest_at, "
    "spike_state_json, funnel_json";
constexpr std::string_view kLinkCols = "code, max_joins, joins, per_member_quota_usd, expires_at, models, created_at, revoked";
constexpr std::string_view kMemberCols =
    "id, token_id, nickname, link_code, first_ip, key_hash, claim_hash, quota_usd, status, joined_at, last_seen_at";
constexpr std::string_view kChannelCols =
    "id, source_id, name, preset_id, base_url, engine_channel_id, models, balance_acked, gate";
constexpr std::string_view kDeviceCols =
    "id, member_id, device_class, label, fingerprint_hash, secret_hash, status, enrolled_at, last_heartbeat_at";

std::string sel(std::string_view cols, std::string_view rest) { return "SELECT " + std::string(cols) + " " + std::string(rest); }

Error wrapped(std::string_view what, const Error& err) { return Errorf("%s:%w", std::string(what), err); }

teamapi::Link scanLink(const db::Rows& r) {
  teamapi::Link l;
  l.Code = r.Text(0);
  l.MaxJoins = r.Int(1);
  l.Joins = r.Int(2);
  l.PerMemberQuotaUSD = r.Float(3);
  l.ExpiresAt = parseTime(r.Text(4));
  l.Models = decStrings(r.Text(5));
  l.CreatedAt = parseTime(r.Text(6));
  l.Revoked = r.Int(7) != 0;
  return l;
}

memberRow scanMember(const db::Rows& r) {
  memberRow m;
  m.ID = r.Int(0);
  m.TokenID = r.Int(1);
  m.Nickname = r.Text(2);
  m.LinkCode = r.Text(3);
  m.FirstIP = r.Text(4);
  m.KeyHash = r.Text(5);
  m.ClaimHash = r.Text(6);
  m.QuotaUSD = r.Float(7);
  m.Status = r.Text(8);
  m.JoinedAt = parseTime(r.Text(9));
  m.LastSeenAt = parseTime(r.Text(10));
  return m;
}

teamapi::SharedChannel scanChannel(const db::Rows& r) {
  teamapi::SharedChannel c;
  c.ID = r.Int(0);
  c.SourceID = r.Text(1);
  c.Name = r.Text(2);
  c.PresetID = r.Text(3);
  c.BaseURL = r.Text(4);
  c.EngineChannelID = r.Int(5);
  c.Models = decStrings(r.Text(6));
  c.BalanceAcked = r.Int(7) != 0;
  if (const std::string gate = r.Text(8); !gate.empty()) {
    // A gate that does not decode keeps what could be read of it.
    if (auto j = json::Unmarshal(gate)) c.Gate = teamapi::ChannelGateFromJSON(*j);
  }
  return c;
}

deviceRow scanDevice(const db::Rows& r) {
  deviceRow d;
  d.ID = r.Text(0);
  d.MemberID = r.Int(1);
  d.Class = r.Text(2);
  d.Label = r.Text(3);
  d.FingerprintHash = r.Text(4);
  d.SecretHash = r.Text(5);
  d.Status = r.Text(6);
  d.EnrolledAt = parseTime(r.Text(7));
  d.LastHeartbeatAt = parseTime(r.Text(8));
  return d;
}

// Every row of a query; a row or cursor failure is given unwrapped.
template <class T, class Scan>
Result<std::vector<T>> collect(Result<db::Rows> rows, Scan scan) {
  if (!rows) return Fail(rows.error());
  std::vector<T> out;
  for (;;) {
    auto more = rows->Next();
    if (!more) return Fail(more.error());
    if (!*more) break;
    out.push_back(scan(*rows));
  }
  return out;
}

// One row or none.
template <class T, class Scan>
Result<std::optional<T>> one(Result<db::Rows> rows, Scan scan) {
  if (!rows) {
    if (rows.error().Is(db::ErrNoRows())) return std::optional<T>();
    return Fail(rows.error());
  }
  return std::optional<T>(scan(*rows));
}

Json priceJSON(const teamapi::ModelPrice& p) {
  return Json{{"inputPerMTokUsd", p.InputPerMTokUSD}, {"outputPerMTokUsd", p.OutputPerMTokUSD}};
}

}  // namespace

const Error& errLinkNotClaimable() {
  static const Error* e = new Error("link no longer claimable");
  return *e;
}

std::string compactJSON(const Json& j) {
  json::MarshalOptions o;
  o.indent = "";
  return json::Marshal(j, o);
}

std::string fmtTime(const Time& t) {
  if (t.IsZero()) return "";
  const CivilTime c = t.UTC().Civil();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09dZ", c.year, c.month, c.day, c.hour, c.minute, c.second,
                static_cast<int>(c.nanosecond));
  return buf;
}

Time parseTime(std::string_view text) {
  if (text.empty()) return Time();
  auto t = ParseRFC3339(text);
  return t ? *t : Time();
}

std::vector<std::string> decStrings(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  auto j = json::Unmarshal(text);
  if (!j || !j->is_array()) return out;
  for (const auto& e : *j) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::string encStrings(const std::vector<std::string>& list) {
  Json a = Json::array();
  for (const auto& s : list) a.push_back(s);
  return compactJSON(a);
}

std::string encPack(const std::optional<teamapi::PackSource>& pack) { return pack ? compactJSON(Json(*pack)) : ""; }

std::optional<teamapi::PackSource> decPack(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto j = json::Unmarshal(text);
  if (!j) return std::nullopt;
  auto p = teamapi::PackSourceFromJSON(*j);
  if (!p || p->Kind.empty()) return std::nullopt;
  return *p;
}

std::string encDeckPriced(const std::optional<std::map<std::string, teamapi::ModelPrice>>& prices) {
  if (!prices || prices->empty()) return "";
  Json o = Json::object();
  for (const auto& [k, v] : *prices) o[k] = priceJSON(v);
  return compactJSON(o);
}

std::optional<std::map<std::string, teamapi::ModelPrice>> decDeckPriced(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto j = json::Unmarshal(text);
  if (!j || !j->is_object() || j->empty()) return std::nullopt;
  std::map<std::string, teamapi::ModelPrice> out;
  for (auto it = j->begin(); it != j->end(); ++it) {
    const Json& v = it.value();
    if (!v.is_object()) return std::nullopt;
    teamapi::ModelPrice p;
    if (v.contains("inputPerMTokUsd") && v["inputPerMTokUsd"].is_number()) p.InputPerMTokUSD = v["inputPerMTokUsd"].get<double>();
    if (v.contains("outputPerMTokUsd") && v["outputPerMTokUsd"].is_number()) p.OutputPerMTokUSD = v["outputPerMTokUsd"].get<double>();
    out[it.key()] = p;
  }
  return out;
}

std::string encSpikeState(const std::map<std::string, Time>& alerted, const std::vector<spikeRec>& recent) {
  if (alerted.empty() && recent.empty()) return "";
  Json o = Json::object();
  if (!alerted.empty()) {
    Json a = Json::object();
    for (const auto& [k, t] : alerted) a[k] = FormatRFC3339Nano(t);
    o["alerted"] = std::move(a);
  }
  if (!recent.empty()) {
    Json list = Json::array();
    for (const auto& r : recent) {
      Json e = Json::object();
      if (r.MemberID != 0) e["memberId"] = r.MemberID;
      e["tokenId"] = r.TokenID;
      e["nickname"] = r.Nickname;
      e["deltaUsd"] = r.DeltaUSD;
      e["quotaUsd"] = r.QuotaUSD;
      e["night"] = r.Night;
      e["at"] = FormatRFC3339Nano(r.At);
      list.push_back(std::move(e));
    }
    o["recent"] = std::move(list);
  }
  return compactJSON(o);
}

spikeState decSpikeState(std::string_view text) {
  spikeState s;
  if (text.empty()) return s;
  auto j = json::Unmarshal(text);
  if (!j || !j->is_object()) return s;
  if (j->contains("alerted") && (*j)["alerted"].is_object()) {
    for (auto it = (*j)["alerted"].begin(); it != (*j)["alerted"].end(); ++it) s.Alerted[it.key()] = teamapi::timeFromJSON(it.value());
  }
  if (j->contains("recent") && (*j)["recent"].is_array()) {
    for (const auto& e : (*j)["recent"]) {
      if (!e.is_object()) continue;
      spikeRec r;
      r.MemberID = e.value("memberId", int64_t{0});
      r.TokenID = e.value("tokenId", int64_t{0});
      r.Nickname = e.value("nickname", std::string());
      r.DeltaUSD = e.value("deltaUsd", 0.0);
      r.QuotaUSD = e.value("quotaUsd", 0.0);
      r.Night = e.value("night", false);
      if (e.contains("at")) r.At = teamapi::timeFromJSON(e["at"]);
      s.Recent.push_back(std::move(r));
    }
  }
  return s;
}

std::string encFunnel(const funnelState& f) {
  if (f.Since.IsZero() && f.JoinViews == 0 && f.Downloads == 0 && f.Imports == 0 && f.Joins == 0 && f.CaptainCreates == 0) {
    return "";
  }
  return compactJSON(Json{{"since", FormatRFC3339Nano(f.Since)},
                          {"joinViews", f.JoinViews},
                          {"downloads", f.Downloads},
                          {"imports", f.Imports},
                          {"joins", f.Joins},
                          {"captainCreates", f.CaptainCreates}});
}

funnelState decFunnel(std::string_view text) {
  funnelState f;
  if (text.empty()) return f;
  auto j = json::Unmarshal(text);
  if (!j || !j->is_object()) return f;
  auto n = [&](const char* k) { return j->contains(k) && (*j)[k].is_number() ? (*j)[k].get<int64_t>() : int64_t{0}; };
  if (j->contains("since")) f.Since = teamapi::timeFromJSON((*j)["since"]);
  f.JoinViews = n("joinViews");
  f.Downloads = n("downloads");
  f.Imports = n("imports");
  f.Joins = n("joins");
  f.CaptainCreates = n("captainCreates");
  return f;
}

// ---- the team row ----------------------------------------------------------------

Result<std::optional<teamRow>> Store::loadTeam() const {
  auto rows = db_->Conn().QueryRow(sel(kTeamCols, "FROM team WHERE id = 1"));
  if (!rows) {
    if (rows.error().Is(db::ErrNoRows())) return std::optional<teamRow>();
    return Fail(wrapped("读取队伍设置失败", rows.error()));
  }
  const db::Rows& r = *rows;
  teamRow t;
  t.Team.Name = r.Text(0);
  t.Team.Message = r.Text(1);
  t.Team.Reach = r.Text(2);
  t.Team.PublicURL = r.Text(3);
  t.Team.Paused = r.Int(4) != 0;
  t.Team.PauseReason = r.Text(5);
  t.Team.BudgetUSD = r.Float(6);
  t.BudgetSyncedUSD = r.Float(7);
  t.BudgetSyncedAt = parseTime(r.Text(8));
  t.Team.DefaultMemberQuotaUSD = r.Float(9);
  t.Team.DefaultModels = decStrings(r.Text(10));
  t.Team.MinBalanceCNY = r.Float(11);
  t.Team.MinBalanceUSD = r.Float(12);
  t.Team.KeepAwake = r.Int(13) != 0;
  t.Team.PublicRiskAckAt = parseTime(r.Text(14));
  if (const std::string gate = r.Text(15); !gate.empty()) {
    if (auto j = json::Unmarshal(gate)) {
      if (auto g = teamapi::GateReportFromJSON(*j)) t.LastGate = std::make_shared<const teamapi::GateReport>(std::move(*g));
    }
  }
  t.Team.CreatedAt = parseTime(r.Text(16));
  t.Team.UpdatedAt = parseTime(r.Text(17));
  t.Team.Pack = decPack(r.Text(18));
  t.BudgetEngineID = r.Text(19);
  t.DeckPriced = decDeckPriced(r.Text(20));
  t.LastDigestAt = parseTime(r.Text(21));
  t.SpikeState = decSpikeState(r.Text(22));
  t.Funnel = decFunnel(r.Text(23));
  return std::optional<teamRow>(std::move(t));
}

Result<void> Store::saveTeam(const teamRow& t) const {
  const std::string gate = t.LastGate ? compactJSON(Json(*t.LastGate)) : "";
  const auto& m = t.Team;
  auto r = db_->ExecWrite(
      "INSERT INTO team (id, " + std::string(kTeamCols) +
          ") VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
          "ON CONFLICT(id) DO UPDATE SET name = excluded.name, message = excluded.message, reach = excluded.reach, "
          "public_url = excluded.public_url, paused = excluded.paused, pause_reason = excluded.pause_reason, "
          "budget_usd = excluded.budget_usd, budget_synced_usd = excluded.budget_synced_usd, "
          "budget_synced_at = excluded.budget_synced_at, default_member_quota_usd = excluded.default_member_quota_usd, "
          "default_models = excluded.default_models, min_balance_cny = excluded.min_balance_cny, "
          "min_balance_usd = excluded.min_balance_usd, keep_awake = excluded.keep_awake, "
          "public_risk_ack_at = excluded.public_risk_ack_at, last_gate = excluded.last_gate, "
          "created_at = excluded.created_at, updated_at = excluded.updated_at, pack_json = excluded.pack_json, "
          "budget_engine_id = excluded.budget_engine_id, deck_priced_json = excluded.deck_priced_json, "
          "last_digest_at = excluded.last_digest_at, spike_state_json = excluded.spike_state_json, "
          "funnel_json = excluded.funnel_json",
      m.Name, m.Message, m.Reach, m.PublicURL, m.Paused, m.PauseReason, m.BudgetUSD, t.BudgetSyncedUSD,
      fmtTime(t.BudgetSyncedAt), m.DefaultMemberQuotaUSD, encStrings(m.DefaultModels), m.MinBalanceCNY, m.MinBalanceUSD,
      m.KeepAwake, fmtTime(m.PublicRiskAckAt), gate, fmtTime(m.CreatedAt), fmtTime(m.UpdatedAt), encPack(m.Pack),
      t.BudgetEngineID, encDeckPriced(t.DeckPriced), fmtTime(t.LastDigestAt),
      encSpikeState(t.SpikeState.Alerted, t.SpikeState.Recent), encFunnel(t.Funnel));
  if (!r) return Fail(wrapped("保存队伍设置失败", r.error()));
  return {};
}

// ---- links -----------------------------------------------------------------------

Result<void> Store::insertLink(const teamapi::Link& l) const {
  auto r = db_->ExecWrite("INSERT INTO team_links (" + std::string(kLinkCols) + ") VALUES (?, ?, ?, ?, ?, ?, ?, ?)", l.Code,
                          l.MaxJoins, l.Joins, l.PerMemberQuotaUSD, fmtTime(l.ExpiresAt), encStrings(l.Models),
                          fmtTime(l.CreatedAt), l.Revoked);
  if (!r) return Fail(wrapped("保存加入链接失败", r.error()));
  return {};
}

Result<std::optional<teamapi::Link>> Store::getLink(std::string_view code) const {
  auto r = one<teamapi::Link>(db_->Conn().QueryRow(sel(kLinkCols, "FROM team_links WHERE code = ?"), code), scanLink);
  if (!r) return Fail(wrapped("读取加入链接失败", r.error()));
  return r;
}

Result<std::vector<teamapi::Link>> Store::listLinks() const {
  auto rows = db_->Conn().Query(sel(kLinkCols, "FROM team_links ORDER BY created_at DESC, code ASC"));
  if (!rows) return Fail(wrapped("读取加入链接失败", rows.error()));
  return collect<teamapi::Link>(std::move(rows), scanLink);
}

Result<bool> Store::revokeLink(std::string_view code) const {
  auto r = db_->ExecWrite("UPDATE team_links SET revoked = 1 WHERE code = ?", code);
  if (!r) return Fail(wrapped("作废链接失败", r.error()));
  return r->RowsAffected > 0;
}

// ---- members ---------------------------------------------------------------------

Result<int64_t> Store::insertMemberJoin(const memberRow& m) const {
  int64_t id = 0;
  auto r = db_->WriteTx([&](db::Tx& tx) -> Result<void> {
    auto seat = tx.Exec("UPDATE team_links SET joins = joins + 1 WHERE code = ? AND revoked = 0 AND "
                        "(max_joins = 0 OR joins < max_joins)",
                        m.LinkCode);
    if (!seat) return Fail(seat.error());
    if (seat->RowsAffected == 0) return Fail(errLinkNotClaimable());
    auto ins = tx.Exec("INSERT INTO team_members (token_id, nickname, link_code, first_ip, key_hash, claim_hash, quota_usd, "
                       "status, joined_at, last_seen_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       m.TokenID, m.Nickname, m.LinkCode, m.FirstIP, m.KeyHash, m.ClaimHash, m.QuotaUSD, m.Status,
                       fmtTime(m.JoinedAt), fmtTime(m.LastSeenAt));
    if (!ins) return Fail(ins.error());
    id = ins->LastInsertId;
    return {};
  });
  if (!r) return Fail(r.error());
  return id;
}

Result<std::optional<memberRow>> Store::findMemberByClaim(std::string_view linkCode, std::string_view claimHash) const {
  auto r = one<memberRow>(db_->Conn().QueryRow(sel(kMemberCols, "FROM team_members WHERE link_code = ? AND claim_hash = ? "
                                                                "AND status = 'active' ORDER BY id DESC LIMIT 1"),
                                               linkCode, claimHash),
                          scanMember);
  if (!r) return Fail(wrapped("读取队员失败", r.error()));
  return r;
}

Result<bool> Store::claimKicked(std::string_view claimHash) const {
  auto rows = db_->Conn().QueryRow("SELECT count(*) FROM team_members WHERE claim_hash = ? AND status = 'kicked'", claimHash);
  if (!rows) return Fail(wrapped("读取队员失败", rows.error()));
  return rows->Int(0) > 0;
}

Result<std::optional<memberRow>> Store::getMember(int64_t id) const {
  auto r = one<memberRow>(db_->Conn().QueryRow(sel(kMemberCols, "FROM team_members WHERE id = ?"), id), scanMember);
  if (!r) return Fail(wrapped("读取队员失败", r.error()));
  return r;
}

Result<std::vector<memberRow>> Store::listMembers() const {
  auto rows = db_->Conn().Query(sel(kMemberCols, "FROM team_members ORDER BY id DESC"));
  if (!rows) return Fail(wrapped("读取队员失败", rows.error()));
  return collect<memberRow>(std::move(rows), scanMember);
}

Result<void> Store::setMemberStatus(int64_t id, std::string_view status) const {
  if (auto r = db_->ExecWrite("UPDATE team_members SET status = ? WHERE id = ?", status, id); !r) {
    return Fail(wrapped("更新队员状态失败", r.error()));
  }
  return {};
}

Result<void> Store::setMemberQuota(int64_t id, double usd) const {
  if (auto r = db_->ExecWrite("UPDATE team_members SET quota_usd = ? WHERE id = ?", usd, id); !r) {
    return Fail(wrapped("更新队员额度失败", r.error()));
  }
  return {};
}

Result<void> Store::touchMembers(const std::map<int64_t, Time>& seen) const {
  if (seen.empty()) return {};
  return db_->WriteTx([&](db::Tx& tx) -> Result<void> {
    for (const auto& [token, at] : seen) {
      const std::string t = fmtTime(at);
      if (auto r = tx.Exec("UPDATE team_members SET last_seen_at = ? WHERE token_id = ? AND last_seen_at < ?", t, token, t); !r) {
        return Fail(r.error());
      }
    }
    return {};
  });
}

// ---- shared channels -------------------------------------------------------------

Result<std::vector<teamapi::SharedChannel>> Store::listChannels() const {
  auto rows = db_->Conn().Query(sel(kChannelCols, "FROM team_channels ORDER BY id ASC"));
  if (!rows) return Fail(wrapped("读取共享渠道失败", rows.error()));
  return collect<teamapi::SharedChannel>(std::move(rows), scanChannel);
}

Result<int64_t> Store::upsertChannel(const teamapi::SharedChannel& c, const Time& now) const {
  int64_t id = 0;
  const std::string at = fmtTime(now);
  auto r = db_->WriteTx([&](db::Tx& tx) -> Result<void> {
    auto up = tx.Exec("INSERT INTO team_channels (source_id, name, preset_id, base_url, engine_channel_id, models, created_at, "
                      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(source_id) DO UPDATE SET name = excluded.name, "
                      "preset_id = excluded.preset_id, base_url = excluded.base_url, "
                      "engine_channel_id = excluded.engine_channel_id, models = excluded.models, "
                      "updated_at = excluded.updated_at",
                      c.SourceID, c.Name, c.PresetID, c.BaseURL, c.EngineChannelID, encStrings(c.Models), at, at);
    if (!up) return Fail(up.error());
    auto row = tx.QueryRow("SELECT id FROM team_channels WHERE source_id = ?", c.SourceID);
    if (!row) return Fail(row.error());
    id = row->Int(0);
    return {};
  });
  if (!r) return Fail(wrapped("保存共享渠道失败", r.error()));
  return id;
}

Result<void> Store::deleteChannel(int64_t id) const {
  if (auto r = db_->ExecWrite("DELETE FROM team_channels WHERE id = ?", id); !r) return Fail(wrapped("删除共享渠道失败", r.error()));
  return {};
}

Result<bool> Store::setChannelAck(int64_t id, bool acked) const {
  auto r = db_->ExecWrite("UPDATE team_channels SET balance_acked = ? WHERE id = ?", acked, id);
  if (!r) return Fail(wrapped("保存余额确认失败", r.error()));
  return r->RowsAffected > 0;
}

Result<void> Store::saveChannelGates(const std::map<int64_t, teamapi::ChannelGate>& gates) const {
  if (gates.empty()) return {};
  return db_->WriteTx([&](db::Tx& tx) -> Result<void> {
    for (const auto& [id, gate] : gates) {
      if (auto r = tx.Exec("UPDATE team_channels SET gate = ? WHERE id = ?", compactJSON(Json(gate)), id); !r) return Fail(r.error());
    }
    return {};
  });
}

Result<int64_t> Store::clearMemberTokenIDs() const {
  auto r = db_->ExecWrite("UPDATE team_members SET token_id = 0 WHERE token_id != 0");
  if (!r) return Fail(wrapped("更新队员状态失败", r.error()));
  return r->RowsAffected;
}

Result<int64_t> Store::clearChannelEngineIDs() const {
  auto r = db_->ExecWrite("UPDATE team_channels SET engine_channel_id = 0 WHERE engine_channel_id != 0");
  if (!r) return Fail(wrapped("保存共享渠道失败", r.error()));
  return r->RowsAffected;
}

// ---- enrolment tokens and devices --------------------------------------------------

Result<void> Store::insertEnrollToken(std::string_view tokenHash, std::string_view linkCode, const Time& expiresAt,
                                      const Time& createdAt) const {
  auto r = db_->ExecWrite("INSERT INTO team_device_enroll (token_hash, link_code, expires_at, used_at, created_at) "
                          "VALUES (?, ?, ?, '', ?)",
                          tokenHash, linkCode, fmtTime(expiresAt), fmtTime(createdAt));
  if (!r) return Fail(wrapped("写入报名码失败", r.error()));
  return {};
}

Result<std::optional<enrollRow>> Store::getEnrollToken(std::string_view tokenHash) const {
  auto r = one<enrollRow>(
      db_->Conn().QueryRow("SELECT token_hash, link_code, expires_at, used_at, created_at FROM team_device_enroll "
                           "WHERE token_hash = ?",
                           tokenHash),
      [](const db::Rows& row) {
        return enrollRow{row.Text(0), row.Text(1), parseTime(row.Text(2)), parseTime(row.Text(3)), parseTime(row.Text(4))};
      });
  if (!r) return Fail(wrapped("读取报名码失败", r.error()));
  return r;
}

Result<bool> Store::consumeEnrollToken(std::string_view tokenHash, const Time& now) const {
  auto r = db_->ExecWrite("UPDATE team_device_enroll SET used_at = ? WHERE token_hash = ? AND used_at = ''", fmtTime(now),
                          tokenHash);
  if (!r) return Fail(wrapped("核销报名码失败", r.error()));
  return r->RowsAffected == 1;
}

Result<void> Store::insertDevice(const deviceRow& d) const {
  auto r = db_->ExecWrite("INSERT INTO team_devices (" + std::string(kDeviceCols) + ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", d.ID,
                          d.MemberID, d.Class, d.Label, d.FingerprintHash, d.SecretHash, d.Status, fmtTime(d.EnrolledAt),
                          fmtTime(d.LastHeartbeatAt));
  if (!r) return Fail(wrapped("写入终端失败", r.error()));
  return {};
}

Result<std::optional<deviceRow>> Store::getDevice(std::string_view id) const {
  auto r = one<deviceRow>(db_->Conn().QueryRow(sel(kDeviceCols, "FROM team_devices WHERE id = ?"), id), scanDevice);
  if (!r) return Fail(wrapped("读取终端失败", r.error()));
  return r;
}

Result<std::optional<deviceRow>> Store::findActiveDeviceByFingerprint(std::string_view fingerprintHash) const {
  auto r = one<deviceRow>(db_->Conn().QueryRow(sel(kDeviceCols, "FROM team_devices WHERE fingerprint_hash = ? AND "
                                                                "status = 'active' ORDER BY enrolled_at DESC LIMIT 1"),
                                               fingerprintHash),
                          scanDevice);
  if (!r) return Fail(wrapped("读取终端失败", r.error()));
  return r;
}

Result<std::vector<deviceRow>> Store::listDevices() const {
  auto rows = db_->Conn().Query(sel(kDeviceCols, "FROM team_devices ORDER BY enrolled_at DESC"));
  if (!rows) return Fail(wrapped("读取终端列表失败", rows.error()));
  return collect<deviceRow>(std::move(rows), scanDevice);
}

Result<void> Store::touchDeviceHeartbeat(std::string_view id, const Time& t) const {
  const std::string at = fmtTime(t);
  auto r = db_->ExecWrite("UPDATE team_devices SET last_heartbeat_at = ? WHERE id = ? AND last_heartbeat_at < ?", at, id, at);
  if (!r) return Fail(wrapped("更新终端心跳失败", r.error()));
  return {};
}

Result<void> Store::rotateDeviceSecret(std::string_view id, std::string_view secretHash) const {
  if (auto r = db_->ExecWrite("UPDATE team_devices SET secret_hash = ? WHERE id = ?", secretHash, id); !r) {
    return Fail(wrapped("更新终端凭证失败", r.error()));
  }
  return {};
}

Result<void> Store::setDeviceStatus(std::string_view id, std::string_view status) const {
  if (auto r = db_->ExecWrite("UPDATE team_devices SET status = ? WHERE id = ?", status, id); !r) {
    return Fail(wrapped("更新终端状态失败", r.error()));
  }
  return {};
}

}  // namespace deck::team
