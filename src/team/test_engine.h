// For the team service's tests: an engine kept in memory (tokens, channels,
// the budget, price writes) with switches for its failures, and a fixture
// that builds the service over a temporary deck.db with a settable clock.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/testutil.h"
#include "team/service.h"

namespace deck::team::testing {

class MemEngine final : public teamapi::Engine {
 public:
  bool ready = true;
  std::string instance = "gen-1";
  double remaining = 0;
  std::map<int64_t, teamapi::MemberToken> tokens;
  struct Chan {
    teamapi::ChannelSpec spec;
  };
  std::map<int64_t, Chan> channels;
  int64_t nextChannel = 1;
  std::vector<std::pair<int64_t, teamapi::ChannelSpec>> upserts;  // (id asked, channel)
  std::vector<int64_t> deletes;
  std::optional<std::string> upsertFails, deleteFails, listFails, tokenFails;
  std::map<int64_t, Result<int64_t>> tests;  // per engine channel id; a missing one answers 100 ms
  std::vector<std::map<std::string, teamapi::ModelPrice>> priceWants;
  Result<teamapi::ModelPriceSync> priceAnswer = teamapi::ModelPriceSync{};
  bool changeIDOnUpdate = false;

  std::string BaseURL() const override { return "http://127.0.0.1:19190"; }
  Result<double> BudgetRemainingUSD(const Context&) override {
    if (!ready) return Fail(teamapi::ErrEngineNotReady());
    return remaining;
  }
  // Tokens made by CreateToken: what they were made from, keys ("sk-" + name) and a switch to fail.
  std::vector<teamapi::TokenSpec> created;
  std::map<int64_t, std::string> keys;
  std::optional<std::string> createFails, keyFails;
  int64_t nextToken = 100;
  std::function<void()> onCreate;  // runs after a token is made, before it is answered
  mutable std::mutex mu;  // joins may race from two threads
  Result<CreatedToken> CreateToken(const Context&, const teamapi::TokenSpec& spec) override {
    std::lock_guard lock(mu);
    if (!ready) return Fail(teamapi::ErrEngineNotReady());
    if (createFails) return Fail(Error(*createFails));
    created.push_back(spec);
    const int64_t id = nextToken++;
    auto& t = tokens[id];
    t.ID = id;
    t.Name = spec.Name;
    t.Status = 1;
    t.RemainQuota = teamapi::USDToUnits(spec.QuotaUSD);
    keys[id] = "sk-key" + std::to_string(id);
    if (onCreate) onCreate();
    return CreatedToken{t, keys[id]};
  }
  Result<void> DeleteChannel(const Context&, int64_t id) override {
    if (!ready) return Fail(teamapi::ErrEngineNotReady());
    if (deleteFails) return Fail(Error(*deleteFails));
    deletes.push_back(id);
    channels.erase(id);
    return {};
  }
  std::vector<int64_t> tokenDeletes;
  Result<void> DeleteToken(const Context&, int64_t id) override {
    std::lock_guard lock(mu);
    tokenDeletes.push_back(id);
    tokens.erase(id);
    return {};
  }
  Result<teamapi::ModelPriceSync> EnsureModelPrices(const Context&, const std::map<std::string, teamapi::ModelPrice>& want,
                                                    const std::map<std::string, teamapi::ModelPrice>&) override {
    if (!ready) return Fail(teamapi::ErrEngineNotReady());
    priceWants.push_back(want);
    return priceAnswer;
  }
  Result<std::string> InstanceID() override { return instance; }
  Result<std::vector<teamapi::ChannelInfo>> ListChannels(const Context&) override { return std::vector<teamapi::ChannelInfo>{}; }
  Result<std::vector<teamapi::MemberToken>> ListTokens(const Context&) override {
    if (!ready) return Fail(teamapi::ErrEngineNotReady());
    if (listFails) return Fail(Error(*listFails));
    std::vector<teamapi::MemberToken> out;
    for (const auto& [id, t] : tokens) out.push_back(t);
    return out;
  }
  bool Ready() const override { return ready; }
  Result<void> SetBudgetUSD(const Context&, double usd) override {
    if (!ready) return Fail(teamapi::ErrEngineNotReady());
    remaining = usd;
    return {};
  }
  std::vector<std::pair<int64_t, bool>> enables;
  Result<void> SetTokenEnabled(const Context&, int64_t id, bool enabled) override {
    if (!ready) return Fail(teamapi::ErrEngineNotReady());
    if (tokenFails) return Fail(Error(*tokenFails));
    enables.emplace_back(id, enabled);
    tokens[id].Status = enabled ? 1 : 2;
    return {};
  }
  std::vector<std::pair<int64_t, double>> quotas;
  Result<void> SetTokenQuotaUSD(const Context&, int64_t id, double usd) override {
    if (!ready) return Fail(teamapi::ErrEngineNotReady());
    if (tokenFails) return Fail(Error(*tokenFails));
    quotas.emplace_back(id, usd);
    tokens[id].RemainQuota = teamapi::USDToUnits(usd);
    return {};
  }
  Result<int64_t> TestChannel(const Context&, int64_t id, std::string_view) override {
    if (!ready) return Fail(teamapi::ErrEngineNotReady());
    if (auto it = tests.find(id); it != tests.end()) return it->second;
    return int64_t{100};
  }
  Result<std::string> TokenKey(const Context&, int64_t id) override {
    std::lock_guard lock(mu);
    if (keyFails) return Fail(Error(*keyFails));
    if (auto it = keys.find(id); it != keys.end()) return it->second;
    return std::string("sk-x");
  }
  Result<int64_t> UpsertChannel(const Context&, const teamapi::ChannelSpec& spec, int64_t id) override {
    if (!ready) return Fail(teamapi::ErrEngineNotReady());
    upserts.emplace_back(id, spec);
    if (upsertFails) return Fail(Error(*upsertFails));
    if (id > 0 && !changeIDOnUpdate) {
      channels[id].spec = spec;
      return id;
    }
    const int64_t nid = nextChannel++;
    channels[nid].spec = spec;
    return nid;
  }

