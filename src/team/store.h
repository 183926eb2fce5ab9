// The team tables of deck.db: the one team row, invite links, members,
// shared channels, device enrolment tokens and devices. Rows become records
// and back; lists, times and nested records are stored as text. The few
// writes whose correctness rests on the database are single statements or
// one transaction: a join never passes a link's seats, an enrolment token is
// used once, and last-seen and heartbeat times only move forward.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "db/db.h"
#include "teamapi/teamapi.h"

namespace deck::team {

// One recent usage spike alert.
struct spikeRec {
  int64_t MemberID = 0;  // left out when 0
  int64_t TokenID = 0;
  std::string Nickname;
  double DeltaUSD = 0;
  double QuotaUSD = 0;
  bool Night = false;
  Time At;
};

struct spikeState {
  std::map<std::string, Time> Alerted;  // token id (decimal) -> last alert
  std::vector<spikeRec> Recent;
};

struct funnelState {
  Time Since;
  int64_t JoinViews = 0, Downloads = 0, Imports = 0, Joins = 0, CaptainCreates = 0;
};

// The team row as the service keeps it.
struct teamRow {
  teamapi::Team Team;
  double BudgetSyncedUSD = 0;
  Time BudgetSyncedAt;
  std::string BudgetEngineID;
  std::optional<std::map<std::string, teamapi::ModelPrice>> DeckPriced;
  Time LastDigestAt;
  spikeState SpikeState;
  funnelState Funnel;
  std::shared_ptr<const teamapi::GateReport> LastGate;
};

struct memberRow {
  int64_t ID = 0;
  int64_t TokenID = 0;
  std::string Nickname, LinkCode, FirstIP, KeyHash, ClaimHash;
  double QuotaUSD = 0;
  std::string Status;  // "active" or "kicked"
  Time JoinedAt, LastSeenAt;
};

struct enrollRow {
  std::string TokenHash, LinkCode;
  Time ExpiresAt, UsedAt, CreatedAt;
};

struct deviceRow {
  std::string ID;
  int64_t MemberID = 0;
  std::string Class, Label, FingerprintHash, SecretHash, Status;
  Time EnrolledAt, LastHeartbeatAt;
};

// "link no longer claimable": a join lost the race for the last seat.
const Error& errLinkNotClaimable();

// UTC with exactly nine fractional digits; "" for the zero time.
std::string fmtTime(const Time& t);
// That form, else RFC 3339 with any offset; a bad text reads as the zero time.
Time parseTime(std::string_view text);
// A JSON list of texts; "", "null" or bad JSON read as an empty list.
std::vector<std::string> decStrings(std::string_view text);
std::string encStrings(const std::vector<std::string>& list);
std::string encPack(const std::optional<teamapi::PackSource>& pack);
std::optional<teamapi::PackSource> decPack(std::string_view text);
std::string encDeckPriced(const std::optional<std::map<std::string, teamapi::ModelPrice>>& prices);
std::optional<std::map<std::string, teamapi::ModelPrice>> decDeckPriced(std::string_view text);
std::string encSpikeState(const std::map<std::string, Time>& alerted, const std::vector<spikeRec>& recent);
spikeState decSpikeState(std::string_view text);
std::string encFunnel(const funnelState& f);
funnelState decFunnel(std::string_view text);
// Compact JSON the way the rest of the team tables hold it.
std::string compactJSON(const teamapi::Json& j);

class Store {
 public:
  explicit Store(std::shared_ptr<db::DB> db) : db_(std::move(db)) {}

  Result<std::optional<teamRow>> loadTeam() const;
  Result<void> saveTeam(const teamRow& row) const;

  Result<void> insertLink(const teamapi::Link& link) const;
  Result<std::optional<teamapi::Link>> getLink(std::string_view code) const;
  Result<std::vector<teamapi::Link>> listLinks() const;
  Result<bool> revokeLink(std::string_view code) const;

  // Claims one seat of the row's link and inserts the member, in one transaction.
  Result<int64_t> insertMemberJoin(const memberRow& row) const;
  Result<std::optional<memberRow>> findMemberByClaim(std::string_view linkCode, std::string_view claimHash) const;
  Result<bool> claimKicked(std::string_view claimHash) const;
  Result<std::optional<memberRow>> getMember(int64_t id) const;
  Result<std::vector<memberRow>> listMembers() const;
  Result<void> setMemberStatus(int64_t id, std::string_view status) const;
  Result<void> setMemberQuota(int64_t id, double usd) const;
  Result<void> touchMembers(const std::map<int64_t, Time>& seen) const;

  Result<std::vector<teamapi::SharedChannel>> listChannels() const;
  Result<int64_t> upsertChannel(const teamapi::SharedChannel& ch, const Time& now) const;
  Result<void> deleteChannel(int64_t id) const;
  Result<bool> setChannelAck(int64_t id, bool acked) const;
  Result<void> saveChannelGates(const std::map<int64_t, teamapi::ChannelGate>& gates) const;

  Result<void> insertEnrollToken(std::string_view tokenHash, std::string_view linkCode, const Time& expiresAt,
                                 const Time& createdAt) const;
  Result<std::optional<enrollRow>> getEnrollToken(std::string_view tokenHash) const;
  Result<bool> consumeEnrollToken(std::string_view tokenHash, const Time& now) const;

  Result<void> insertDevice(const deviceRow& row) const;
  Result<std::optional<deviceRow>> getDevice(std::string_view id) const;
  Result<std::optional<deviceRow>> findActiveDeviceByFingerprint(std::string_view fingerprintHash) const;
  Result<std::vector<deviceRow>> listDevices() const;
  Result<void> touchDeviceHeartbeat(std::string_view id, const Time& t) const;
  Result<void> rotateDeviceSecret(std::string_view id, std::string_view secretHash) const;
  Result<void> setDeviceStatus(std::string_view id, std::string_view status) const;

  // Test and service helpers over the same handle: member rows whose engine
  // ids belong to an engine that was set up anew.
  Result<int64_t> clearMemberTokenIDs() const;
  Result<int64_t> clearChannelEngineIDs() const;

 private:
  std::shared_ptr<db::DB> db_;
};

}  // namespace deck::team
