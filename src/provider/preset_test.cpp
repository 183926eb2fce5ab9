/*
 * Checks the preset table end to end: what the built-in table holds, which preset documents the
 * parser accepts or refuses and with what exact message, and how an overlay changes the active
 * table. Document tests start from a small valid JSON value, edit one part, dump it to text and
 * parse it, so a failure points at the edited part. Table tests read and change one overlay shared
 * by the whole process, so the fixture clears it after each of them. Expected versions, counts and
 * positions depend on the built-in table and have to move with it.
 */
#include "provider/preset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace deck::provider {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

Json MinimalPreset(const std::string& id) {
  return Json{{"id", id},
              {"name", "Vendor " + id},
              {"icon", "x"},
              {"iconColor", "#A1b2C3"},
              {"category", "proxy"},
              {"baseUrl", "https://" + id + ".example.com/v1"},
              {"keyFormat", "..."},
              {"docsUrl", ""},
              {"models", "m1"},
              {"description", "d"},
              {"freeTier", false},
              {"needsProxy", false}};
}

// The default version equals that of the built-in table. No modelFamilies key is written, so tests
// of family or wire name rules have to add it themselves.
Json Doc(std::vector<Json> presets, int64_t version = 2026101302) {
  Json list = Json::array();
  for (auto& p : presets) list.push_back(std::move(p));
  return Json{{"schema", 1}, {"version", version}, {"presets", std::move(list)}};
}

// Goes through text rather than handing over the JSON value, so these tests run the same entry
// point as raw documents.
Result<PresetDoc> ParseJSON(const Json& j) { return ParsePresetDoc(j.dump()); }

// An empty result means the document was accepted, so comparing with "" is how the tests below
// assert success.
std::string ErrorOf(const Json& j) {
  auto doc = ParseJSON(j);
  return doc ? std::string() : doc.error().message();
}

class PresetTableTest : public ::testing::Test {
 protected:
  // Without this, an overlay left by one test would change the versions, counts and positions that
  // the next one reads.
  void TearDown() override { ClearPresetOverlay(); }
};

// id, category, group/region/plan, endpoint protocols, free, proxy, balanceKind.
struct Row {
  const char* id;
  const char* category;
  const char* grp;
  const char* region;
  const char* plan;
  // Compared in order; an empty list means the preset has no endpoints of its own.
  std::vector<std::string> protocols;
  bool free;
  bool proxy;
  const char* balance;
};