  void token(int64_t id, int64_t used, int64_t remain = 0) {
    auto& t = tokens[id];
    t.ID = id;
    t.Status = 1;
    t.UsedQuota = used;
    t.RemainQuota = remain;
  }
};

struct Audited {
  std::string action, target;
  Json before, after;
  std::optional<Error> err;
};

// A history that answers the trends it was given and keeps what was recorded.
class MemHist final : public BalanceHist {
 public:
  std::map<std::string, BalanceTrend> trends;
  std::vector<std::tuple<std::string, std::string, double>> recorded;
  Result<bool> Record(std::string_view id, std::string_view currency, double amount, const Time&) override {
    recorded.emplace_back(std::string(id), std::string(currency), amount);
    return true;
  }
  std::optional<BalanceTrend> Trend(std::string_view id) const override {
    auto it = trends.find(std::string(id));
    if (it == trends.end()) return std::nullopt;
    return it->second;
  }
};

class TeamFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db::Open(dir_.path());
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    build();
  }
  // The service again over the same database (a program restart).
  void build() {
    if (svc_) svc_->Close();
    svc_.reset();
    Deps d;
    d.DB = db_;
    d.Engine = engine_;
    d.Candidates = [this](const Context&) -> Result<std::vector<teamapi::Candidate>> {
      if (candidatesFail_) return Fail(Error("store gone"));
      return candidates_;
    };
    d.Audit = [this](const std::string& a, const std::string& target, const Json& b, const Json& af, const std::optional<Error>& e) {
      audits_.push_back({a, target, b, af, e});
    };
    d.Notify = [this](const std::string& title, const std::string& body) { notes_.push_back(title + "|" + body); };
    d.Now = [this] { return clock_; };
    d.KindFor = [this](std::string_view preset, std::string_view url) {
      auto it = kinds_.find(std::string(url));
      if (it != kinds_.end()) return it->second;
      return std::string(preset == "deepseek" ? "deepseek" : "");
    };
    d.Balance = [this](const Context&, std::string_view kind, std::string_view url, std::string_view) {
      BalanceResult r;
      if (auto it = balances_.find(std::string(url)); it != balances_.end()) r = it->second;
      r.Kind = std::string(kind);
      return r;
    };
    d.Prices = [this](std::string_view m) -> std::optional<teamapi::ModelPrice> {
      auto it = prices_.find(std::string(m));
      if (it == prices_.end()) return std::nullopt;
      return it->second;
    };
    d.Interfaces = [this]() -> Result<std::vector<teamapi::NetIface>> { return ifaces_; };
    d.BalanceHist = hist_;
    d.PatrolInterval = patrol_;
    d.Rand = [this](size_t n) -> Result<std::string> {
      std::string out(n, '\0');
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(randSeed_++);
      return out;
    };
    auto s = Service::New(std::move(d));
    ASSERT_TRUE(s) << s.error().message();
    svc_ = std::move(*s);
  }
  void makeTeam(double budget = 0, std::string reach = "", std::string url = "") {
    TeamSettings s;
    s.Name = "测试队";
    s.BudgetUSD = budget;
    s.Reach = std::move(reach);
    s.PublicURL = std::move(url);
    auto r = svc_->Save(Context(), s);
    ASSERT_FALSE(r.Err) << r.Err->message();
  }
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const auto& a : audits_) out.push_back(a.action);
    return out;
  }
  std::vector<Audited> auditsOf(std::string_view action) const {
    std::vector<Audited> out;
    for (const auto& a : audits_) {
      if (a.action == action) out.push_back(a);
    }
    return out;
  }
  static teamapi::Candidate cand(std::string id, std::string url, std::string key, std::vector<std::string> models = {},
                                 std::string name = "") {
    teamapi::Candidate c;
    c.SourceID = std::move(id);
    c.Name = name.empty() ? c.SourceID : std::move(name);
    c.BaseURL = std::move(url);
    c.Key = std::move(key);
    c.Models = std::move(models);
    return c;
  }

  testutil::TempDir dir_{"team-svc"};
  std::shared_ptr<db::DB> db_;
  std::shared_ptr<MemEngine> engine_ = std::make_shared<MemEngine>();
  std::shared_ptr<MemHist> hist_ = std::make_shared<MemHist>();
  std::unique_ptr<Service> svc_;
  std::vector<teamapi::Candidate> candidates_;
  bool candidatesFail_ = false;
  std::map<std::string, std::string> kinds_;          // base URL -> balance kind
  std::map<std::string, BalanceResult> balances_;     // base URL -> reading
  std::map<std::string, teamapi::ModelPrice> prices_;
  std::vector<teamapi::NetIface> ifaces_;
  std::vector<Audited> audits_;
  std::vector<std::string> notes_;
  Time clock_ = Time::FromUnix(1740816000);  // 2025-03-01T08:00:00Z
  uint8_t randSeed_ = 1;
  std::chrono::milliseconds patrol_{0};  // the service's default when 0
};

}  // namespace deck::team::testing
