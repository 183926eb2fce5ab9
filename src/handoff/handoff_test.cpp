#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "handoff/handoff.h"

namespace deck::handoff {
namespace {

const std::string kLead(kLeadLine);

TEST(Parse, Replies) {
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"blank", " \n\t\n", ""},
      {"preface then fenced brief",
       "好的,下面是简报:\n```markdown\n> 这是从另一助手工具的会话接力过来的上下文\n\n## 目标\n做完 X\n```\n",
       kLead + "\n\n## 目标\n做完 X"},
      {"fence without its closing line", "```\n## 目标\n做完 X", kLead + "\n\n## 目标\n做完 X"},
      {"rule line and closing remark",
       "## 目标\n做完 X\n\n## 注意事项\n无\n\n---\n\n希望这份简报对你有帮助!\n如需调整请告诉我。",
       kLead + "\n\n## 目标\n做完 X\n\n## 注意事项\n无"},
      {"remark in the first block stays", "## 目标\n希望今天做完", kLead + "\n\n## 目标\n希望今天做完"},
      {"no heading at all", "just words\nmore", kLead + "\n\njust words\nmore"},
      {"own lead line replaced", "> 接力上下文(来自 Claude)\n\n## 目标\nX",
       kLead + "\n\n## 目标\nX"},
      {"own lead line alone", "> 接力", kLead},
      {"preface dropped, CRLF", "Sure!\r\n## 目标\r\nX\r\n", kLead + "\n\n## 目标\nX"},
      {"stray closing fence", "## 目标\nX\n```", kLead + "\n\n## 目标\nX"},
      {"code block kept", "## 相关文件\n```\na.txt\n```", kLead + "\n\n## 相关文件\n```\na.txt\n```"},
      {"remark then rule then remark", "## 目标\nX\n\n以上就是简报\n\n***\n\n祝顺利",
       kLead + "\n\n## 目标\nX"},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.in), c.want) << c.name;
}

TEST(Names, SafeNameAndFileName) {
  EXPECT_EQ(safeName("ab/../c d.é_f-1"), "abcd_f-1");
  EXPECT_EQ(safeName("/. é"), "session");
  EXPECT_EQ(safeName(std::string(100, 'x')), std::string(64, 'x'));
  Brief b;
  b.SessionID = "../../x";
  b.CreatedAt = Now();
  const std::string name = FileName(b);
  EXPECT_TRUE(name.starts_with("x-")) << name;
  EXPECT_TRUE(name.ends_with(".md"));
  EXPECT_EQ(name.size(), std::string("x-20260101-120000.md").size());
  b.SessionID = "///";
  EXPECT_TRUE(FileName(b).starts_with("session-"));
}

void touch(const std::string& path, int64_t mtime) {
  std::ofstream(path) << "x";
  struct utimbuf t {static_cast<time_t>(mtime), static_cast<time_t>(mtime)};
  ::utime(path.c_str(), &t);
}

TEST(Save, WritesPrunesAndRefusesEmpty) {
  testutil::TempDir tmp("handoff-save");
  const std::string dir = JoinPath(tmp.path(), "handoff");
  Brief empty;
  EXPECT_EQ(Save(dir, empty).error().message(), "简报为空");

  ASSERT_TRUE(MkdirAll(dir));
  for (int i = 0; i < 30; ++i) touch(JoinPath(dir, "old-" + std::to_string(100 + i) + ".md"), 1000000 + i);
  ASSERT_TRUE(MkdirAll(JoinPath(dir, "keep-folder.md")));
  touch(JoinPath(dir, "notes.txt"), 1);

  Brief b;
  b.SessionID = "s1";
  b.Markdown = kLead + "\n\n## 目标\nX";
  b.CreatedAt = Now();
  ASSERT_TRUE(Save(dir, b));
  EXPECT_EQ(b.FilePath, JoinPath(dir, FileName(b)));
  EXPECT_EQ(*ReadFile(b.FilePath), b.Markdown);
  EXPECT_FALSE(Exists(JoinPath(dir, "old-100.md")));  // the oldest of 31
  EXPECT_TRUE(Exists(JoinPath(dir, "old-101.md")));
  EXPECT_TRUE(Exists(JoinPath(dir, "keep-folder.md")));
  EXPECT_TRUE(Exists(JoinPath(dir, "notes.txt")));
  auto listing = ListDir(dir);
  ASSERT_TRUE(listing);
  for (const auto& e : *listing) EXPECT_FALSE(e.name.ends_with(".tmp")) << e.name;
}

TEST(ForgetTranscript, OnlyCanonicalIDsUnderRoots) {
  testutil::TempDir tmp("handoff-forget");
  const std::string root = JoinPath(tmp.path(), "projects");
  const std::string id = "0b9e3f5e-8d1c-4c5a-9e57-3f1c2a4b5d6e";
  auto plant = [&] {
    ASSERT_TRUE(MkdirAll(JoinPath(root, "-work/" + id)));
    std::ofstream(JoinPath(root, "-work/" + id + ".jsonl")) << "{}\n";
    std::ofstream(JoinPath(root, "-work/" + id + "/side.json")) << "{}";
    ASSERT_TRUE(MkdirAll(JoinPath(root, "-other")));
    std::ofstream(JoinPath(root, "-other/keep.jsonl")) << "{}\n";
  };
  plant();
  for (std::string bad : {"{" + id + "}", ReplaceAll(id, "-", ""), std::string("../*"), std::string("")}) {
    EXPECT_EQ(ForgetTranscript(bad, {root}), 0) << bad;
  }
  EXPECT_TRUE(Exists(JoinPath(root, "-work/" + id + ".jsonl")));
  EXPECT_EQ(ForgetTranscript(ToUpperASCII(id), {"", root}), 1);
  EXPECT_FALSE(Exists(JoinPath(root, "-work")));
  EXPECT_TRUE(Exists(JoinPath(root, "-other/keep.jsonl")));
}