// Compares the table row by row by position, then spot-checks values the rows don't carry.
// Inserting a preset in the middle shifts the later rows and can also break the overlay test,
// which expects "kimi" at index 8 and 41 entries after one addition.
TEST_F(PresetTableTest, CarriedTableHasTheFortyPresetsInOrder) {
  ASSERT_TRUE(InitPresets());
  const std::vector<Row> want = {
      {"anthropic", "official", "anthropic", "global", "payg", {"anthropic"}, false, true, ""},
      {"openai", "official", "openai", "global", "payg", {"openai"}, false, true, ""},
      {"google", "official", "google", "global", "payg", {"gemini", "openai"}, true, true, ""},
      {"mistral", "official", "mistral", "global", "payg", {}, false, true, ""},
      {"xai", "official", "xai", "global", "payg", {}, false, true, ""},
      {"cohere", "official", "cohere", "global", "payg", {}, false, true, ""},
      {"deepseek", "china", "deepseek", "cn", "payg", {"openai", "anthropic"}, false, false, "deepseek"},
      {"zhipu", "china", "zhipu", "cn", "payg", {"openai"}, false, false, ""},
      {"kimi", "china", "kimi", "cn", "payg", {"openai", "anthropic"}, false, false, "moonshot"},
      {"qwen", "china", "qwen", "cn", "payg", {"openai", "anthropic"}, false, false, ""},
      {"baidu", "china", "baidu", "cn", "payg", {}, false, false, ""},
      {"minimax", "china", "minimax", "cn", "payg", {}, false, false, ""},
      {"doubao", "china", "doubao", "cn", "payg", {}, false, false, ""},
      {"yi", "china", "yi", "cn", "payg", {}, false, false, ""},
      {"stepfun", "china", "stepfun", "cn", "payg", {}, false, false, ""},
      {"openrouter", "proxy", "openrouter", "global", "payg", {}, true, true, "openrouter"},
      {"together", "proxy", "together", "global", "payg", {}, false, true, ""},
      {"groq", "proxy", "groq", "global", "payg", {}, true, true, ""},
      {"fireworks", "proxy", "fireworks", "global", "payg", {}, false, true, ""},
      {"siliconflow", "proxy", "siliconflow", "cn", "payg", {}, false, false, "siliconflow"},
      {"kavra", "proxy", "kavra", "cn", "payg", {}, false, false, "newapi"},
      {"azure", "cloud", "", "", "", {}, false, false, ""},
      {"bedrock", "cloud", "", "", "", {}, false, false, ""},
      {"vertex", "cloud", "", "", "", {}, false, false, ""},
      {"ollama", "self-hosted", "", "", "", {}, false, false, ""},
      {"lmstudio", "self-hosted", "", "", "", {}, false, false, ""},
      {"vllm", "self-hosted", "", "", "", {}, false, false, ""},
      {"zhipu-coding", "china", "zhipu", "cn", "coding", {"openai", "anthropic"}, false, false, ""},
      {"zai", "official", "zai", "global", "payg", {"openai"}, false, false, ""},
      {"zai-coding", "official", "zai", "global", "coding", {"openai", "anthropic"}, false, false, ""},
      {"kimi-global", "official", "kimi", "global", "payg", {"openai"}, false, false, ""},
      {"kimi-code", "china", "kimi", "cn", "coding", {"openai", "anthropic"}, false, false, ""},
      {"kimi-code-global", "official", "kimi", "global", "coding", {"openai", "anthropic"}, false, false, ""},
      {"qwen-coding", "china", "qwen", "cn", "coding", {"openai", "anthropic"}, false, false, ""},
      {"qwen-coding-intl", "official", "qwen", "global", "coding", {"openai"}, false, false, ""},
      {"qwen-intl", "official", "qwen", "global", "payg", {"openai"}, false, false, ""},
      {"stepfun-plan", "china", "stepfun", "cn", "coding", {"openai", "anthropic"}, false, false, ""},
      {"doubao-coding", "china", "doubao", "cn", "coding", {"openai", "anthropic"}, false, false, ""},
      {"hunyuan", "china", "hunyuan", "cn", "payg", {"openai"}, false, false, ""},
      {"spark", "china", "spark", "cn", "payg", {"openai"}, false, false, ""},
  };
  const auto presets = Presets();
  // Has to stop the test on a mismatch, because the loop below indexes both lists with the same i.
  ASSERT_EQ(presets.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const Preset& p = presets[i];
    const Row& w = want[i];
    SCOPED_TRACE(p.ID);
    EXPECT_EQ(p.ID, w.id);
    EXPECT_EQ(p.Category, w.category);
    EXPECT_EQ(p.Group, w.grp);
    EXPECT_EQ(p.Region, w.region);
    EXPECT_EQ(p.Plan, w.plan);
    // Flattens the endpoints to their protocol names so that order counts too: google has to list
    // gemini before openai.
    std::vector<std::string> protocols;
    for (const auto& e : p.Endpoints) protocols.push_back(e.Protocol);
    EXPECT_EQ(protocols, w.protocols);
    // This is stricter than the document rule, which accepts a base address equal to any one of
    // the endpoints. Here it has to be the first, and the entry also has to name a source.
    if (!p.Endpoints.empty()) {
      EXPECT_EQ(p.Endpoints.front().BaseURL, p.BaseURL) << "first endpoint is the base address's";
      EXPECT_FALSE(p.Source.empty());
    }
    EXPECT_EQ(p.FreeTier, w.free);
    EXPECT_EQ(p.NeedsProxy, w.proxy);
    EXPECT_EQ(p.BalanceKind, w.balance);
    // Wire names and extra body fields are expected to be absent from the whole built-in table;
    // the tests that need them add them to their own presets.
    EXPECT_TRUE(p.WireNames.empty());
    EXPECT_TRUE(p.ExtraBody.empty());
  }
  // A new table version also changes the default in Doc and the numbers inside the messages
  // expected by OverlayVersionRules.
  EXPECT_EQ(PresetVersion(), 2026101302);

  EXPECT_EQ(PresetByID("vertex")->KeyFormat, "(service account)");
  EXPECT_EQ(PresetByID("ollama")->BaseURL, "http://localhost:11434/v1");
  EXPECT_EQ(PresetByID("lmstudio")->BaseURL, "http://localhost:1234/v1");
  EXPECT_EQ(PresetByID("vllm")->BaseURL, "http://localhost:8000/v1");
  EXPECT_EQ(PresetByID("spark")->KeyFormat, "APIPassword");
  EXPECT_EQ(PresetByID("kimi-code")->Models, "kimi-for-coding");
  EXPECT_EQ(PresetByID("kavra")->Models, "deepseek-chat,claude-sonnet-4-20250514,gpt-4.1-mini");
  EXPECT_EQ(PresetByID("kavra")->Description, "Kavra 统一网关 — 一次充值用所有模型");
  // The placeholders stay in the stored address as literal text; nothing fills them in on lookup.
  EXPECT_THAT(PresetByID("azure")->BaseURL, HasSubstr("{resource}"));
  EXPECT_TRUE(PresetByID("azure")->BaseURL.ends_with("{deployment}"));

  const auto families = currentFamilies();
  // The overlay test relies on this count as well, when it checks that an overlay without families
  // keeps the built-in ones.
  ASSERT_EQ(families.size(), 14u);
  EXPECT_EQ(families.front().ID, "anthropic");
  EXPECT_EQ(families.back().ID, "meta");
  EXPECT_EQ(families[1].Prefixes, (std::vector<std::string>{"openai", "gpt", "chatgpt", "codex", "o1", "o3", "o4"}));
}

