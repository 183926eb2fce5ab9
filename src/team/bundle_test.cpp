// Team templates: the text's exact form, the pasted forms it is read from and
// the limits it is held to, the channel hint matching, and an import into no
// team, into an existing one and with the engine stopped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "team/test_engine.h"

namespace deck::team {
namespace {

using testing::TeamFixture;
using ::testing::UnorderedElementsAre;

std::string hintsJSON(size_t hints, size_t modelsInFirst) {
  std::string s = "[";
  for (size_t i = 0; i < hints; ++i) {
    if (i) s += ",";
    s += R"({"name":"x")";
    if (i == 0 && modelsInFirst) {
      s += R"(,"models":[)";
      for (size_t k = 0; k < modelsInFirst; ++k) s += (k ? "," : "") + std::string("\"m") + std::to_string(k) + "\"";
      s += "]";
    }
    s += "}";
  }
  return s + "]";
}

std::string modelsJSON(size_t n) {
  std::string s = "[";
  for (size_t k = 0; k < n; ++k) s += (k ? "," : "") + std::string("\"m") + std::to_string(k) + "\"";
  return s + "]";
}

TEST(Bundle, EncodesCompactInFieldOrderWithGoEscapes) {
  TeamBundle b;
  b.V = 1;
  b.Name = "A<B&C>";
  b.BudgetUSD = 20;
  b.DefaultMemberQuotaUSD = 2.5;
  b.MinBalanceCNY = 5;
  b.MinBalanceUSD = 1;
  b.Pack = teamapi::PackSource{"git", "https://git.example/team/pack.git", "", ""};
  b.Channels = {{"OpenAI Main", "", {"gpt-4o"}}, {"ds", "deepseek", {}}};
  auto text = encodeBundle(b);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            R"({"v":1,"name":"A\u003cB\u0026C\u003e","budgetUsd":20,"defaultMemberQuotaUsd":2.5,"minBalanceCny":5,)"
            R"("minBalanceUsd":1,"keepAwake":false,"pack":{"kind":"git","locator":"https://git.example/team/pack.git"},)"
            R"("channels":[{"name":"OpenAI Main","models":["gpt-4o"]},{"name":"ds","presetId":"deepseek"}]})");
  auto back = parseBundle(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Name, "A<B&C>");
  EXPECT_EQ(back->Channels.size(), 2u);
  EXPECT_EQ(back->Pack->Locator, "https://git.example/team/pack.git");

