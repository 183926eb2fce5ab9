#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testutil.h"
#include "shareback/shareback.h"

namespace deck::shareback {
namespace {

namespace fs = std::filesystem;

void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

const std::string kToken = "ghp_" + std::string(24, 'a') + "B1";
const char* kAgentNote = "技能 / 子代理会影响助手的行为:发布前请再读一遍内容";
const char* kRedactedNote = "含已自动脱敏的内容:请确认替换结果没有破坏文件含义";
const char* kScriptNote = "含可执行脚本:团队成员运行前请先审阅";

class SharePreview : public ::testing::Test {
 protected:
  Candidate skill(const std::string& name, const std::string& tool = "claude") {
    const std::string dir = tmp_.path() + "/" + tool + "/" + name;
    fs::create_directories(dir);
    return Candidate{.ID = "skill:" + tool + ":" + name, .Kind = "skill", .Name = name, .Tool = tool, .Path = dir};
  }
  Candidate agent(const std::string& name, const std::string& text) {
    const std::string path = tmp_.path() + "/agents/" + name + ".md";
    put(path, text);
    return Candidate{.ID = "agent:claude:" + name, .Kind = "agent", .Name = name, .Tool = "claude", .Path = path};
  }
  Draft draft(std::vector<std::string> items, std::string ns = "") {
    return Draft{.Repo = "git@host:team/pack.git", .Ref = "", .Namespace = std::move(ns), .Items = std::move(items)};
  }
  Result<Preview> preview(const std::vector<Candidate>& c, const Draft& d, const std::string& author = "Ann") {
    return PreviewAt(c, bundle::Identity{{"deckbox"}, {"annika"}}, d, Time::FromUnix(1767225600), author);
  }
  const PreviewFile* file(const Preview& p, const std::string& path) {
    for (const auto& f : p.View.Files) {
      if (f.Path == path) return &f;
    }
    return nullptr;
  }
  testutil::TempDir tmp_{"shareback-preview"};
};

TEST_F(SharePreview, MasksAndNotesEachFile) {
  Candidate s = skill("review");
  put(s.Path + "/SKILL.md", "# review\nuse " + kToken + " on deckbox\n");
  put(s.Path + "/run.sh", "#!/bin/sh\necho hi\n");
  put(s.Path + "/conf/settings.json", "{\"apiKey\": \"abc\", \"hooks\": {}}\n");
  put(s.Path + "/notes.md", "plain\n");
  Candidate a = agent("helper", "Be brief.\n");
  auto got = preview({s, a}, draft({s.ID, a.ID, s.ID}, "web"));
  ASSERT_TRUE(got) << got.error().message();
  const auto& v = got->View;
  EXPECT_TRUE(v.Blocked.empty());
  EXPECT_EQ(v.Branch, "deck/share/ann/20260101-000000");
  EXPECT_EQ(v.Token.size(), 32u);
  EXPECT_EQ(v.Token.find_first_not_of("0123456789abcdef"), std::string::npos) << v.Token;
  std::vector<std::string> paths;
  for (const auto& f : v.Files) paths.push_back(f.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"agents/web/helper.md", "skills/web/review/SKILL.md",
                                             "skills/web/review/conf/settings.json", "skills/web/review/notes.md",
                                             "skills/web/review/run.sh"}));
  EXPECT_EQ(got->Files.at("skills/web/review/SKILL.md"), "# review\nuse <redacted> on <host>\n");
  const PreviewFile* main = file(*got, "skills/web/review/SKILL.md");
  EXPECT_EQ(main->Redactions, (std::vector<std::string>{"hostname", "secret-pattern"}));
  EXPECT_EQ(main->Risks, (std::vector<std::string>{kAgentNote, kRedactedNote}));
  EXPECT_EQ(main->Bytes, static_cast<int64_t>(got->Files.at(main->Path).size()));
  EXPECT_EQ(file(*got, "agents/web/helper.md")->Risks, std::vector<std::string>{kAgentNote});
  EXPECT_EQ(file(*got, "skills/web/review/run.sh")->Risks, std::vector<std::string>{kScriptNote});
  EXPECT_TRUE(file(*got, "skills/web/review/notes.md")->Risks.empty());
  const PreviewFile* conf = file(*got, "skills/web/review/conf/settings.json");
  EXPECT_EQ(got->Files.at(conf->Path), "{\"apiKey\": \"<redacted>\", \"hooks\": {}}\n");
  EXPECT_EQ(conf->Risks, (std::vector<std::string>{"含会执行命令的配置(钩子 / 状态栏 / 凭据助手):团队成员应用前请先审阅",
                                                   kRedactedNote}));
  int64_t total = 0;
  for (const auto& f : v.Files) total += f.Bytes;
  EXPECT_EQ(v.TotalBytes, total);
  EXPECT_NE(preview({s, a}, draft({s.ID}))->View.Token, v.Token);
}