TEST_F(PresetTableTest, ReadsAreCopiesAndLookupsExact) {
  // Lookup by id is case-sensitive, unlike the matching of JSON keys in a document.
  EXPECT_FALSE(PresetByID("Kimi"));
  ASSERT_TRUE(PresetByID("kimi"));
  EXPECT_EQ(PresetByID("kimi")->Name, "Kimi (月之暗面)");
  auto cloud = PresetsByCategory("cloud");
  // Azure, bedrock and vertex come back in table order, so the first and last positions can be
  // checked directly.
  ASSERT_EQ(cloud.size(), 3u);
  EXPECT_EQ(cloud[0].ID, "azure");
  EXPECT_EQ(cloud[2].ID, "vertex");
  EXPECT_TRUE(PresetsByCategory("Cloud").empty());
  // Google lists gemini first, so its base address is the Gemini one and the OpenAI-style address
  // has to be found by protocol. A protocol the preset doesn't list gives an empty string, not the
  // base address.
  EXPECT_EQ(PresetByID("google")->EndpointFor("openai"), "https://generativelanguage.googleapis.com/v1beta/openai");
  EXPECT_EQ(PresetByID("google")->EndpointFor("anthropic"), "");

  auto list = Presets();
  // Edits the returned list and reads again: the shared table must not see the change, so callers
  // are free to modify what they get.
  list[0].Name = "changed";
  EXPECT_EQ(Presets()[0].Name, "Anthropic");
}

