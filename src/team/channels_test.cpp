// The share candidates (URL helpers, the preset guess, the block reasons),
// the shared set kept equal to the captain's choice in the engine and the
// table, and the keys pushed again when they drift.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "team/test_engine.h"

namespace deck::team {
namespace {

using testing::TeamFixture;

TEST(ChannelURLs, TrimHostAndPath) {
  struct Case {
    std::string url, v1, host, port, path;
  };
  const std::vector<Case> cases = {
      {" https://api.x.com/v1/ ", "https://api.x.com", "api.x.com", "443", "/v1"},
      {"http://127.0.0.1:8080/v1//", "http://127.0.0.1:8080", "localhost", "8080", "/v1"},
      {"http://[::1]:9/a/V1", "http://[::1]:9/a/V1", "localhost", "9", "/a/V1"},
      {"HTTP://Host.Example/v1x", "HTTP://Host.Example/v1x", "host.example", "80", "/v1x"},
      {"/v1", "", "", "", "/v1"},
      {"v1", "v1", "", "", "v1"},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimV1(c.url), c.v1) << c.url;
    auto [host, port] = hostPort(c.url);
    EXPECT_EQ(host, c.host) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
    EXPECT_EQ(pathOf(c.url), c.path) << c.url;
  }
}

TEST(PresetForURL, LongestPathOnABoundaryThenTheFirstHostMatch) {
  auto preset = [](std::string id, std::string url) {
    provider::Preset p;
    p.ID = std::move(id);
    p.BaseURL = std::move(url);
    return p;
  };
  const std::vector<provider::Preset> list = {
      preset("templ", "https://{region}.h.example/v1"),
      preset("plain", "https://h.example/api"),
      preset("deeper", "https://h.example/api/coding"),
      preset("local", "http://localhost:1234/v1"),
      preset("other", "https://o.example/"),
  };
  struct Case {
    std::string url, want;
  };
  const std::vector<Case> cases = {
      {"https://h.example/api/coding/v4", "deeper"},
      {"https://h.example/api/codingx", "plain"},
      {"https://h.example/apix", "plain"},  // no boundary: the first preset on the host
      {"https://h.example:8443/api", "plain"},  // the port only counts on localhost
      {"http://127.0.0.1:1234/v1", "local"},
      {"http://127.0.0.1:1235/v1", ""},
      {"https://o.example/anything", "other"},
      {"https://nobody.example/v1", ""},
      {"not a url", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(presetForURLIn(list, c.url), c.want) << c.url;
  EXPECT_EQ(presetForURL("https://api.openai.com/v1"), "openai");
  EXPECT_EQ(presetForURL("https://open.bigmodel.cn/api/coding/paas/v4"), "zhipu-coding");
}

TEST(Resolve, BlockReasonsAndModels) {
  const std::string proxy = "该厂商在中国大陆需要代理才能访问。为避免把你的代理变成队员的翻墙通道,不能共享给队伍。";
  const std::string nokey = "这个渠道没有填写 API key。下一步:先在渠道设置里填上 key,再回来共享。";
  const std::string nomodel = "识别不出这个渠道可用的模型。下一步:在渠道设置里填写默认模型后再共享。";
  struct Case {
    std::string what;
    teamapi::Candidate c;
    bool shareable;
    std::string reason, preset;
    std::vector<std::string> models;
  };
  auto c = [](std::string url, std::string key, std::vector<std::string> models, std::string preset = "") {
    teamapi::Candidate x;
    x.SourceID = "s";
    x.BaseURL = std::move(url);
    x.Key = std::move(key);
    x.Models = std::move(models);
    x.PresetID = std::move(preset);
    return x;
  };
  const std::vector<Case> cases = {
      {"loopback with models", c(" http://127.0.0.1:9/v1 ", "k", {" m1", "m1", "", "m2"}), true, "", "", {"m1", "m2"}},
      {"preset needing a proxy", c("https://api.openai.com/v1", "k", {"m"}), false, proxy, "openai", {"m"}},
      {"own preset fine, URL needs a proxy", c("https://api.anthropic.com", "k", {"m"}, "deepseek"), false, proxy, "deepseek", {"m"}},
      {"no key", c("http://127.0.0.1:9", "  ", {"m"}), false, nokey, "", {"m"}},
      {"no models anywhere", c("http://127.0.0.1:9", "k", {}), false, nomodel, "", {}},
      {"cheap models of the table", c("https://api.siliconflow.cn/v1", "k", {}), true, "", "siliconflow",
       {"Qwen/Qwen2.5-7B-Instruct", "deepseek-ai/DeepSeek-V3"}},
      {"the preset's own models", c("https://api.stepfun.com/v1", "k", {}, "stepfun-plan"), false, nomodel, "stepfun-plan", {}},
      {"proxy wins over a missing key", c("https://api.openai.com/v1", "", {}), false, proxy, "openai", {"gpt-4.1-mini"}},
  };
  for (const auto& k : cases) {
    auto r = resolve(k.c);
    EXPECT_EQ(r.Shareable, k.shareable) << k.what;
    EXPECT_EQ(r.BlockReason, k.reason) << k.what;
    EXPECT_EQ(r.PresetID, k.preset) << k.what;
    EXPECT_EQ(r.Models, k.models) << k.what;
  }
  EXPECT_EQ(resolve(c(" http://127.0.0.1:9/v1 ", "k", {"m"})).BaseURL, "http://127.0.0.1:9/v1");
}

TEST(ChannelTypes, EngineTypeURLAndTopUp) {
  EXPECT_EQ(channelTypes().size(), 13u);
  for (const auto& [id, row] : channelTypes()) EXPECT_FALSE(row.EngineBaseURL.empty()) << id;
  EXPECT_EQ(engineChannelFor("deepseek", "https://x/v1"), std::make_pair(int64_t{43}, std::string("https://api.deepseek.com")));
  EXPECT_EQ(engineChannelFor("openrouter", "https://x"), std::make_pair(int64_t{20}, std::string("https://openrouter.ai/api")));
  EXPECT_EQ(engineChannelFor("", "http://127.0.0.1:9/v1/"), std::make_pair(int64_t{1}, std::string("http://127.0.0.1:9")));
  EXPECT_EQ(engineChannelFor("together", " https://relay.example/v1 "),
            std::make_pair(int64_t{1}, std::string("https://relay.example")));
  auto openrouter = cheapModelsFor("openrouter");
  EXPECT_FALSE(openrouter.empty());
  for (const auto& m : openrouter) EXPECT_NE(m.front(), '(');
  EXPECT_THAT(cheapModelsFor("lmstudio"), ::testing::IsEmpty());  // only a placeholder
  EXPECT_EQ(topUpURLFor("deepseek"), "https://platform.deepseek.com/top_up");
  EXPECT_EQ(topUpURLFor("qwen"), "https://help.aliyun.com/zh/model-studio/");  // the preset's docs
  EXPECT_EQ(topUpURLFor("nope"), "");
  EXPECT_EQ(upstreamKeyHash(" k "), upstreamKeyHash("k"));
  EXPECT_NE(upstreamKeyHash("k"), upstreamKeyHash("k2"));
  EXPECT_EQ(upstreamKeyHash("k").size(), 64u);
}

class SharedChannels : public TeamFixture {
 protected:
  void SetUp() override {
    TeamFixture::SetUp();
    candidates_ = {cand("custom:a", "http://127.0.0.1:9/v1", "key-a", {"m1", "m2"}, "A"),
                   cand("custom:b", "http://127.0.0.1:8/", "key-b", {"m3"}, ""),
                   cand("relay:nokey", "http://127.0.0.1:7", "", {"m"}, "NoKey")};
  }
  std::vector<std::string> storedSources() {
    std::vector<std::string> out;
    auto list = svc_->SharedChannels();
    for (const auto& c : *list) out.push_back(c.SourceID);
    return out;
  }
};

TEST_F(SharedChannels, CandidatesShowReasonsSupportAndShared) {
  kinds_["http://127.0.0.1:9/v1"] = "newapi";
  makeTeam();
  ASSERT_TRUE(svc_->SetSharedChannels(Context(), {"custom:a"}));
  candidates_.push_back(cand("  ", "http://x", "k", {"m"}));
  auto list = svc_->ShareCandidates(Context());
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].SourceID, "custom:a");
  EXPECT_TRUE((*list)[0].Shareable);
  EXPECT_TRUE((*list)[0].BalanceSupported);
  EXPECT_TRUE((*list)[0].Shared);
  EXPECT_FALSE((*list)[1].Shared);
  EXPECT_FALSE((*list)[1].BalanceSupported);
  EXPECT_EQ((*list)[2].BlockReason, "这个渠道没有填写 API key。下一步:先在渠道设置里填上 key,再回来共享。");
  EXPECT_EQ(Json((*list)[1]).dump(),
            R"({"sourceId":"custom:b","name":"custom:b","baseUrl":"http://127.0.0.1:8/","presetId":"","shareable":true,"blockReason":"","balanceSupported":false,"shared":false})");
  candidatesFail_ = true;
  auto bad = svc_->ShareCandidates(Context());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "读取本机渠道失败:store gone。下一步:稍后重试;仍失败请到「渠道」页检查配置");
}

TEST_F(SharedChannels, RefusedBeforeAnythingChanges) {
  auto none = svc_->SetSharedChannels(Context(), {"custom:a"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoTeam()));
  makeTeam();
  engine_->ready = false;
  auto down = svc_->SetSharedChannels(Context(), {"custom:a"});
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Is(teamapi::ErrEngineNotReady()));
  EXPECT_EQ(down.error().message(), "队伍引擎还没准备好。下一步:先在「队伍引擎」里安装并启动引擎,再选择共享渠道");
  engine_->ready = true;
  ASSERT_TRUE(svc_->SetSharedChannels(Context(), {"custom:b"}));
  audits_.clear();
  engine_->upserts.clear();
  auto unknown = svc_->SetSharedChannels(Context(), {"custom:a", "x"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "找不到渠道「x」,可能已被删除。下一步:刷新候选列表后重新勾选");
  auto blocked = svc_->SetSharedChannels(Context(), {"relay:nokey"});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(),
            "渠道「NoKey」不能共享:这个渠道没有填写 API key。下一步:先在渠道设置里填上 key,再回来共享。");
  EXPECT_TRUE(engine_->upserts.empty());
  EXPECT_TRUE(audits_.empty());
  EXPECT_EQ(storedSources(), std::vector<std::string>{"custom:b"});
}