conversation::Event ev(std::string type, std::string text) {
  conversation::Event e;
  e.Type = std::move(type);
  e.Content = std::move(text);
  return e;
}

distill::Session longSession(int turns, int size) {
  distill::Session s;
  s.Meta.Tool = "claude";
  s.Meta.SessionID = "abc";
  s.Meta.Cwd = "/proj";
  s.Meta.StartedAt = Time::FromUnix(1000);
  for (int i = 0; i < turns; ++i) {
    s.Events.push_back(ev("user", "Q" + std::to_string(i) + " " + std::string(size, 'q')));
    s.Events.push_back(ev("assistant", "A" + std::to_string(i) + " " + std::string(size, 'a')));
  }
  return s;
}

TEST(BuildExcerpt, ShortWholeLongHeadAndTail) {
  auto whole = BuildExcerpt(longSession(3, 20));
  EXPECT_FALSE(whole.Truncated);
  EXPECT_EQ(UserMessage(whole).find("中间部分已省略"), std::string::npos);
  EXPECT_TRUE(UserMessage(whole).starts_with("工作目录:/proj\n来源工具:claude\n下面是这次会话的摘录"));

  auto s = longSession(60, 900);  // ~110,000 characters
  auto e = BuildExcerpt(s);
  EXPECT_TRUE(e.Truncated);
  EXPECT_LE(e.Chars, kBudget);
  EXPECT_NE(e.Text.find("[用户] Q0 "), std::string::npos);
  EXPECT_NE(e.Text.find("[助手] A1 "), std::string::npos);
  EXPECT_EQ(e.Text.find("[用户] Q2 "), std::string::npos);  // the middle is left out
  EXPECT_NE(e.Text.find("[助手] A59 "), std::string::npos);
  EXPECT_NE(UserMessage(e).find(",会话较长,中间部分已省略,保留了开头与最近的对话。"), std::string::npos);
}

TEST(Run, NoContentAndAgentReplies) {
  distill::Session s;
  s.Meta.Tool = "codex";
  s.Meta.SessionID = "x";
  s.Events = {ev("user", "<command-name>/init</command-name>"), ev("assistant", "hi")};
  Request req{s, {}};
  req.Options.Binary = "/bin/agent";
  auto r = handoff::Run(Context(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "这次会话里没有可接力的对话内容(只有工具调用或系统注入)");

  struct proc : distill::Proc {
    assist::DoneSignal done;
    assist::EventCallback cb;
    std::vector<assist::Event> script;
    const assist::DoneSignal& Done() const override { return done; }
    std::pair<std::string, std::optional<Error>> Err() const override { return {}; }
    void Kill() override { done.Close(); }
    Result<void> Send(std::string_view) override {
      for (const auto& e : script) cb(e);
      return {};
    }
    void Stop(std::chrono::milliseconds) override { done.Close(); }
  };
  auto text = [](std::string t) {
    assist::Event e;
    e.Kind = "text";
    e.Text = std::move(t);
    return e;
  };
  auto result = [](double cost, bool is_error) {
    assist::Event e;
    e.Kind = "result";
    e.CostUSD = cost;
    e.IsError = is_error;
    e.Text = "budget";
    return e;
  };
  struct Case {
    std::vector<assist::Event> script;
    std::string wantErr;
    bool wantTruncated;
  } cases[] = {
      {{text("## 目标\nX"), result(0.01, false)}, "", false},
      {{text("## 目标\nX"), result(0.3, true)}, "", true},
      {{text("   "), text("```\n```"), result(0.01, false)}, "助手没有返回可用的接力简报,请重试", false},
  };
  s.Events = {ev("user", "fix the build"), ev("assistant", "done")};
  for (const auto& c : cases) {
    auto p = std::make_shared<proc>();
    p->script = c.script;
    Request rq{s, {}};
    rq.Options.Binary = "/bin/agent";
    rq.Options.Launch = [p](const Context&, assist::EventCallback cb, const assist::RunSpec& spec)
        -> Result<distill::ProcPtr> {
      EXPECT_DOUBLE_EQ(spec.MaxBudgetUSD, kBudgetUSD);
      p->cb = std::move(cb);
      return distill::ProcPtr(p);
    };
    auto b = handoff::Run(Context(), rq);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().message(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->Markdown, kLead + "\n\n## 目标\nX");
    EXPECT_EQ(b->Truncated, c.wantTruncated);
    EXPECT_EQ(b->SourceTool, "codex");
    EXPECT_GT(b->Chars, 0);
    EXPECT_FALSE(b->CreatedAt.IsZero());
  }
}

}  // namespace
}  // namespace deck::handoff