TEST(PresetDocTest, SizeLimitIsCheckedBeforeDecoding) {
  std::string text = Doc({MinimalPreset("a")}).dump();
  // Pads valid JSON with trailing spaces to exactly the limit of 524288 bytes, which still has to
  // parse. The single space added further down makes it 524289 and tips it over.
  text.resize(kMaxPresetDocBytes, ' ');
  auto doc = ParsePresetDoc(text);
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->Presets.size(), 1u);

  text.push_back(' ');
  EXPECT_EQ(ParsePresetDoc(text).error().message(), "预设表超过 524288 字节上限");
  // Too long is refused even when the text is no JSON at all.
  EXPECT_EQ(ParsePresetDoc(std::string(kMaxPresetDocBytes + 1, 'x')).error().message(), "预设表超过 524288 字节上限");
  // Empty text has its own message instead of a JSON syntax error.
  EXPECT_EQ(ParsePresetDoc("").error().message(), "预设表为空");
}

TEST(PresetDocTest, DecodesTheFirstValueOnlyAndMatchesKeysIgnoringCase) {
  Json d = Doc({MinimalPreset("a")});
  // An unknown key is ignored, so a document with extra keys still loads.
  d["unknown"] = {{"x", 1}};
  // Decoding ends with the first complete value; the open brace after it would be a syntax error
  // if the rest were read.
  std::string text = d.dump() + " trailing text {";
  auto doc = ParsePresetDoc(text);
  ASSERT_TRUE(doc) << doc.error().message();

  Json upper = Doc({MinimalPreset("a")});
  // Removes the lower-case key first, so the id "b" can come from nowhere but the "ID" key.
  upper["presets"][0].erase("id");
  upper["presets"][0]["ID"] = "b";
  doc = ParseJSON(upper);
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->Presets[0].ID, "b");

  EXPECT_THAT(ParsePresetDoc("{\"schema\": 1,").error().message(), HasSubstr("预设表不是合法 JSON: "));
  Json wrong = Doc({MinimalPreset("a")});
  // A wrong JSON type is reported as a decoding error, before the rule about a missing version
  // gets a chance to run.
  wrong["version"] = "2026";
  EXPECT_THAT(ErrorOf(wrong), HasSubstr("预设表不是合法 JSON: "));
}

TEST(PresetDocTest, DocumentRulesReportTheFirstFailure) {
  // Makes a fresh document for each edit, so the broken fields of one check can't cause the
  // failure seen in the next.
  auto with = [](auto edit) {
    Json d = Doc({MinimalPreset("a")});
    edit(d);
    return ErrorOf(d);
  };
  EXPECT_EQ(with([](Json& d) { d["schema"] = 2; }), "预设表 schema=2,本版本只认 1");
  // Zero counts as missing, so a real version number can't be 0.
  EXPECT_EQ(with([](Json& d) { d["version"] = 0; }), "预设表缺少 version");
  EXPECT_EQ(with([](Json& d) { d["presets"] = Json::array(); }), "预设表里没有任何预设");

  std::vector<Json> many;
  // Ids p0 to p300 make 301 presets, one above the limit. Dropping the last leaves exactly 300,
  // which is accepted.
  for (int i = 0; i < 301; ++i) many.push_back(MinimalPreset("p" + std::to_string(i)));
  EXPECT_EQ(ErrorOf(Doc(many)), "预设数量 301 超过上限 300");
  many.pop_back();
  EXPECT_EQ(ErrorOf(Doc(many)), "");

  // The repeat is reported only after the second preset passed its own checks.
  Json dup = Doc({MinimalPreset("a"), MinimalPreset("a")});
  EXPECT_EQ(ErrorOf(dup), "预设 ID \"a\" 重复");
  // The second preset now breaks two rules at once, a bad category and a repeated id, and the
  // category has to be the one reported.
  dup["presets"][1]["category"] = "nope";
  EXPECT_EQ(ErrorOf(dup), "预设 \"a\": 分类 \"nope\" 不合法");
}