TEST_F(SharePreview, SizeAndTextLimitsBlock) {
  Candidate s = skill("big");
  put(s.Path + "/SKILL.md", "# big\n");
  put(s.Path + "/exact.md", std::string(kMaxFileBytes, 'a'));
  put(s.Path + "/over.md", std::string(kMaxFileBytes + 1, 'a'));
  put(s.Path + "/zero.md", std::string("a\0b", 3));
  put(s.Path + "/latin.md", "\xff\xfe");
  auto got = preview({s}, draft({s.ID}));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->View.Blocked, (std::vector<std::string>{
                                   "文件 skills/big/latin.md 是二进制文件(不是 UTF-8 文本),不能分享。请把它从技能里移走再重试",
                                   "文件 skills/big/over.md 超过 1 MiB(1048577 字节),不能分享。请拆小或移除后重试",
                                   "文件 skills/big/zero.md 是二进制文件(不是 UTF-8 文本),不能分享。请把它从技能里移走再重试",
                               }));
  EXPECT_TRUE(got->Files.contains("skills/big/exact.md"));
  EXPECT_FALSE(got->Files.contains("skills/big/over.md"));

  Candidate many = skill("many");
  for (int i = 0; i < 9; ++i) put(many.Path + "/f" + std::to_string(i) + ".md", std::string(kMaxFileBytes, 'b'));
  auto heavy = preview({many}, draft({many.ID}));
  ASSERT_TRUE(heavy);
  EXPECT_EQ(heavy->View.Blocked, std::vector<std::string>{"所选内容总大小超过 8 MiB,不能分享。请少选几项"});
  EXPECT_EQ(heavy->View.Files.size(), 8u) << "the preview stops at the file that broke the limit";
}

TEST_F(SharePreview, DuplicatesAndBadDrafts) {
  Candidate one = skill("same", "claude"), two = skill("same", "codex");
  put(one.Path + "/SKILL.md", "a");
  put(two.Path + "/SKILL.md", "b");
  auto got = preview({one, two}, draft({one.ID, two.ID}));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->View.Blocked,
            std::vector<std::string>{"有两项内容会写到同一个位置 skills/same/SKILL.md(名称重复),请只选其中一项"});
  EXPECT_EQ(got->Files.at("skills/same/SKILL.md"), "a");

  struct Case {
    Draft d;
    std::string err;
  };
  const Case cases[] = {
      {{.Repo = "http://x/y", .Items = {one.ID}},
       "团队仓库地址不合法:只支持 https:// 或 git@主机:路径(不要内嵌账号密码)。请改正后重试"},
      {{.Repo = "https://u:p@x/y", .Items = {one.ID}},
       "团队仓库地址不合法:只支持 https:// 或 git@主机:路径(不要内嵌账号密码)。请改正后重试"},
      {{.Repo = "https://x/y", .Ref = "a..b", .Items = {one.ID}},
       "基础分支名 \"a..b\" 不合法。请填写仓库里已有的分支名(例如 main)"},
      {{.Repo = "https://x/y", .Namespace = "a/b", .Items = {one.ID}},
       "命名空间 \"a/b\" 不合法:只能是单个目录名,不含 / \\ : 等字符。请改成简单的英文名"},
      {{.Repo = "https://x/y"}, "还没有选择要分享的内容。请先勾选至少一项"},
      {{.Repo = "https://x/y", .Items = {one.ID, "skill:claude:gone"}},
       "所选内容 \"skill:claude:gone\" 不在可分享列表里(可能已被删除或已由资料包交付)。请重新扫描后再选"},
  };
  for (const auto& c : cases) {
    auto r = preview({one, two}, c.d);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().message(), c.err);
  }
}

TEST(BranchName, Table) {
  const Time t = Time::FromUnix(1767225600 + 3723);  // 2026-01-01 01:02:03 UTC
  const std::pair<std::string, std::string> cases[] = {
      {"Ann Lee", "deck/share/annlee/20260101-010203"},
      {"张三", "deck/share/user/20260101-010203"},
      {"--bob--", "deck/share/bob/20260101-010203"},
      {"", "deck/share/user/20260101-010203"},
      {std::string(31, 'a') + "-b", "deck/share/" + std::string(31, 'a') + "/20260101-010203"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(BranchName(in, t), out) << in;
  EXPECT_EQ(BranchName("x", t.WithOffset(8 * 3600)), "deck/share/x/20260101-010203") << "always UTC";
}

}  // namespace
}  // namespace deck::shareback
