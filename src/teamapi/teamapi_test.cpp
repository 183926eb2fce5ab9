#include "teamapi/teamapi.h"

#include <gtest/gtest.h>

#include "base/fmt.h"

namespace deck::teamapi {
namespace {

TEST(TeamAPITest, EngineStatusLeavesOutEmptyErrorTexts) {
  EngineStatus s;
  s.Phase = std::string(kPhaseStopped);
  s.Installed = true;
  s.Version = "local-build";
  s.Port = 19190;
  s.LogPath = "/d/logs/engine.log";
  EXPECT_EQ(Json(s).dump(),
            R"({"phase":"stopped","installed":true,"version":"local-build","running":false,"port":19190,)"
            R"("downloadDone":0,"downloadTotal":0,"logPath":"/d/logs/engine.log"})");
  s.Phase = std::string(kPhaseError);
  s.LastError = "坏了";
  s.LastErrorHint = "重试";
  const Json j = s;
  EXPECT_EQ(j["lastError"], "坏了");
  EXPECT_EQ(j["lastErrorHint"], "重试");
  EngineStatus back = j.get<EngineStatus>();
  EXPECT_EQ(Json(back), j);
}

TEST(TeamAPITest, AChannelKeyIsNeverWrittenOut) {
  ChannelSpec c{"main", 1, "https://up.example", "sk-secret-upstream-key", {"gpt-4o"}};
  const std::string text = Json(c).dump();
  EXPECT_EQ(text.find("sk-secret"), std::string::npos) << text;
  EXPECT_EQ(text, R"({"name":"main","type":1,"baseUrl":"https://up.example","models":["gpt-4o"]})");
}

TEST(TeamAPITest, DollarsBecomeUnitsByTheFloor) {
  struct Case {
    double usd;
    int64_t units;
  } cases[] = {{0.0000019, 0}, {1, 500000}, {0.5, 250000}, {2.0000031, 1000001}, {0, 0}};
  for (const auto& c : cases) EXPECT_EQ(USDToUnits(c.usd), c.units) << c.usd;
  EXPECT_DOUBLE_EQ(UnitsToUSD(250000), 0.5);
}

TEST(TeamAPITest, NotReadyIsKnownByIdentityThroughWrapping) {
  const Error wrapped = Errorf("list tokens: %w", ErrEngineNotReady());
  EXPECT_TRUE(wrapped.Is(ErrEngineNotReady()));
  EXPECT_EQ(wrapped.message(), "list tokens: 队伍引擎还没准备好");
  EXPECT_FALSE(Error("队伍引擎还没准备好").Is(ErrEngineNotReady()));
}

}  // namespace
}  // namespace deck::teamapi

namespace deck::teamapi {
namespace {

TEST(PackSourceTest, ValidateRulesInOrder) {
  const std::string blank = "git 仓库地址为空或带空白。下一步:填写形如 https://host/org/repo.git 的地址";
  const std::string refRule = "git ref 不合法。下一步:填写分支名、标签或提交号,不要以 - 开头、不含空白";
  const std::string onlyTwo = "git 仓库只支持 https:// 或 git@host:path。下一步:改用这两种写法之一";
  const std::string https = "快照地址必须是 https://。下一步:改用 https 地址(仅本机环回允许 http)";
  const std::string key64 = std::string(64, 'a');
  struct Case {
    PackSource src;
    std::string want;  // "" passes
  };
  const std::vector<Case> cases = {
      {{"git", "git@github.com:org/repo.git", "", ""}, ""},
      {{"git", "git@github.com:org/repo.git ", "", ""}, blank},
      {{"git", "https://github.com/org/repo.git", "main", ""}, ""},
      {{"Git", "https://github.com/org/repo.git", "", ""}, "资料包来源类型不认识。下一步:选 git 仓库或 https 快照"},
      {{"git", "https://user:pw@github.com/org/repo.git", "", ""}, "git 仓库地址不要内嵌账号密码。下一步:去掉账号密码,改用 git 凭据管理器"},
      {{"git", "https://-evil/org/repo.git", "", ""}, "git 仓库地址不合法。下一步:检查主机名后重填"},
      {{"git", "http://github.com/org/repo.git", "", ""}, onlyTwo},
      {{"git", "ext::sh -c x", "", ""}, blank},
      {{"git", "-x@host:path", "", ""}, onlyTwo},
      {{"git", "git@host:path", "-main", ""}, refRule},
      {{"git", "git@host:path", "a..b", ""}, refRule},
      {{"git", "git@host:path", "a//b", ""}, refRule},
      {{"git", "git@host:path", "a@{1}", ""}, refRule},
      {{"git", "git@host:path", "a.", ""}, refRule},
      {{"git", "git@host:path", "a/", ""}, refRule},
      {{"git", "git@host:path", "a.lock", ""}, refRule},
      {{"git", "git@host:path", "release/v1.2", ""}, ""},
      {{"git", "git@host:path", std::string(201, 'a'), ""}, "资料包来源的 ref 过长(上限 200 个字符)。下一步:改用较短的分支名或标签"},
      {{"http", "https://cdn.example/p.tar.gz", "", key64}, ""},
      {{"http", "http://LOCALHOST:8080/p.tar.gz", "", key64}, ""},
      {{"http", "http://127.0.0.2/p.tar.gz", "", key64}, ""},
      {{"http", "http://[::1]:9/p.tar.gz", "", key64}, ""},
      {{"http", "http://192.168.1.5/p.tar.gz", "", key64}, https},
      {{"http", "https://cdn.example/p.tar.gz", "", std::string(63, 'a')},
       "http 快照必须带 64 位十六进制公钥(用于验签)。下一步:向资料包发布者索取公钥后填写"},
      {{"http", "https://cdn.example/p.tar.gz", "", std::string(63, 'a') + "g"},
       "公钥必须是 64 位十六进制字符。下一步:检查公钥是否复制完整"},
      {{"http", "https://u@cdn.example/p.tar.gz", "", key64}, "快照地址不要内嵌账号密码。下一步:去掉账号密码"},
      {{"http", "https://cdn.example/a b", "", key64}, "快照地址为空或含空白。下一步:填写形如 https://host/teampack.tar.gz 的地址"},
      {{"git", "https://h/" + std::string(2048 - 10, 'a'), "", ""}, ""},
      {{"git", "https://h/" + std::string(2049 - 10, 'a'), "", ""}, "资料包来源地址过长(上限 2048 个字符)。下一步:换一个更短的地址"},
  };
  for (const auto& c : cases) {
    auto r = c.src.Validate();
    EXPECT_EQ(r ? "" : r.error().message(), c.want) << c.src.Kind << " " << c.src.Locator << " ref=" << c.src.Ref;
  }
}

TEST(TeamAPITest, QuotaUnits) {
  EXPECT_EQ(USDToUnits(1), 500000);
  EXPECT_EQ(USDToUnits(1.5), 750000);
  EXPECT_EQ(USDToUnits(0.0000019), 0);
  EXPECT_EQ(USDToUnits(-2), 0);
  EXPECT_EQ(USDToUnits(std::nan("")), 0);
  EXPECT_EQ(UnitsToUSD(1250000), 2.5);
}

}  // namespace
}  // namespace deck::teamapi