TEST(PresetDocTest, FamilyRules) {
  // The presets stay valid throughout, so the message can come from the family list alone.
  auto fam = [](Json families) {
    Json d = Doc({MinimalPreset("a")});
    d["modelFamilies"] = std::move(families);
    return ErrorOf(d);
  };
  EXPECT_EQ(fam(Json::array({{{"id", "anthropic"}, {"prefixes", {"Claude"}}}})),
            "模型家族 \"anthropic\" 的前缀 \"Claude\" 无效(须非空小写)");
  // A leading space is refused rather than trimmed, just like the upper-case letter above.
  EXPECT_EQ(fam(Json::array({{{"id", "anthropic"}, {"prefixes", {" claude"}}}})),
            "模型家族 \"anthropic\" 的前缀 \" claude\" 无效(须非空小写)");
  Json prefixes = Json::array();
  // Prefixes p0 to p32 are well formed one by one, so the refusal can be due only to there being
  // 33 of them.
  for (int i = 0; i < 33; ++i) prefixes.push_back("p" + std::to_string(i));
  EXPECT_EQ(fam(Json::array({{{"id", "big"}, {"prefixes", prefixes}}})), "模型家族 \"big\" 的前缀数量无效");
  // A repeated id and a malformed one, such as "-a" with its leading hyphen, share the same
  // message.
  EXPECT_EQ(fam(Json::array({{{"id", "a"}, {"prefixes", {"a"}}}, {{"id", "a"}, {"prefixes", {"b"}}}})),
            "模型家族 ID \"a\" 无效或重复");
  EXPECT_EQ(fam(Json::array({{{"id", "-a"}, {"prefixes", {"a"}}}})), "模型家族 ID \"-a\" 无效或重复");
}