  TeamBundle big;
  big.V = 1;
  big.Message = std::string(kBundleMaxBytes, 'x');
  auto tooBig = encodeBundle(big);
  ASSERT_FALSE(tooBig);
  EXPECT_THAT(tooBig.error().message(), ::testing::StartsWith("队伍模板过大("));
  EXPECT_THAT(tooBig.error().message(), ::testing::HasSubstr(" 字节)。下一步:减少共享渠道或默认模型后再导出"));
}

TEST(Bundle, ParsesJSONAndThreeBase64FormsAndRefusesTheRest) {
  const std::string js = R"({"v":1,"name":"队>","budgetUsd":3,"channels":[{"name":"c"}]})";
  std::string wrapped;
  const std::string std64 = StdEncoding.Encode(js);
  for (size_t i = 0; i < std64.size(); i += 16) wrapped += std64.substr(i, 16) + "\r\n";
  std::string longText = std::string(kBundleMaxBytes + 1, ' ');
  longText[0] = 'x';
  longText.back() = 'y';
  struct Case {
    std::string name, text, err;  // err empty: parses to the bundle above
  };
  const std::vector<Case> cases = {
      {"json", "  " + js + "\n", ""},
      {"std base64", StdEncoding.Encode(js), ""},
      {"base64url raw", RawURLEncoding.Encode(js), ""},
      {"base64url padded", URLEncoding.Encode(js), ""},
      {"wrapped", wrapped, ""},
      {"member names in other case", R"({"V":1,"NAME":"队>","BudgetUSD":3,"Channels":[{"NAME":"c"}],"extra":[1]})", ""},
      {"blank", " \n\t ", "粘贴内容为空。下一步:从另一位队长处复制队伍模板后再导入"},
      {"too long", longText, "粘贴内容过长(上限 65536 字节)。下一步:确认复制的是完整模板"},
      {"base64 of no json", StdEncoding.Encode("hello there"), "无法识别队伍模板。下一步:确认复制的是导出的完整 JSON 或 Base64 文本"},
      {"garbage", "not a template", "无法识别队伍模板。下一步:确认复制的是导出的完整 JSON 或 Base64 文本"},
      {"array", "[1,2]", "队伍模板格式不对。下一步:确认复制的是导出的完整内容"},
      {"wrong type", R"({"v":1,"budgetUsd":"3"})", "队伍模板格式不对。下一步:确认复制的是导出的完整内容"},
      {"fractional version", R"({"v":1.5})", "队伍模板格式不对。下一步:确认复制的是导出的完整内容"},
      {"version 2", R"({"v":2})", "不支持的队伍模板版本 2。下一步:升级 Deck 后再导入,或请对方用当前版本重新导出"},
      {"no version", R"({"name":"a"})", "不支持的队伍模板版本 0。下一步:升级 Deck 后再导入,或请对方用当前版本重新导出"},
      {"negative budget", R"({"v":1,"budgetUsd":-1})", "模板里的金额无效。下一步:请对方检查预算/额度/阈值后重新导出"},
      {"negative threshold", R"({"v":1,"minBalanceCny":-1})", "模板里的金额无效。下一步:请对方检查预算/额度/阈值后重新导出"},
      {"64 default models", R"({"v":1,"defaultModels":)" + modelsJSON(64) + "}", "-"},
      {"65 default models", R"({"v":1,"defaultModels":)" + modelsJSON(65) + "}", "模板默认模型过多(上限 64)。下一步:请对方精简后再导出"},
      {"32 hints", R"({"v":1,"channels":)" + hintsJSON(32, 0) + "}", "-"},
      {"33 hints", R"({"v":1,"channels":)" + hintsJSON(33, 0) + "}", "模板渠道提示过多(上限 32)。下一步:请对方精简后再导出"},
      {"hint with 64 models", R"({"v":1,"channels":)" + hintsJSON(1, 64) + "}", "-"},
      {"hint with 65 models", R"({"v":1,"channels":)" + hintsJSON(1, 65) + "}", "渠道 \"x\" 的模型过多。下一步:请对方精简后再导出"},
      {"bad pack", R"({"v":1,"pack":{"kind":"ftp","locator":"x"}})", "模板里的资料包来源无效:"},
  };
  for (const auto& c : cases) {
    auto b = parseBundle(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(b) << c.name << ": " << b.error().message();
      EXPECT_EQ(b->Name, "队>") << c.name;
      EXPECT_EQ(b->BudgetUSD, 3) << c.name;
      ASSERT_EQ(b->Channels.size(), 1u) << c.name;
      EXPECT_EQ(b->Channels[0].Name, "c") << c.name;
    } else if (c.err == "-") {
      EXPECT_TRUE(b) << c.name << ": " << b.error().message();
    } else {
      ASSERT_FALSE(b) << c.name;
      EXPECT_THAT(b.error().message(), ::testing::StartsWith(c.err)) << c.name;
    }
  }
}

TEST(Bundle, MatchesByPresetThenFoldedNameEachCandidateOnce) {
  auto cand = [](std::string id, std::string name, std::string preset, bool shareable = true) {
    resolvedCandidate c;
    c.SourceID = std::move(id);
    c.Name = std::move(name);
    c.PresetID = std::move(preset);
    c.Shareable = shareable;
    return c;
  };
  const std::vector<resolvedCandidate> cands = {
      cand("custom:1", "openai main", ""),       cand("custom:2", "DeepSeek A", "deepseek"),
      cand("custom:3", "DeepSeek B", "deepseek"), cand("relay:x", "Blocked", "kimi", false),
      cand("custom:4", " ΣΊΣΥΦΟΣ ", ""),
  };
  struct Case {
    std::string name, preset;
    std::set<std::string> taken;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"OpenAI Main", "", {}, "custom:1"},
      {"  OPENAI MAIN ", "", {}, "custom:1"},
      {"OpenAI Main", "", {"custom:1"}, std::nullopt},
      {"anything", "deepseek", {}, "custom:2"},
      {"anything", " deepseek ", {"custom:2"}, "custom:3"},
      {"anything", "deepseek", {"custom:2", "custom:3"}, std::nullopt},
      {"openai main", "deepseek", {"custom:2", "custom:3"}, "custom:1"},  // no free preset: the name
      {"DeepSeek B", "deepseek", {}, "custom:2"},                         // the preset before any name
      {"Blocked", "kimi", {}, std::nullopt},                              // never an unshareable one
      {"σίσυφος", "", {}, "custom:4"},
      {"", "", {}, std::nullopt},
      {"DeepSeek", "DEEPSEEK", {}, std::nullopt},  // the preset byte for byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchBundleChannel(c.name, c.preset, {}, c.taken, cands), c.want) << c.name << "/" << c.preset;
  }
  EXPECT_EQ(displayHint("  a ", "p", {}), "a");
  EXPECT_EQ(displayHint(" ", " p ", {}), "p");
  EXPECT_EQ(displayHint("", "", {}), "(未命名渠道)");
}

