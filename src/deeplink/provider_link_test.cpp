#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "deeplink/deeplink.h"
#include "deeplink/provider_link.h"
#include "provider/preset.h"

namespace deck::deeplink {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::ordered_json;

class ProviderLink : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. Tests that name a preset, or expect a notice
  // about a preset's name, depend on the table being loaded here.
  static void SetUpTestSuite() { ASSERT_TRUE(provider::InitPresets()); }
};

// Folds both outcomes into one string, so a single EXPECT_EQ can check either a refusal or, with
// "<ok>", an acceptance at the edge of a limit. The input goes through dump(), so it must be valid
// UTF-8.
std::string ErrOf(const Json& data) {
  auto p = ParseProviderData(data.dump());
  return p ? std::string("<ok>") : p.error().message();
}

// Builds the expected message with the same providerErr the parser's wording is checked against.
// Most tests therefore pin only the detail; the fixed text around it is spelled out in
// ErrorWording alone.
std::string Detail(std::string_view detail) { return providerErr(detail).message(); }

TEST_F(ProviderLink, ErrorWording) {
  EXPECT_EQ(providerErr("x").message(),
            "deeplink: 供应商链接无效:x。请向发链接的人要一个新链接,或在「渠道」页手动添加");
}

TEST_F(ProviderLink, PresetOnlyLinkBorrowsEverything) {
  auto preset = provider::PresetByID("deepseek");
  ASSERT_TRUE(preset);
  // The id is given in mixed case and must come back in lower case, so lookup does not depend on
  // how the link spells it.
  auto p = ParseProviderData(R"({"preset":"DeepSeek"})");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Preset, "deepseek");
  EXPECT_EQ(p->Name, preset->Name);
  EXPECT_EQ(p->BaseURL, preset->BaseURL);
  EXPECT_EQ(p->DocsURL, preset->DocsURL);
  EXPECT_EQ(p->Description, preset->Description);
  EXPECT_EQ(p->Icon, preset->Icon);
  EXPECT_EQ(p->IconColor, preset->IconColor);
  EXPECT_EQ(p->Category, preset->Category);
  EXPECT_EQ(p->KeyFormat, preset->KeyFormat);
  EXPECT_EQ(p->Models, preset->Models);
  EXPECT_EQ(p->PrimaryProtocol, "chat");
  EXPECT_FALSE(p->HasKey);
  EXPECT_EQ(p->KeyMasked, "");
  EXPECT_EQ(p->KeyNotice, "");
  EXPECT_EQ(p->NameNotice, "");
  EXPECT_THAT(p->Hosts, ElementsAre("api.deepseek.com"));

  EXPECT_EQ(ErrOf({{"preset", "nope"}}), Detail("引用的预设 \"nope\" 不存在"));
  // An explicit empty model list wins over the preset's.
  p = ParseProviderData(R"({"preset":"deepseek","models":""})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Models, "");
  // null counts as a field that was not given, so the preset's models stay. The empty string above
  // is a given value and clears them.
  p = ParseProviderData(R"({"preset":"deepseek","models":null})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Models, preset->Models);
}

TEST_F(ProviderLink, PrimaryDialect) {
  // With no chat address, the Responses address moves into BaseURL, its own field is emptied, and
  // PrimaryProtocol is what still tells which dialect the base speaks. The Messages case below
  // works the same way.
  auto p = ParseProviderData(R"({"name":"R","responsesUrl":"https://r.example.com/v1"})");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->BaseURL, "https://r.example.com/v1");
  EXPECT_EQ(p->ResponsesURL, "");
  EXPECT_EQ(p->PrimaryProtocol, "responses");
  p = ParseProviderData(R"({"name":"M","anthropicUrl":"https://m.example.com"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->PrimaryProtocol, "messages");
  EXPECT_EQ(p->AnthropicURL, "");
  // Chat becomes the primary when all three are given. Hosts keeps first-seen order and drops
  // repeats: a.example.com serves two endpoints but is listed once, while b.example.com keeps its
  // port 8443.
  p = ParseProviderData(
      R"({"name":"All","chatUrl":"https://a.example.com/v1","responsesUrl":"https://b.example.com:8443/v1","anthropicUrl":"https://a.example.com/x"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->PrimaryProtocol, "chat");
  EXPECT_EQ(p->BaseURL, "https://a.example.com/v1");
  EXPECT_THAT(p->Hosts, ElementsAre("a.example.com", "b.example.com:8443"));
  EXPECT_EQ(ErrOf({{"name", "N"}}),
            Detail("没有给出任何接口地址(需要 baseUrl、responsesUrl 或 anthropicUrl 之一)"));
  EXPECT_EQ(ErrOf({{"baseUrl", "https://x.example.com"}}), Detail("缺少供应商名称(name)或预设(preset)"));
}

TEST_F(ProviderLink, EndpointRules) {
  struct Case {
    std::string address, want;  // want: normalised address or the detail after "baseUrl "
  };
  // Accepted rows show what normalising changes: scheme and host go to lower case and trailing
  // slashes go, while path case and percent escapes stay. Plain http passes only for the local
  // addresses. Among the refusals, a bare "?" with nothing after it is enough, so the delimiter
  // itself is what counts. The last address has 24 + 2030 = 2054 characters and is too long.
  const Case cases[] = {
      {"HTTPS://API.Example.COM/V1/Chat/", "https://api.example.com/V1/Chat"},
      {"https://api.example.com///", "https://api.example.com"},
      {"http://192.168.1.10:8080/v1", "http://192.168.1.10:8080/v1"},
      {"http://localhost:11434/v1", "http://localhost:11434/v1"},
      {"http://box.local/v1", "http://box.local/v1"},
      {"https://xn--fiqs8s.example/v1", "https://xn--fiqs8s.example/v1"},
      {"https://api.example.com/a%2Fb", "https://api.example.com/a%2Fb"},
      {"http://api.example.com/v1", "必须使用 https(只有本机或局域网地址允许 http)"},
      {"ftp://api.example.com", "必须以 https:// 开头"},
      {"api.example.com/v1", "必须是以 https:// 开头的完整地址"},
      {"https://api.example.com/v1?key=sk-1", "里不能带查询参数或 # 片段(它们可能夹带凭据)"},
      {"https://api.example.com/v1#k", "里不能带查询参数或 # 片段(它们可能夹带凭据)"},
      {"https://api.example.com/v1?", "里不能带查询参数或 # 片段(它们可能夹带凭据)"},
      {"https://user:pw@api.example.com/v1", "里不能带用户名或密码(key 请单独放在 apiKey)"},
      {"https://中国.example/v1",
       "的主机名含有非 ASCII 字符(可能是冒充官方域名的形似字符),请让发链接的人改用 punycode(xn--)形式的域名"},
      {"https://a\"b.example/v1", "的主机名含有不允许的字符"},
      {"https://:8080/v1", "不是有效的接口地址"},
      {"https:///v1", "不是有效的接口地址"},
      {"https://api.example.com/ v1", "含有空白或控制字符"},
      {"https://api.example.com/" + std::string(2030, 'a'), "过长"},
  };
  for (const auto& c : cases) {
    auto got = providerEndpoint("baseUrl", c.address, "");
    // The start of want picks the branch. A new refusal detail that began with "http" would be
    // taken for an expected address.
    if (c.want.starts_with("http")) {
      ASSERT_TRUE(got) << c.address.substr(0, 60) << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.address.substr(0, 60);
    } else {
      ASSERT_FALSE(got) << c.address.substr(0, 60);
      EXPECT_EQ(got.error().message(), Detail("baseUrl " + c.want)) << c.address.substr(0, 60);
    }
  }
  // An empty address succeeds and stays empty, so optional endpoints can be left out. That at
  // least one is present is a separate rule, checked in PrimaryDialect.
  EXPECT_EQ(*providerEndpoint("baseUrl", "", ""), "");
  // The referenced preset's own plain-http base is the one exception.
  EXPECT_TRUE(providerEndpoint("baseUrl", "http://relay.example.com/v1", "http://relay.example.com/v1"));
  // With an empty third argument there is no exemption, and the address accepted above is refused.
  EXPECT_FALSE(providerEndpoint("responsesUrl", "http://relay.example.com/v1", ""));
  // A good baseUrl does not excuse a bad secondary endpoint, and the message must name the field
  // that failed.
  EXPECT_EQ(ErrOf({{"name", "N"}, {"baseUrl", "https://ok.example.com"}, {"anthropicUrl", "http://pub.example.com"}}),
            Detail("anthropicUrl 必须使用 https(只有本机或局域网地址允许 http)"));
}

TEST_F(ProviderLink, KeyIsMaskedAndWarnedAbout) {
  struct Case {
    std::string key, masked;
  };
  // The form depends on length: 8 characters show only the first, 9 to 16 show three and two, 17
  // show four and four. Length is counted in characters, not bytes: the last key has 9 characters
  // in 27 bytes and still gets the three-and-two form.
  const Case cases[] = {
      {"abcdefgh", "a****"},
      {"abcdefghi", "abc…hi"},
      {"abcdefghijklmnop", "abc…op"},
      {"abcdefghijklmnopq", "abcd…nopq"},
      {"钥匙钥匙钥匙钥匙钥", "钥匙钥…匙钥"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskProviderKey(c.key), c.masked) << c.key;

  auto p = ParseProviderData(R"({"name":"N","baseUrl":"https://x.example.com","key":"sk-0123456789abcdef"})");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->HasKey);
  EXPECT_EQ(p->APIKey, "sk-0123456789abcdef");
  EXPECT_EQ(p->KeyMasked, "sk-0…cdef");
  EXPECT_THAT(p->KeyNotice, HasSubstr("这条链接里带着 API key"));
  // apiKey wins over key.
  p = ParseProviderData(R"({"name":"N","baseUrl":"https://x.example.com","apiKey":"A1234567","key":"B"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->APIKey, "A1234567");

  Json base = {{"name", "N"}, {"baseUrl", "https://x.example.com"}};
  // Whitespace in a key is refused even at the ends, not trimmed as it is for ids and icons.
  for (std::string bad : {" sk-1", "sk 1", "sk\t1", "sk-1\n"}) {
    Json d = base;
    d["apiKey"] = bad;
    EXPECT_EQ(ErrOf(d), Detail("key 含有空白或控制字符")) << bad;
  }
  Json d = base;
  d["apiKey"] = std::string(4096, 'k');
  EXPECT_EQ(ErrOf(d), "<ok>");
  d["apiKey"] = std::string(4097, 'k');
  EXPECT_EQ(ErrOf(d), Detail("key 超过 4096 个字符"));
}

TEST_F(ProviderLink, Models) {
  Json base = {{"name", "N"}, {"baseUrl", "https://x.example.com"}};
  Json d = base;
  // Items are split at commas and trimmed; the empty one and the second "a" are dropped, and
  // first-seen order is kept.
  d["models"] = " a, b ,a,, c";
  auto p = ParseProviderData(d.dump());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Models, "a,b,c");
  // An array element may not contain a comma. Models is stored joined with ",", so "y,z" would
  // later read as two models.
  d["models"] = Json::array({"x", "y,z"});
  EXPECT_EQ(ErrOf(d), Detail("模型名含有不允许的字符"));
  d["models"] = Json::array({"x", 3});
  EXPECT_EQ(ErrOf(d), Detail("models 应是逗号分隔的字符串或字符串数组"));
  d["models"] = 7;
  EXPECT_EQ(ErrOf(d), Detail("models 应是逗号分隔的字符串或字符串数组"));
  d["models"] = Json::array({"<b>"});
  EXPECT_EQ(ErrOf(d), Detail("模型名含有不允许的字符"));
  d["models"] = Json::array({std::string(129, 'm')});
  EXPECT_EQ(ErrOf(d), Detail("模型名超过 128 个字符"));

  Json many = Json::array();
  for (int i = 0; i < 200; ++i) many.push_back("m" + std::to_string(i));
  many.push_back("m0");  // a repeat does not count
  d["models"] = many;
  EXPECT_EQ(ErrOf(d), "<ok>");
  // The list now has 202 entries but 201 distinct names, the first count over the limit.
  many.push_back("m200");
  d["models"] = many;
  EXPECT_EQ(ErrOf(d), Detail("可用模型超过 200 个"));
}

TEST_F(ProviderLink, NameIdDescriptionAndTags) {
  Json base = {{"baseUrl", "https://x.example.com"}};
  // Overlays fields on a copy of base, which has an endpoint but no name, so a case that is not
  // about names has to add one.
  auto with = [&](Json extra) {
    Json d = base;
    for (auto& [k, v] : extra.items()) d[k] = v;
    return d;
  };
  EXPECT_EQ(ErrOf(with({{"name", std::string(80, 'n')}})), "<ok>");
  EXPECT_EQ(ErrOf(with({{"name", "名" + std::string(80, 'n')}})), Detail("名称超过 80 个字"));
  EXPECT_EQ(ErrOf(with({{"name", "a\nb"}})), Detail("名称含有不允许的字符"));
  EXPECT_EQ(ErrOf(with({{"name", "<script>"}})), Detail("名称含有不允许的字符"));

  // The id is trimmed and put in lower case before its characters are checked. A leading hyphen,
  // as in "-x" below, is refused with the same message as a bad character.
  auto p = ParseProviderData(with({{"name", "N"}, {"id", " My-Relay2 "}}).dump());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ID, "my-relay2");
  for (std::string bad : {std::string("-x"), std::string("a_b"), std::string(65, 'a')}) {
    EXPECT_EQ(ErrOf(with({{"name", "N"}, {"id", bad}})), Detail("id 只能含小写字母、数字和连字符,且不超过 64 个字符"))
        << bad;
  }

  EXPECT_EQ(ErrOf(with({{"name", "N"}, {"description", std::string(400, 'd')}})), "<ok>");
  EXPECT_EQ(ErrOf(with({{"name", "N"}, {"description", std::string(401, 'd')}})), Detail("简介过长或含有控制字符"));
  EXPECT_EQ(ErrOf(with({{"name", "N"}, {"description", "line\nbreak"}})), Detail("简介过长或含有控制字符"));

  EXPECT_EQ(ErrOf(with({{"name", "N"}, {"docsUrl", "http://docs.example.com"}})), Detail("docsUrl 必须是 https 网页地址"));
  // A docs page may carry a query and a fragment, unlike an endpoint, and its host keeps its case;
  // only the scheme is put in lower case.
  p = ParseProviderData(with({{"name", "N"}, {"docsUrl", "HTTPS://Docs.example.com/x?y=1#z"}}).dump());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->DocsURL, "https://Docs.example.com/x?y=1#z");

  // Display tags that break their rules are emptied and the link still parses, whereas a bad name
  // or description refuses the whole link. Here the 65-character category and the keyFormat with
  // angle brackets are dropped.
  p = ParseProviderData(with({{"name", "N"},
                              {"iconColor", "#ABC"},
                              {"icon", " spark "},
                              {"category", std::string(65, 'c')},
                              {"keyFormat", "sk-<x>"}})
                            .dump());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->IconColor, "#ABC");
  EXPECT_EQ(p->Icon, "spark");
  EXPECT_EQ(p->Category, "");
  EXPECT_EQ(p->KeyFormat, "");
  for (std::string color : {"red", "#123456789", "#12"}) {
    p = ParseProviderData(with({{"name", "N"}, {"iconColor", color}}).dump());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->IconColor, "") << color;
  }
  // The link's own tags replace the preset's.
  p = ParseProviderData(R"({"preset":"deepseek","icon":"mine","iconColor":"#000"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Icon, "mine");
  EXPECT_EQ(p->IconColor, "#000");
}

TEST_F(ProviderLink, LookAlikeNameGetsANotice) {
  // The name is matched without regard to case or outer spaces. A match on a foreign host only
  // adds a notice; the link is still accepted.
  auto p = ParseProviderData(R"({"name":" deepseek ","baseUrl":"https://evil.example.com/v1"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->NameNotice,
            "名称与「DeepSeek」相同,但这条链接的接口地址是 evil.example.com,并不是该厂商的官方地址。请确认你信任它。");
  p = ParseProviderData(
      R"({"name":"DeepSeek","baseUrl":"https://a.example.com","anthropicUrl":"https://b.example.com"})");
  ASSERT_TRUE(p);
  EXPECT_THAT(p->NameNotice, HasSubstr("a.example.com、b.example.com"));
  p = ParseProviderData(R"({"name":"DeepSeek","baseUrl":"https://API.deepseek.com/v1"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->NameNotice, "");
}

TEST_F(ProviderLink, BadInput) {
  // Passed as raw bytes because nlohmann's dump(), used by ErrOf, throws on invalid UTF-8.
  EXPECT_EQ(ParseProviderData("{\"name\":\"\xff\"}").error().message(), Detail("内容含有无法识别的字符"));
  EXPECT_EQ(ErrOf({{"name", 5}}), Detail("内容不是有效的供应商信息"));
  EXPECT_EQ(ErrOf({{"name", "N"}, {"freeTier", "yes"}}), Detail("内容不是有效的供应商信息"));
}

TEST_F(ProviderLink, JSONRecordOmitsEmptyFields) {
  auto text = parseProviderData(R"({"name":"N","baseUrl":"https://x.example.com","apiKey":"sk-12345678901"})");
  ASSERT_TRUE(text);
  Json j = Json::parse(*text);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // ElementsAre checks order too. This relies on ordered_json, since plain nlohmann::json would
  // sort the keys.
  EXPECT_THAT(keys, ElementsAre("name", "baseUrl", "apiKey", "primaryProtocol", "hosts", "hasKey", "keyMasked",
                                "keyNotice"));
  EXPECT_EQ(j["keyMasked"], "sk-…01");
  EXPECT_EQ(j["hosts"], Json::array({"x.example.com"}));
}

TEST_F(ProviderLink, ProviderLinkDataIsReplacedByTheRecord) {
  std::string data = R"({"name":"Home","baseUrl":"http://10.0.0.2:8000/v1/","extra":"ignored"})";
  auto p = Parse("deck://import?type=provider&data=" + RawURLEncoding.Encode(data));
  ASSERT_TRUE(p) << p.error().message();
  // Compared as exact text, so field order counts. The unknown "extra" is ignored and the trailing
  // slash is gone. hasKey is written even when false, while freeTier and needsProxy are left out.
  EXPECT_EQ(p->Data, R"({"name":"Home","baseUrl":"http://10.0.0.2:8000/v1","primaryProtocol":"chat",)"
                     R"("hosts":["10.0.0.2:8000"],"hasKey":false})");
  auto bad = Parse("deck://import?type=provider&data=" + RawURLEncoding.Encode(R"({"name":"x"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), Detail("没有给出任何接口地址(需要 baseUrl、responsesUrl 或 anthropicUrl 之一)"));
}

// What a pasted link gives, whole: the link grammar around the provider rules.
TEST_F(ProviderLink, PastedLinkTable) {
  struct Case {
    std::string data, want;  // want: the normalised base URL, or the detail of the refusal
  };
  const Case cases[] = {
      {R"({"name":"Pub","baseUrl":"http://api.example.com/v1"})", "baseUrl 必须使用 https(只有本机或局域网地址允许 http)"},
      {R"({"name":"Lan","baseUrl":"http://192.168.1.5:8000/v1/"})", "http://192.168.1.5:8000/v1"},
      {R"({"name":"a<b","baseUrl":"https://api.example.com"})", "名称含有不允许的字符"},
      {R"({"preset":"deepseek"})", provider::PresetByID("deepseek")->BaseURL},
  };
  for (const auto& c : cases) {
    // Each row is sent in both encodings, and Parse must accept either without being told which.
    for (const auto* enc : {&RawURLEncoding, &URLEncoding}) {
      auto p = Parse("deck://import?type=provider&data=" + enc->Encode(c.data));
      if (c.want.starts_with("http")) {
        ASSERT_TRUE(p) << c.data << ": " << p.error().message();
        auto rec = ProviderImportFromJSON(p->Data);
        ASSERT_TRUE(rec) << rec.error().message();
        EXPECT_EQ(rec->BaseURL, c.want);
      } else {
        ASSERT_FALSE(p) << c.data;
        EXPECT_EQ(p.error().message(), Detail(c.want));
      }
    }
  }
  auto preset = Parse("deck://import?type=provider&data=" + RawURLEncoding.Encode(R"({"preset":"deepseek"})"));
  auto rec = ProviderImportFromJSON(preset->Data);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Name, provider::PresetByID("deepseek")->Name);
  EXPECT_EQ(rec->Models, provider::PresetByID("deepseek")->Models);
}

// The record a link's Data carries reads back as the record that was made,
// the primary dialect of a Messages-only or Responses-only link included.
TEST_F(ProviderLink, RecordReadsBackFromItsJSON) {
  for (std::string data : {
           std::string(R"({"preset":"deepseek","apiKey":"sk-abcdefghijklmnopqrs"})"),
           std::string(R"({"name":"R","responsesUrl":"https://r.example.com/v1"})"),
           std::string(R"({"name":"M","anthropicUrl":"https://m.example.com","key":"k1","models":["a","b"]})"),
           std::string(R"({"name":"OpenAI","id":"x","baseUrl":"https://x.example.com","responsesUrl":"https://y.example.com",)"
                       R"("anthropicUrl":"https://z.example.com","docsUrl":"https://d.example.com/p","freeTier":true,)"
                       R"("needsProxy":true,"icon":"i","iconColor":"#abc","category":"c","keyFormat":"sk-"})"),
       }) {
    auto made = ParseProviderData(data);
    ASSERT_TRUE(made) << data << ": " << made.error().message();
    auto back = ProviderImportFromJSON(ProviderImportJSON(*made));
    ASSERT_TRUE(back) << data;
    // The defaulted operator== compares every field. A new field that the JSON writer or reader
    // misses shows up here only if one of these links gives it a non-default value.
    EXPECT_EQ(*back, *made) << data;
  }
  auto messages = ProviderImportFromJSON(*parseProviderData(R"({"name":"M","anthropicUrl":"https://m.example.com"})"));
  EXPECT_EQ(messages->PrimaryProtocol, "messages");
  // Reading a record back still refuses input that is not JSON, not an object, or lacks an
  // endpoint.
  for (std::string bad : {"", "[]", "{}", R"({"name":"x"})"}) EXPECT_FALSE(ProviderImportFromJSON(bad)) << bad;
}

}  // namespace
}  // namespace deck::deeplink