TEST(PresetDocTest, PresetFieldRules) {
  struct Case {
    std::string name;
    std::function<void(Json&)> edit;
    std::string want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"id form", [](Json& p) { p["id"] = "Bad"; }, "预设 \"Bad\": ID \"Bad\" 不合法(小写字母、数字、连字符,最长 48)"},
      {"blank name", [](Json& p) { p["name"] = "  "; }, "预设 \"a\": 缺少名称"},
      {"colour", [](Json& p) { p["iconColor"] = "#12345"; }, "预设 \"a\": iconColor \"#12345\" 不是 #RRGGBB"},
      {"400 runes", [](Json& p) { p["description"] = std::string(400 * 3 / 3, 'x'); }, ""},
      {"401 runes", [](Json& p) {
         // 401 three-byte characters, one more than the 400 accepted in the case before. The
         // message names the field that was too long.
         std::string s;
         for (int i = 0; i < 401; ++i) s += "字";
         p["models"] = s;
       }, "预设 \"a\": 字段 models 过长"},
      {"group", [](Json& p) { p["group"] = "A"; }, "预设 \"a\": group \"A\" 不合法"},
      {"region", [](Json& p) { p["region"] = "eu"; }, "预设 \"a\": region \"eu\" 不合法(cn | global)"},
      {"plan", [](Json& p) { p["plan"] = "free"; }, "预设 \"a\": plan \"free\" 不合法(payg | coding)"},
      {"self-hosted localhost", [](Json& p) {
         // Plain http passes through two conditions together: the category is "self-hosted" and
         // the host is loopback. The "official localhost" case keeps the category "proxy" with the
         // same address and is refused.
         p["category"] = "self-hosted";
         p["baseUrl"] = "http://localhost:11434/v1";
       }, ""},
      {"self-hosted 127.0.0.1", [](Json& p) {
         p["category"] = "self-hosted";
         p["baseUrl"] = "http://127.0.0.1:8000/v1";
       }, ""},
      {"self-hosted [::1]", [](Json& p) {
         p["category"] = "self-hosted";
         p["baseUrl"] = "http://[::1]:1234/v1";
       }, ""},
      {"self-hosted LAN", [](Json& p) {
         // A private network address is not enough here, although ValidateEndpointURL in url.cpp
         // accepts http for it. Presets use the narrower loopback rule.
         p["category"] = "self-hosted";
         p["baseUrl"] = "http://192.168.1.2:8000/v1";
       }, "预设 \"a\": baseUrl: 只允许 https(本地部署类预设的环回地址除外)"},
      {"official localhost", [](Json& p) { p["baseUrl"] = "http://localhost:11434/v1"; },
       "预设 \"a\": baseUrl: 只允许 https(本地部署类预设的环回地址除外)"},
      {"self-hosted docs on localhost", [](Json& p) {
         p["category"] = "self-hosted";
         p["baseUrl"] = "http://localhost:11434/v1";
         // The base address is valid in this case, which shows that the loopback exception covers
         // baseUrl and does not extend to docsUrl, even for a self-hosted preset.
         p["docsUrl"] = "http://localhost/docs";
       }, "预设 \"a\": docsUrl: 只允许 https(本地部署类预设的环回地址除外)"},
      {"source on localhost", [](Json& p) { p["source"] = "http://127.0.0.1/x"; },
       "预设 \"a\": source: 只允许 https(本地部署类预设的环回地址除外)"},
      {"placeholders", [](Json& p) {
         // ParseURL in url.cpp refuses a brace in a host name, so this template can't be accepted
         // by parsing it as it stands; the placeholders need separate handling.
         p["baseUrl"] = "https://{resource}.openai.azure.com/openai/deployments/{deployment}";
       }, ""},
      {"credentials", [](Json& p) { p["baseUrl"] = "https://u:p@x.example.com"; },
       "预设 \"a\": baseUrl: 地址缺少主机名,或带有内嵌凭据"},
      {"scheme", [](Json& p) { p["baseUrl"] = "ftp://x.example.com"; }, "预设 \"a\": baseUrl: 协议 \"ftp\" 不允许"},
      {"empty base", [](Json& p) { p["baseUrl"] = ""; }, "预设 \"a\": baseUrl: 地址为空"},
      {"endpoints mismatch", [](Json& p) {
         // Both endpoints are on o.example.com while the base address stays on a.example.com, so
         // neither of them matches it.
         p["endpoints"] = Json::array({{{"protocol", "openai"}, {"baseUrl", "https://o.example.com/v1"}},
                                       {{"protocol", "anthropic"}, {"baseUrl", "https://o.example.com/anthropic"}}});
       }, "预设 \"a\": baseUrl 必须是 endpoints 之一"},
      {"endpoint protocol", [](Json& p) {
         // Reuses the preset's own base address so that the mismatch rule is satisfied and the
         // unknown protocol is what fails.
         p["endpoints"] = Json::array({{{"protocol", "grpc"}, {"baseUrl", p["baseUrl"]}}});
       }, "预设 \"a\": endpoint 协议 \"grpc\" 不合法(openai | anthropic | gemini)"},
      {"endpoint repeat", [](Json& p) {
         p["endpoints"] = Json::array({{{"protocol", "openai"}, {"baseUrl", p["baseUrl"]}},
                                       {{"protocol", "openai"}, {"baseUrl", p["baseUrl"]}}});
       }, "预设 \"a\": endpoint 协议 \"openai\" 重复"},
      {"wire rename across vendors", [](Json& p) { p["wireNames"] = {{"gpt-4o", "claude-3-opus"}}; },
       ""},  // the document lists no families, so nothing is compared
      {"reserved extra", [](Json& p) { p["extraBody"] = {{"!model", "x"}}; },
       "预设 \"a\": 自定义请求体不能设置 \"model\":模型、是否流式与对话内容由网关决定"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilt for each case, since the edits change the preset in place.
    Json p = MinimalPreset("a");
    c.edit(p);
    EXPECT_EQ(ErrorOf(Doc({p})), c.want);
  }

  Json p = MinimalPreset("a");
  p["wireNames"] = {{"gpt-4o", "claude-3-opus"}};
  Json d = Doc({p});
  // With families present, the same mapping that passed above is refused: "gpt-4o" starts with
  // "gpt" and belongs to openai, while "claude-3-opus" starts with "claude" and belongs to
  // anthropic.
  d["modelFamilies"] = Json::array({{{"id", "openai"}, {"prefixes", {"gpt"}}}, {{"id", "anthropic"}, {"prefixes", {"claude"}}}});
  EXPECT_THAT(ErrorOf(d), HasSubstr("不能把 \"gpt-4o\" 映射成 \"claude-3-opus\""));
}

