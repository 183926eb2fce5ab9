// The captain's weekly digest: the roster, the budget granted and left, what
// members spent and the worst runway warning; sent while sharing, seven days
// after the last one (or after the team was made), and previewed on request.
#include "applog/applog.h"
#include "base/fmt.h"
#include "team/service.h"

namespace deck::team {

namespace {

using namespace std::chrono_literals;

constexpr auto kDigestEvery = std::chrono::hours(24 * 7);

std::string digestTitle(const std::string& name) { return "队伍周报「" + name + "」"; }

}  // namespace

void to_json(Json& j, const DigestPreview& v) { j = Json{{"title", v.Title}, {"body", v.Body}}; }

Result<std::string> Service::digestBody(const Context& ctx, const teamRow& row) {
  auto members = Members(ctx);
  if (!members) return Fail(members.error());
  int64_t roster = 0, removed = 0;
  double used = 0;
  bool unknown = false;
  for (const auto& m : *members) {
    if (m.Status == "kicked") {
      ++removed;
      continue;
    }
    ++roster;
    used += m.UsedUSD;
    if (m.UsageUnknown) unknown = true;
  }
  std::optional<double> left;
  if (d_.Engine->Ready()) {
    if (auto r = d_.Engine->BudgetRemainingUSD(ctx)) left = *r;
  }
  std::string body = Sprintf("在册 %d 人", roster);
  if (removed > 0) body += Sprintf("·已移出 %d", removed);
  body += Sprintf("。预算授予 $%.2f", row.Team.BudgetUSD);
  if (left) body += Sprintf("·剩余 $%.2f", *left);
  if (unknown) {
    body += "。部分队员用量暂不可读";
  } else if (roster > 0) {
    body += Sprintf("。队员已用合计约 $%.2f", used);
  }
  if (const std::string runway = worstRunwayLine(); !runway.empty()) {
    body += "。" + runway;
  } else {
    body += "。下一步:打开小队长控制台查看明细";
  }
  return body;
}

void Service::maybeSendDigest(const Context& ctx) {
  if (!Sharing()) return;
  auto row = teamSnapshot();
  if (!row) return;
  const Time at = now();
  const Time since = row->LastDigestAt.IsZero() ? row->Team.CreatedAt : row->LastDigestAt;
  if (since.IsZero() || at - since < kDigestEvery) return;
  auto body = digestBody(ctx, *row);
  if (!body) {
    if (!ctx.Done()) applog::Printf("team: 生成周报失败: %v", body.error());
    return;
  }
  notify(digestTitle(row->Team.Name), *body);
  const Time previous = row->LastDigestAt;
  auto r = mutate([&](teamRow& t) -> Result<void> {
    t.LastDigestAt = at;
    return {};
  });
  if (!r) {
    applog::Printf("team: 记录周报发送时间失败: %v", r.error());
    return;
  }
  audit("team.digest.send", Json{{"lastDigestAt", FormatRFC3339Nano(previous)}}, Json{{"lastDigestAt", FormatRFC3339Nano(at)}},
        std::nullopt);
}

Result<DigestPreview> Service::PreviewDigest(const Context& ctx) {
  auto row = teamSnapshot();
  if (!row) return Fail(ErrNoTeam());
  auto body = digestBody(ctx, *row);
  if (!body) return Fail(body.error());
  return DigestPreview{digestTitle(row->Team.Name), *body};
}

}  // namespace deck::team
