#include "teampack/source/source.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace deck::teampack::source {
namespace {

const std::string kInvalid = "teampack source: 来源字段无效: ";

// "" when the rule passes, else the message after the prefix.
std::string problem(const std::optional<Error>& e) {
  if (!e) return "";
  EXPECT_TRUE(e->Is(ErrInvalidSource())) << e->message();
  return e->message().starts_with(kInvalid) ? e->message().substr(kInvalid.size()) : e->message();
}

TEST(ValidateRepo, Addresses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://git.example.com/team/pack.git", ""},
      {"https://git.example.com:8443/team/pack", ""},
      {"git@github.com:team/pack.git", ""},
      {"deploy.bot@10.0.0.2:srv/team.git", ""},
      {"", "git 仓库地址为空或带空白"},
      {" https://h/r", "git 仓库地址为空或带空白"},
      {"https://h/r\n", "git 仓库地址为空或带空白"},
      {"https://-h/r", "git 仓库地址不合法"},
      {"https:///r", "git 仓库地址不合法"},
      {"https://h/r\tx", "git 仓库地址不合法"},
      {"https://h/%zz", "git 仓库地址不合法"},
      {"https://user:pw@h/r", "仓库地址不要内嵌账号密码(请用 git 凭据管理器)"},
      {"https://user@h/r", "仓库地址不要内嵌账号密码(请用 git 凭据管理器)"},
      {"https://h/team pack", "git 仓库地址含空白"},
      {"ssh://git@h/r", "git 仓库只支持 https:// 或 git@host:path(本地目录请用本地来源)"},
      {"file:///srv/r", "git 仓库只支持 https:// 或 git@host:path(本地目录请用本地来源)"},
      {"/srv/r.git", "git 仓库只支持 https:// 或 git@host:path(本地目录请用本地来源)"},
      {"HTTPS://h/r", "git 仓库只支持 https:// 或 git@host:path(本地目录请用本地来源)"},
      {"http://h/r", "git 仓库只支持 https:// 或 git@host:path(本地目录请用本地来源)"},
      {"git@-h:r", "git 仓库只支持 https:// 或 git@host:path(本地目录请用本地来源)"},
      {"git@h:-r", "git 仓库只支持 https:// 或 git@host:path(本地目录请用本地来源)"},
      {"git@h:", "git 仓库只支持 https:// 或 git@host:path(本地目录请用本地来源)"},
  };
  for (const auto& [repo, want] : cases) EXPECT_EQ(problem(ValidateRepo(repo)), want) << repo;
}

TEST(ValidateRef, Refs) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},          {"main", true},        {"v1.2.3", true},      {"refs/heads/main", true},
      {"a1b2c3d", true},   {"feature/x@y+z", true}, {std::string(200, 'r'), true},
      {std::string(201, 'r'), false}, {"-main", false}, {"a..b", false},   {"a//b", false},
      {"a/", false},       {"a.", false},         {"a.lock", false},     {"a@{1}", false},
      {".hidden", false},  {"a b", false},        {"a~1", false},
  };
  for (const auto& [ref, ok] : cases) {
    EXPECT_EQ(problem(ValidateRef(ref)), ok ? "" : "git ref 不合法") << ref;
  }
}

TEST(Validate, FieldsByKind) {
  const std::string key(64, 'a');
  auto http = [&](std::string url, std::string pub) { return Source{.Kind = "http", .URL = url, .PubKey = pub}; };
  std::vector<std::string> roles64;
  for (int i = 0; i < 64; ++i) roles64.push_back("r" + std::to_string(i));
  auto roles65 = roles64;
  roles65.push_back("extra");
  std::string label200;
  for (int i = 0; i < 200; ++i) label200 += "名";
  const std::vector<std::pair<Source, std::string>> cases = {
      {http("https://cdn.example.com/pack.tar.gz", key), ""},
      {http("http://127.0.0.1:8080/p.tgz", "  " + key + "\n"), ""},
      {http("http://127.9.9.9/p.tgz", std::string(64, 'F')), ""},
      {http("http://localhost/p.tgz", key), ""},
      {http("http://LOCALHOST:1/p.tgz", key), ""},
      {http("http://[::1]:9/p.tgz", key), ""},
      {http("http://192.168.1.5/p.tgz", key), "快照地址必须是 https://"},
      {http("ftp://h/p.tgz", key), "快照地址必须是 https://"},
      {http("https://u:p@h/p.tgz", key), "快照地址不要内嵌账号密码"},
      {http("https:///p.tgz", key), "快照地址不合法"},
      {http("https://h:x/p.tgz", key), "快照地址不合法"},
      {http("https://h/p.tgz", std::string(62, 'a')), "公钥应为 64 位十六进制(32 字节)"},
      {http("https://h/p.tgz", std::string(64, 'g')), "公钥应为 64 位十六进制(32 字节)"},
      {Source{.Kind = "local", .Path = "/srv/pack"}, ""},
      {Source{.Kind = "local", .Path = "srv/pack"}, "本地来源必须是绝对路径"},
      {Source{.Kind = "local"}, "本地来源必须是绝对路径"},
      {Source{.Kind = "local", .Label = label200, .Path = "/p"}, ""},
      {Source{.Kind = "local", .Label = label200 + "名", .Path = "/p"}, "名称过长"},
      {Source{.Kind = "git", .Repo = "git@h:r", .Ref = "a..b"}, "git ref 不合法"},
      {Source{.Kind = "local", .Path = "/p", .Roles = roles64}, ""},
      {Source{.Kind = "local", .Path = "/p", .Roles = roles65}, "角色过多"},
      {Source{.Kind = "local", .Path = "/p", .Roles = {"dev", "dev"}}, "角色 \"dev\" 重复"},
      {Source{.Kind = "local", .Path = "/p", .Roles = {".dev"}}, "角色 ID \".dev\" 不合法"},
      {Source{.Kind = "local", .Path = "/p", .Roles = {"-dev"}}, "角色 ID \"-dev\" 不合法"},
  };
  for (const auto& [src, want] : cases) {
    EXPECT_EQ(problem(src.Validate()), want) << src.Kind << " " << src.URL << src.Path;
  }
  auto other = Source{.Kind = "svn"}.Validate();
  ASSERT_TRUE(other);
  EXPECT_EQ(other->message(), "teampack source: 不支持的来源类型: \"svn\"");
  EXPECT_TRUE(other->Is(ErrUnsupportedKind()));
}

TEST(Locator, IdentityOfASource) {
  EXPECT_EQ((Source{.Kind = "git", .Repo = "git@h:r", .Ref = "main"}).locator(), "git|git@h:r|main");
  EXPECT_EQ((Source{.Kind = "http", .URL = "https://H/p"}).locator(), "http|https://H/p");
  EXPECT_EQ((Source{.Kind = "local", .Path = "/srv//Pack/"}).locator(), "local|/srv/Pack");
  EXPECT_EQ((Source{.Kind = "other"}).locator(), "");
}

TEST(SourceJSON, KeysInOrderEmptyOnesLeftOut) {
  Source s{.ID = "ts-0a0b0c0d", .Kind = "git", .Repo = "git@h:r", .Roles = {"dev"}, .System = true};
  nlohmann::ordered_json j = s;
  EXPECT_EQ(j.dump(), R"({"id":"ts-0a0b0c0d","kind":"git","repo":"git@h:r","roles":["dev"],"system":true})");
  Source back = j.get<Source>();
  EXPECT_EQ(back.Roles, s.Roles);
  EXPECT_TRUE(back.System);
}

}  // namespace
}  // namespace deck::teampack::source