TEST(PresetDocTest, CodingPlansNeedTheirOwnEndpoint) {
  Json payg = MinimalPreset("v");
  payg["group"] = "v";
  payg["region"] = "cn";
  payg["plan"] = "payg";
  // The copy shares group, region and base address with the pay-as-you-go preset. Its id has to
  // change as well, or the duplicate id rule would apply.
  Json coding = payg;
  coding["id"] = "v-coding";
  coding["plan"] = "coding";
  EXPECT_EQ(ErrorOf(Doc({payg, coding})), "预设 \"v-coding\": 编码套餐与按量预设 \"v\" 地址相同,两种 Key 不通用,必须是不同端点");
  // The comparison is made within one region, so the same address is accepted once the regions
  // differ.
  coding["region"] = "global";
  EXPECT_EQ(ErrorOf(Doc({payg, coding})), "");
  // Back in the same region, a different path on the same host is enough to count as a separate
  // endpoint.
  coding["region"] = "cn";
  coding["baseUrl"] = "https://v.example.com/coding/v1";
  EXPECT_EQ(ErrorOf(Doc({payg, coding})), "");
  // Presets without a group are never compared.
  payg.erase("group");
  coding.erase("group");
  coding["baseUrl"] = payg["baseUrl"];
  EXPECT_EQ(ErrorOf(Doc({payg, coding})), "");
}

TEST_F(PresetTableTest, OverlayVersionRules) {
  // Read before an overlay is set, since PresetVersion reports the overlay's version while one is
  // active.
  const auto base_version = PresetVersion();
  auto overlay = [](std::vector<Json> presets, int64_t version) {
    auto doc = ParseJSON(Doc(std::move(presets), version));
    EXPECT_TRUE(doc) << doc.error().message();
    // Returns the document by value, so each test variable owns the one whose pointer it passes to
    // SetPresetOverlay.
    return *doc;
  };
  EXPECT_EQ(SetPresetOverlay(nullptr).error().message(), "预设表为空");

  PresetDoc newer = overlay({MinimalPreset("extra")}, base_version + 10);
  ASSERT_TRUE(SetPresetOverlay(&newer));
  EXPECT_EQ(PresetVersion(), base_version + 10);
  // The same version again is accepted.
  ASSERT_TRUE(SetPresetOverlay(&newer));

  // 2026101307 is above the built-in 2026101302 but below the active 2026101312. Being newer than
  // the built-in table is therefore not enough while a newer overlay is active.
  PresetDoc between = overlay({MinimalPreset("other")}, base_version + 5);
  auto refused = SetPresetOverlay(&between);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "预设表版本 2026101307 低于当前生效的 2026101312,已拒绝");
  // A refused overlay leaves the active one in place and adds nothing of its own.
  EXPECT_TRUE(PresetByID("extra"));
  EXPECT_FALSE(PresetByID("other"));

  // 2026101301 is below both the built-in and the active version. The message has to name the
  // built-in one, so that comparison comes first.
  PresetDoc older = overlay({MinimalPreset("old")}, base_version - 1);
  EXPECT_EQ(SetPresetOverlay(&older).error().message(),
            "预设表版本 2026101301 低于内置版本 2026101302,已拒绝(疑似回滚)");

  // Clearing also resets the version floor to the built-in one, which is why the overlay refused
  // above is accepted next.
  ClearPresetOverlay();
  EXPECT_EQ(PresetVersion(), base_version);
  EXPECT_FALSE(PresetByID("extra"));
  ASSERT_TRUE(SetPresetOverlay(&between));
  EXPECT_EQ(SetPresetOverlay(&older).error().message(),
            "预设表版本 2026101301 低于内置版本 2026101302,已拒绝(疑似回滚)");
  ClearPresetOverlay();
  // Equality with the built-in version is accepted; only a lower number is refused.
  PresetDoc same = overlay({MinimalPreset("same")}, base_version);
  EXPECT_TRUE(SetPresetOverlay(&same));
}