TEST_F(SharedChannels, MirrorsTheChoiceIntoEngineAndTable) {
  makeTeam();
  prices_["m1"] = {3, 15};
  auto set = svc_->SetSharedChannels(Context(), {" custom:a ", "custom:b", "custom:a"});
  ASSERT_TRUE(set) << set.error().message();
  ASSERT_EQ(set->size(), 2u);
  EXPECT_EQ((*set)[0].SourceID, "custom:a");
  EXPECT_EQ((*set)[0].Name, "A");
  EXPECT_EQ((*set)[0].BaseURL, "http://127.0.0.1:9/v1");
  EXPECT_EQ((*set)[0].EngineChannelID, 1);
  EXPECT_EQ((*set)[1].Name, "custom:b");  // no name: its source id
  ASSERT_EQ(engine_->upserts.size(), 2u);
  const auto& spec = engine_->upserts[0].second;
  EXPECT_EQ(engine_->upserts[0].first, 0);
  EXPECT_EQ(spec.Type, 1);
  EXPECT_EQ(spec.BaseURL, "http://127.0.0.1:9");
  EXPECT_EQ(spec.Key, "key-a");
  EXPECT_EQ(spec.Models, (std::vector<std::string>{"m1", "m2"}));
  ASSERT_EQ(auditsOf("team.channels.set").size(), 1u);
  EXPECT_EQ(auditsOf("team.channels.set")[0].before.dump(), "[]");
  EXPECT_EQ(auditsOf("team.channels.set")[0].after.dump(), R"(["custom:a","custom:b"])");
  // The locked price sync ran with the priced model.
  ASSERT_EQ(engine_->priceWants.size(), 1u);
  EXPECT_EQ(engine_->priceWants[0].count("m1"), 1u);

  // Selected again: updated in place, the ack and gate of the row kept.
  const int64_t rowA = (*set)[0].ID;
  ASSERT_TRUE(svc_->AckChannelBalance(rowA, true));
  engine_->upserts.clear();
  auto again = svc_->SetSharedChannels(Context(), {"custom:a"});
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].ID, rowA);
  EXPECT_TRUE((*again)[0].BalanceAcked);
  EXPECT_EQ(engine_->upserts[0].first, 1);
  EXPECT_EQ(engine_->deletes, std::vector<int64_t>{2});
  EXPECT_FALSE(svc_->chanKey("custom:b"));
  EXPECT_TRUE(svc_->chanKey("custom:a"));

  // Nothing chosen: everything goes.
  auto empty = svc_->SetSharedChannels(Context(), {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(engine_->deletes, (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(auditsOf("team.channels.set").back().after.dump(), "[]");
  EXPECT_EQ(auditsOf("team.channels.set").back().before.dump(), R"(["custom:a"])");
}

TEST_F(SharedChannels, AFailedApplyStaysPartialAndIsAudited) {
  makeTeam();
  ASSERT_TRUE(svc_->SetSharedChannels(Context(), {"custom:a"}));
  engine_->deleteFails = "boom";
  auto r = svc_->SetSharedChannels(Context(), {"custom:b"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "从队伍引擎移除渠道「A」失败:boom。下一步:确认引擎在运行后重试");
  EXPECT_EQ(storedSources(), (std::vector<std::string>{"custom:a", "custom:b"}));
  EXPECT_TRUE(auditsOf("team.channels.set").back().err);
  engine_->deleteFails.reset();
  engine_->upsertFails = "no room";
  auto up = svc_->SetSharedChannels(Context(), {"custom:a"});
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), "把渠道「A」同步到队伍引擎失败:no room。下一步:确认引擎在运行后重试");
  EXPECT_EQ(auditsOf("team.channels.set").size(), 3u);
}

TEST_F(SharedChannels, KeysPushedAgainOnlyWhenTheyDrift) {
  makeTeam();
  ASSERT_TRUE(svc_->SetSharedChannels(Context(), {"custom:a", "custom:b"}));
  auto run = [&] {
    engine_->upserts.clear();
    auto r = svc_->RunGate(Context());
    ASSERT_TRUE(r) << r.error().message();
  };
  run();
  EXPECT_TRUE(engine_->upserts.empty()) << "fingerprints known since the choice";

  // A new local key: one upsert with it, audited.
  candidates_[0].Key = "key-a2";
  run();
  ASSERT_EQ(engine_->upserts.size(), 1u);
  EXPECT_EQ(engine_->upserts[0].first, 1);
  EXPECT_EQ(engine_->upserts[0].second.Key, "key-a2");
  auto resync = auditsOf("team.channel.key.resync");
  ASSERT_EQ(resync.size(), 1u);
  EXPECT_EQ(resync[0].target, "custom:a");
  EXPECT_EQ(resync[0].after.dump(), R"({"channel":"A"})");
  run();
  EXPECT_TRUE(engine_->upserts.empty());

  // A restart: every channel once, no audit entry.
  build();
  run();
  EXPECT_EQ(engine_->upserts.size(), 2u);
  EXPECT_EQ(auditsOf("team.channel.key.resync").size(), 1u);

  // A failing push keeps the old fingerprint, so the next run tries again.
  candidates_[1].Key = "key-b2";
  engine_->upsertFails = "down";
  run();
  EXPECT_EQ(engine_->upserts.size(), 1u);
  ASSERT_EQ(auditsOf("team.channel.key.resync").size(), 2u);
  EXPECT_TRUE(auditsOf("team.channel.key.resync")[1].err);
  engine_->upsertFails.reset();
  run();
  EXPECT_EQ(engine_->upserts.size(), 1u);

  // An edited local URL is left alone.
  candidates_[0].BaseURL = "http://127.0.0.1:10/v1";
  candidates_[0].Key = "key-a3";
  run();
  EXPECT_TRUE(engine_->upserts.empty());
}

TEST_F(SharedChannels, TheRowFollowsANewEngineIDAndALostChannelIsMadeAgain) {
  makeTeam();
  ASSERT_TRUE(svc_->SetSharedChannels(Context(), {"custom:a"}));
  build();
  engine_->changeIDOnUpdate = true;
  ASSERT_TRUE(svc_->RunGate(Context()));
  EXPECT_EQ((*svc_->SharedChannels())[0].EngineChannelID, 2);
  engine_->changeIDOnUpdate = false;

  // The engine was set up anew: its channel ids are forgotten.
  ASSERT_TRUE(svc_->store().clearChannelEngineIDs());
  engine_->upserts.clear();
  auto gate = svc_->RunGate(Context());
  ASSERT_TRUE(gate);
  ASSERT_EQ(engine_->upserts.size(), 1u);
  EXPECT_EQ(engine_->upserts[0].first, 0);
  EXPECT_EQ(engine_->upserts[0].second.Key, "key-a");
  EXPECT_EQ((*svc_->SharedChannels())[0].EngineChannelID, 3);
  EXPECT_TRUE(gate->Channels[0].Gate.TestOK);
  EXPECT_EQ(auditsOf("team.channel.key.resync").back().after.dump(), R"({"channel":"A","recreated":true})");
}

}  // namespace
}  // namespace deck::team