class BundleService : public TeamFixture {};

TEST_F(BundleService, ExportWithoutTeamFailsThenCarriesTheTeamAndItsHints) {
  auto none = svc_->ExportBundle();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoTeam()));

  TeamSettings s;
  s.Name = "A<B";
  s.BudgetUSD = 12;
  s.Pack = teamapi::PackSource{"git", "https://git.example/p.git", "", ""};
  ASSERT_FALSE(svc_->Save(Context(), s).Err);
  auto bare = svc_->ExportBundle();
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->Text.find("channels"), std::string::npos);
  EXPECT_EQ(bare->Text.find("defaultModels"), std::string::npos);
  EXPECT_NE(bare->Text.find(R"("name":"A\u003cB")"), std::string::npos) << bare->Text;

  candidates_ = {cand("custom:1", "http://127.0.0.1:9/v1", "sk-1", {"m1"}, "OpenAI Main")};
  ASSERT_TRUE(svc_->SetSharedChannels(Context(), {"custom:1"}));
  auto out = svc_->ExportBundle();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_NE(out->Text.find(R"("channels":[{"name":"OpenAI Main","models":["m1"]}])"), std::string::npos) << out->Text;
  EXPECT_EQ(out->Text.find("sk-1"), std::string::npos);
  EXPECT_EQ(out->Text.find("127.0.0.1"), std::string::npos);
  auto exports = auditsOf("team.bundle.export");
  ASSERT_EQ(exports.size(), 2u);
  EXPECT_EQ(exports[1].after, (Json{{"channels", 1}, {"models", 0}}));
}

