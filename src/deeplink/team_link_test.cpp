#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "deeplink/team_link.h"

namespace deck::deeplink {
namespace {

using ::testing::ElementsAre;
using Json = nlohmann::ordered_json;

const Json kGood = {{"teamName", "Alpha"}, {"baseUrl", "http://192.168.1.20:19290"}, {"key", "mk-123"}};

Json With(Json extra) {
  Json d = kGood;
  for (auto& [k, v] : extra.items()) d[k] = v;
  return d;
}

std::string ErrOf(const Json& data) {
  auto r = parseTeamData(data.dump());
  return r ? std::string("<ok>") : r.error().message();
}

std::string Detail(std::string_view detail) { return teamErr(detail).message(); }

TEST(TeamLink, ErrorWording) {
  EXPECT_EQ(teamErr("缺少队伍名").message(),
            "deeplink: 队伍链接无效:缺少队伍名。请向队长重新要一个加入链接,或打开加入页手动复制地址和 key");
}

TEST(TeamLink, NormalisedRecord) {
  auto r = parseTeamData(With({{"teamName", "  Alpha  "},
                               {"baseUrl", "HTTPS://Door.Example.com/team///"},
                               {"models", Json::array({" gpt-5 ", "claude", "gpt-5 "})},
                               {"other", 1}})
                             .dump());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, R"({"teamName":"Alpha","baseUrl":"https://Door.Example.com/team","key":"mk-123",)"
                R"("models":["gpt-5","claude","gpt-5"]})");
  r = parseTeamData(kGood.dump());
  ASSERT_TRUE(r);
  EXPECT_EQ(Json::parse(*r)["models"], Json::array());
}

TEST(TeamLink, Name) {
  EXPECT_EQ(ErrOf(With({{"teamName", std::string(64, 'n')}})), "<ok>");
  EXPECT_EQ(ErrOf(With({{"teamName", "队" + std::string(64, 'n')}})), Detail("队伍名超过 64 个字"));
  EXPECT_EQ(ErrOf(With({{"teamName", "   "}})), Detail("缺少队伍名"));
  EXPECT_EQ(ErrOf(Json::object()), Detail("缺少队伍名"));
  EXPECT_EQ(ErrOf(With({{"teamName", "a<b"}})), Detail("队伍名含有不允许的字符"));
  EXPECT_EQ(ErrOf(With({{"teamName", "a\x7f" "b"}})), Detail("队伍名含有不允许的字符"));
  TeamImport t{"\xff", "https://x.example.com", "k", {}, std::nullopt};
  EXPECT_EQ(validateTeam(t).error().message(), Detail("队伍名含有无法识别的字符"));
}

TEST(TeamLink, FrontDoorAddress) {
  struct Case {
    std::string url, want;  // want: normalised, or the detail
  };
  const Case cases[] = {
      {"http://192.168.1.20:19290", "http://192.168.1.20:19290"},
      {"https://door.example.com/x?team=1", "https://door.example.com/x?team=1"},
      {"HTTP://Door.Example.com//", "http://Door.Example.com"},
      {"http://10.1.2.3", "http://10.1.2.3"},
      {"", "缺少队伍地址"},
      {"https://door.example.com/" + std::string(2030, 'a'), "队伍地址过长"},
      {"https://door.example.com/a b", "队伍地址含有空白或控制字符"},
      {"https://door%zz.example.com", "队伍地址格式不对"},
      {"ftp://door.example.com", "队伍地址必须以 http:// 或 https:// 开头"},
      {"door.example.com", "队伍地址必须以 http:// 或 https:// 开头"},
      {"https:door.example.com", "队伍地址缺少主机名"},
      {"https://:80", "队伍地址缺少主机名"},
      {"https://u:p@door.example.com", "队伍地址里不能带用户名或密码"},
      {"https://door.example.com/#x", "队伍地址里不能带 # 片段"},
      {"https://door.example.com/#", "队伍地址里不能带 # 片段"},
      {"https://do'or.example.com", "队伍地址主机名含有不允许的字符"},
      {"http://localhost:19290", "队伍地址指向的是你自己这台电脑"},
      {"http://127.0.0.1", "队伍地址指向的是你自己这台电脑"},
      {"http://0.0.0.0:1", "队伍地址指向的是你自己这台电脑"},
      {"http://[::1]:19290", "队伍地址指向的是你自己这台电脑"},
      {"http://[::]", "队伍地址指向的是你自己这台电脑"},
      {"http://team.localhost", "队伍地址指向的是你自己这台电脑"},
      {"http://LOCALHOST.", "队伍地址指向的是你自己这台电脑"},
  };
  for (const auto& c : cases) {
    auto got = validateTeamBaseURL(c.url);
    if (c.want.starts_with("http")) {
      ASSERT_TRUE(got) << c.url.substr(0, 60) << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.url.substr(0, 60);
    } else {
      ASSERT_FALSE(got) << c.url.substr(0, 60);
      EXPECT_EQ(got.error().message(), Detail(c.want)) << c.url.substr(0, 60);
    }
  }
  EXPECT_TRUE(isLocalOnlyHost("::ffff:127.0.0.1"));
  EXPECT_FALSE(isLocalOnlyHost("192.168.0.1"));
  EXPECT_FALSE(isLocalOnlyHost("localhost.example.com"));
}

TEST(TeamLink, KeyAndModels) {
  EXPECT_EQ(ErrOf(With({{"key", ""}})), Detail("缺少 key"));
  EXPECT_EQ(ErrOf(With({{"key", " mk-1"}})), Detail("key 含有空白或控制字符"));
  EXPECT_EQ(ErrOf(With({{"key", std::string(256, 'k')}})), "<ok>");
  EXPECT_EQ(ErrOf(With({{"key", std::string(257, 'k')}})), Detail("key 超过 256 个字符"));

  EXPECT_EQ(ErrOf(With({{"models", Json::array({"a", " "})}})), Detail("模型列表里有空名字"));
  EXPECT_EQ(ErrOf(With({{"models", Json::array({std::string(129, 'm')})}})), Detail("模型名超过 128 个字符"));
  EXPECT_EQ(ErrOf(With({{"models", Json::array({"a\tb"})}})), Detail("模型名含有不允许的字符"));
  Json many = Json::array();
  for (int i = 0; i < 200; ++i) many.push_back("m");
  EXPECT_EQ(ErrOf(With({{"models", many}})), "<ok>");
  many.push_back(" ");  // counted before the blank is noticed
  EXPECT_EQ(ErrOf(With({{"models", many}})), Detail("可用模型超过 200 个"));
  EXPECT_EQ(ErrOf(With({{"models", "a,b"}})), Detail("内容不是有效的队伍信息"));
}

TEST(TeamLink, PackSource) {
  const std::string hex64 = std::string(32, 'A') + std::string(32, 'f');
  struct Case {
    Json pack;
    std::string want;  // "<ok>" or the detail
  };
  const Case cases[] = {
      {{{"kind", "git"}, {"locator", "git@host:team/pack.git"}}, "<ok>"},
      {{{"kind", "git"}, {"locator", "git@host:team/pack.git"}, {"ref", "main"}}, "<ok>"},
      {{{"kind", "git"}, {"locator", "https://git.example.com/team/pack.git"}, {"ref", "v1.2/x@y+z"}}, "<ok>"},
      {{{"kind", "git"}, {"locator", "git@host:p"}, {"ref", "main.lock"}}, "资料包 git ref 不合法"},
      {{{"kind", "git"}, {"locator", "git@host:p"}, {"ref", "release/"}}, "资料包 git ref 不合法"},
      {{{"kind", "git"}, {"locator", "git@host:p"}, {"ref", "a..b"}}, "资料包 git ref 不合法"},
      {{{"kind", "git"}, {"locator", "git@host:p"}, {"ref", "a@{1}"}}, "资料包 git ref 不合法"},
      {{{"kind", "git"}, {"locator", "git@host:p"}, {"ref", "-x"}}, "资料包 git ref 不合法"},
      {{{"kind", "git"}, {"locator", "git@host:p"}, {"ref", std::string(201, 'r')}}, "资料包来源的 ref 过长"},
      {{{"kind", "git"}, {"locator", "https://user:token@git.example.com/p.git"}},
       "资料包 git 仓库地址里不能内嵌账号密码"},
      {{{"kind", "git"}, {"locator", "https://-evil.example.com/p.git"}}, "资料包 git 仓库地址不合法"},
      {{{"kind", "git"}, {"locator", "ssh://git@host/p"}}, "资料包 git 仓库只支持 https:// 或 git@host:path"},
      {{{"kind", "git"}, {"locator", " "}}, "资料包 git 仓库地址为空或含空白"},
      {{{"kind", "git"}, {"locator", "https://x.example.com/" + std::string(2030, 'p')}}, "资料包来源地址过长"},
      {{{"kind", "http"}, {"locator", "https://packs.example.com/s.json"}, {"pubKey", hex64}}, "<ok>"},
      {{{"kind", "http"}, {"locator", "https://packs.example.com/s.json"}}, "资料包 http 快照缺少 64 位十六进制公钥"},
      {{{"kind", "http"}, {"locator", "http://localhost:9000/s"}, {"pubKey", hex64}}, "<ok>"},
      {{{"kind", "http"}, {"locator", "http://127.0.0.2/s"}, {"pubKey", hex64}}, "<ok>"},
      {{{"kind", "http"}, {"locator", "http://packs.example.com/s"}, {"pubKey", hex64}}, "资料包快照地址必须是 https://"},
      {{{"kind", "http"}, {"locator", "https://a:b@packs.example.com/s"}, {"pubKey", hex64}},
       "资料包快照地址里不能内嵌账号密码"},
      {{{"kind", "http"}, {"locator", "nohost"}, {"pubKey", hex64}}, "资料包快照地址不合法"},
      {{{"kind", "http"}, {"locator", ""}, {"pubKey", hex64}}, "资料包快照地址为空或含空白"},
      {{{"kind", "Git"}, {"locator", "git@host:p"}}, "资料包来源类型不认识"},
      {Json::object(), "资料包来源类型不认识"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrOf(With({{"pack", c.pack}})), c.want == "<ok>" ? c.want : Detail(c.want)) << c.pack.dump();
  }

  auto r = parseTeamData(
      With({{"pack", {{"kind", " http "}, {"locator", "https://packs.example.com/s"}, {"pubKey", hex64}}}}).dump());
  ASSERT_TRUE(r);
  Json pack = Json::parse(*r)["pack"];
  EXPECT_EQ(pack, (Json{{"kind", "http"}, {"locator", "https://packs.example.com/s"},
                        {"pubKey", std::string(32, 'a') + std::string(32, 'f')}}));
  // A null pack is no pack.
  r = parseTeamData(With({{"pack", nullptr}}).dump());
  ASSERT_TRUE(r);
  EXPECT_FALSE(Json::parse(*r).contains("pack"));
}

TEST(TeamLink, BadInput) {
  EXPECT_EQ(parseTeamData("{\"teamName\":\"\xff\"}").error().message(), Detail("内容含有无法识别的字符"));
  EXPECT_EQ(ErrOf(With({{"teamName", 5}})), Detail("内容不是有效的队伍信息"));
  EXPECT_EQ(ErrOf(With({{"pack", "git"}})), Detail("内容不是有效的队伍信息"));
}

}  // namespace
}  // namespace deck::deeplink