TEST_F(PresetTableTest, OverlayReplacesInPlaceAndAppends) {
  Json kimi = MinimalPreset("kimi");
  kimi["name"] = "Kimi overlay";
  // The new preset comes first in the document but has to end up last in the table, while "kimi"
  // keeps its place at index 8. That gives 40 + 1 = 41 entries.
  Json doc_json = Doc({MinimalPreset("new-one"), kimi}, PresetVersion() + 1);
  auto doc = ParseJSON(doc_json);
  ASSERT_TRUE(doc) << doc.error().message();
  ASSERT_TRUE(SetPresetOverlay(&*doc));
  auto list = Presets();
  ASSERT_EQ(list.size(), 41u);
  EXPECT_EQ(list[8].ID, "kimi");
  EXPECT_EQ(list[8].Name, "Kimi overlay");
  EXPECT_EQ(list[8].Category, "proxy");  // the whole record is replaced
  EXPECT_EQ(list.back().ID, "new-one");
  EXPECT_EQ(currentFamilies().size(), 14u);  // no families in the overlay: the carried ones stay

  // An overlay's wire checks fall back to the carried families.
  Json bad = MinimalPreset("bad");
  bad["wireNames"] = {{"gpt-4o", "claude-3-opus"}};
  // PresetVersion now returns the first overlay's version, so adding 1 makes this one newer again
  // and rules out a refusal on version grounds.
  auto parsed = ParseJSON(Doc({bad}, PresetVersion() + 1));
  ASSERT_TRUE(parsed);  // no families of its own, so parsing alone accepts it
  auto r = SetPresetOverlay(&*parsed);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("两者属于不同厂商的模型"));
  // The failed call must leave the earlier overlay working, not drop back to the built-in table.
  EXPECT_EQ(Presets()[8].Name, "Kimi overlay");

  Json with_families = Doc({MinimalPreset("z")}, PresetVersion() + 1);
  with_families["modelFamilies"] = Json::array({{{"id", "only"}, {"prefixes", {"only"}}}});
  auto fam_doc = ParseJSON(with_families);
  ASSERT_TRUE(fam_doc);
  ASSERT_TRUE(SetPresetOverlay(&*fam_doc));
  // A family list in an overlay replaces the built-in 14 as a whole; the two are not merged.
  ASSERT_EQ(currentFamilies().size(), 1u);
  // Overlays are laid over the built-in table rather than stacked on one another.
  EXPECT_EQ(Presets()[8].Name, "Kimi (月之暗面)");  // the earlier overlay is gone
}

TEST(PresetJSONTest, OptionalKeysAreLeftOutWhenEmpty) {
  auto anthropic = PresetByID("anthropic");
  ASSERT_TRUE(anthropic);
  Json j = PresetToJSON(*anthropic);
  EXPECT_EQ(j["id"], "anthropic");
  EXPECT_EQ(j["endpoints"][0]["protocol"], "anthropic");
  // The built-in anthropic entry has an empty balance kind, and the key is left out rather than
  // written as an empty string.
  EXPECT_FALSE(j.contains("balanceKind"));
  EXPECT_FALSE(j.contains("wireNames"));
  Json azure = PresetToJSON(*PresetByID("azure"));
  EXPECT_FALSE(azure.contains("group"));
  EXPECT_FALSE(azure.contains("endpoints"));
  // False is still written for a boolean: the omission applies to empty optional values, not to
  // flags.
  EXPECT_TRUE(azure.contains("freeTier"));
}

}  // namespace
}  // namespace deck::provider