TEST_F(BundleService, ImportCreatesTheTeamAndTicksMatches) {
  candidates_ = {cand("custom:1", "http://127.0.0.1:9/v1", "sk-1", {"m1"}, "openai main"),
                 cand("custom:2", "http://127.0.0.1:9/v1", "sk-2", {"m2"}, "other")};
  const std::string text =
      R"({"v":1,"name":"A<B","budgetUsd":12,"pack":{"kind":"git","locator":"https://git.example/p.git"},)"
      R"("channels":[{"name":"OpenAI Main"},{"name":"gone"}]})";
  auto r = svc_->ApplyBundle(Context(), StdEncoding.Encode(text));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->CreatedTeam);
  EXPECT_EQ(r->MatchedChannels, std::vector<std::string>{"OpenAI Main"});
  EXPECT_EQ(r->Unmatched, std::vector<std::string>{"gone"});
  auto t = svc_->Team();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Name, "A<B");
  EXPECT_EQ(t->Reach, "lan");
  EXPECT_EQ(t->BudgetUSD, 12);
  ASSERT_TRUE(t->Pack);
  auto shared = svc_->SharedChannels();
  ASSERT_TRUE(shared);
  ASSERT_EQ(shared->size(), 1u);
  EXPECT_EQ((*shared)[0].SourceID, "custom:1");
  auto applied = auditsOf("team.bundle.apply");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].after, (Json{{"created", true}, {"matched", {"OpenAI Main"}}, {"unmatched", {"gone"}}}));

  // Refused texts save nothing.
  for (const char* bad : {R"({"v":2,"name":"x"})", R"({"v":1,"budgetUsd":-1})", " "}) {
    EXPECT_FALSE(svc_->ApplyBundle(Context(), bad)) << bad;
  }
  EXPECT_EQ(svc_->Team()->BudgetUSD, 12);
}

TEST_F(BundleService, ImportIntoAnExistingTeamKeepsItsIdentityAndShares) {
  TeamSettings s;
  s.Name = "原队";
  s.Message = "老留言";
  s.Reach = "byo";
  s.PublicURL = "https://team.example";
  s.Pack = teamapi::PackSource{"git", "https://git.example/old.git", "", ""};
  ASSERT_FALSE(svc_->Save(Context(), s).Err);
  candidates_ = {cand("custom:1", "http://127.0.0.1:9/v1", "sk-1", {"m1"}, "kept"),
                 cand("custom:2", "http://127.0.0.1:9/v1", "sk-2", {"m2"}, "new one")};
  ASSERT_TRUE(svc_->SetSharedChannels(Context(), {"custom:1"}));

  auto r = svc_->ApplyBundle(Context(), R"({"v":1,"name":"别的队","message":"  ","budgetUsd":7,"channels":[{"name":"NEW ONE"}]})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->CreatedTeam);
  auto t = svc_->Team();
  EXPECT_EQ(t->Name, "原队");
  EXPECT_EQ(t->Message, "老留言");
  EXPECT_EQ(t->Reach, "byo");
  EXPECT_EQ(t->PublicURL, "https://team.example");
  EXPECT_EQ(t->BudgetUSD, 7);
  ASSERT_TRUE(t->Pack);
  EXPECT_EQ(t->Pack->Locator, "https://git.example/old.git");
  auto shared = svc_->SharedChannels();
  ASSERT_TRUE(shared);
  std::vector<std::string> ids;
  for (const auto& ch : *shared) ids.push_back(ch.SourceID);
  EXPECT_THAT(ids, UnorderedElementsAre("custom:1", "custom:2"));

  // Engine stopped: saved, every hint unmatched, the note, nothing shared changes.
  engine_->ready = false;
  auto stopped = svc_->ApplyBundle(Context(), R"({"v":1,"message":"新留言","budgetUsd":9,"channels":[{"name":"kept"},{"presetId":"p"},{}]})");
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_FALSE(stopped->MatchedChannels.has_value());
  EXPECT_EQ(stopped->Unmatched, (std::vector<std::string>{"kept", "p", "(未命名渠道)"}));
  EXPECT_EQ(stopped->Note, "设置已导入,但队伍引擎未就绪,共享渠道提示未自动勾选。下一步:启动引擎后在「共享渠道」里按提示勾选,或再次粘贴导入");
  EXPECT_EQ(Json(*stopped)["matchedChannels"], Json());
  EXPECT_EQ(svc_->Team()->BudgetUSD, 9);
  EXPECT_EQ(svc_->Team()->Message, "新留言");
  EXPECT_EQ(svc_->SharedChannels()->size(), 2u);
}

}  // namespace
}  // namespace deck::team
