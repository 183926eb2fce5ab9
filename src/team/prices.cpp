// The real prices of the shared models written into the engine, so members
// are billed at them instead of the engine's dearer default; which prices this
// program wrote is remembered so it follows only its own. Models without a
// price and failed writes are told to the captain.
#include <algorithm>
#include <set>

#include "applog/applog.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "pricing/pricing.h"
#include "team/service.h"

namespace deck::team {

using namespace std::chrono_literals;

std::optional<teamapi::ModelPrice> DefaultPriceSource(std::string_view model) {
  const pricing::Resolution r = pricing::Resolve(model, "");
  if (!r.Priced) return std::nullopt;
  return teamapi::ModelPrice{r.price.InputPerMTok, r.price.OutputPerMTok};
}

std::string unpricedModelsNotice(const std::vector<std::string>& names) {
  const size_t shown = std::min<size_t>(names.size(), 6);
  std::string list = Join(std::vector<std::string>(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(shown)), "、");
  if (names.size() > 6) list += Sprintf(" 等共 %d 个", names.size());
  return "共享模型「" + list + "」不在 Deck 价目表里,队员暂按引擎默认倍率计费(偏贵,不会少扣)。" +
         "下一步:在网关「价目」里为这些模型加自定义价,或换用价目表已收录的模型名";
}

std::string priceFailNote(const Error& err) {
  std::string note = "共享模型的真实价格没能写进队伍引擎,这些模型暂按引擎默认倍率计费(偏贵,不会少扣队员额度):" + err.message();
  if (!Contains(note, "下一步")) note += "。下一步:确认队伍引擎在运行后,在控制台点「重新检查」重试";
  return note;
}

bool Service::setPriceNote(const std::string& note) {
  std::lock_guard lock(mu_);
  const bool fresh = !note.empty() && priceNote_.empty();
  priceNote_ = note;
  return fresh;
}

std::string Service::PricingNotice() const {
  std::lock_guard lock(mu_);
  return priceNote_;
}

Result<std::map<std::string, teamapi::ModelPrice>> Service::sharedModelPrices() const {
  auto channels = store_.listChannels();
  if (!channels) return Fail(channels.error());
  std::map<std::string, teamapi::ModelPrice> out;
  std::set<std::string> asked;
  for (const auto& ch : *channels) {
    for (const auto& m : ch.Models) {
      std::string name(TrimSpace(m));
      if (name.empty() || !asked.insert(name).second) continue;
      if (auto p = d_.Prices(name)) out[name] = *p;
    }
  }
  return out;
}

Result<std::vector<std::string>> Service::unpricedSharedModels() const {
  auto channels = store_.listChannels();
  if (!channels) return Fail(channels.error());
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& ch : *channels) {
    for (const auto& m : ch.Models) {
      std::string name(TrimSpace(m));
      if (name.empty() || !seen.insert(name).second) continue;
      if (!d_.Prices(name)) out.push_back(std::move(name));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

void Service::syncModelPrices(const Context& ctx, bool locked) {
  if (!d_.Engine->Ready()) return;
  auto wanted = sharedModelPrices();
  if (!wanted) {
    applog::Printf("team: 读取共享渠道失败,跳过补价: %v", wanted.error());
    return;
  }
  if (wanted->empty()) {
    setPriceNote("");
    return;
  }
  std::map<std::string, teamapi::ModelPrice> followed;
  if (auto row = teamSnapshot(); row && row->DeckPriced) followed = *row->DeckPriced;
  auto sync = d_.Engine->EnsureModelPrices(ctx.WithTimeout(20s), *wanted, followed);
  if (!sync) {
    if (ctx.Done() || sync.error().Is(teamapi::ErrEngineNotReady())) return;
    applog::Printf("team: 给队伍引擎补写共享模型价格失败: %v", sync.error());
    if (setPriceNote(priceFailNote(sync.error()))) {
      notify("共享模型价格没写进队伍引擎",
             "队员暂按引擎默认倍率计费(偏贵,不会少扣)。下一步:确认队伍引擎在运行后,在小队长控制台点「重新检查」重试。");
    }
    return;
  }
  setPriceNote("");
  if (auto r = persistPriceSync(locked, *sync); !r) applog::Printf("team: 保存价目跟随状态失败: %v", r.error());
  if (!sync->Added.empty() || !sync->Updated.empty() || !sync->Released.empty()) {
    auto list = [](const std::vector<std::string>& v) {
      Json a = Json::array();
      for (const auto& s : v) a.push_back(s);
      return a;
    };
    audit("team.pricing.ensure", Json(),
          Json{{"added", list(sync->Added)}, {"updated", list(sync->Updated)}, {"released", list(sync->Released)}},
          std::nullopt);
  }
}

Result<void> Service::persistPriceSync(bool locked, const teamapi::ModelPriceSync& sync) {
  if (sync.Written.empty() && sync.Released.empty()) return {};
  auto step = [&](teamRow& row) -> Result<void> {
    std::map<std::string, teamapi::ModelPrice> m = row.DeckPriced.value_or(std::map<std::string, teamapi::ModelPrice>{});
    for (const auto& [k, v] : sync.Written) m[k] = v;
    for (const auto& k : sync.Released) m.erase(k);
    if (m.empty()) {
      row.DeckPriced.reset();
    } else {
      row.DeckPriced = std::move(m);
    }
    return {};
  };
  auto r = locked ? mutateLocked(step) : mutate(step);
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace deck::team
