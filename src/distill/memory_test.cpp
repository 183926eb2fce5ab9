#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "distill/memory.h"
#include "distill/pending.h"

namespace deck::distill {
namespace {

TEST(Memory, SystemPromptShape) {
  const auto lines = Split(MemorySystemPrompt(), "\n");
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[6], "- todo(待办):用户明确说\"以后再做 / 先放着\"的事。");
  EXPECT_EQ(lines[15], R"([{"kind":"decision","text":"…","evidence":"…"}])");
  EXPECT_FALSE(MemorySystemPrompt().ends_with("\n"));
}

TEST(Memory, UserMessage) {
  Excerpt e;
  e.Cwd = "/p";
  e.Sources.resize(2);
  e.Text = "TEXT";
  EXPECT_EQ(UserMessage(e),
            "项目目录:/p\n下面是 2 次会话的摘录(只含用户提问与助手回答,工具调用已省略)。请按系统提示提炼项目记忆,只输出 JSON 数组。\n\nTEXT");
  e.Truncated = true;
  EXPECT_NE(UserMessage(e).find("工具调用已省略),篇幅原因有截断。"), std::string::npos);
}

TEST(Memory, ExtractArray) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"prose [1, [2]] after", "[1, [2]]"},
      {R"(x [{"text":"a ] b \" ["}] y)", R"([{"text":"a ] b \" ["}])"},
      {"no array", std::nullopt},
      {"[1, [2]", std::nullopt},
      {"see [note] then [1]", "[note]"},
      {"{ [ ] }", "[ ]"},
  };
  for (const auto& c : cases) EXPECT_EQ(extractArray(c.in), c.want) << c.in;
}

TEST(Memory, ParseCandidates) {
  auto none = ParseCandidates("nothing here");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "distill: reply contains no JSON array");

  auto empty = ParseCandidates("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto r = ParseCandidates(R"(Here: [
    {"kind":"decision","text":"  用 SQLite 存例程  ","evidence":" 原话 "},
    {"kind":"note","text":5},
    {"Kind":"Pitfall ","TEXT":"Close the DB first"},
    {"kind":"rule","text":"close  the db FIRST。"},
    "stray",
    {"kind":"x","text":""},
    {"kind":"待办","text":"以后再做导出"}
  ] thanks)");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].Kind, "decision");
  EXPECT_EQ((*r)[0].Text, "用 SQLite 存例程");
  EXPECT_EQ((*r)[0].Evidence, "原话");
  EXPECT_TRUE((*r)[0].Selected);
  EXPECT_EQ((*r)[1].Kind, "lesson");
  EXPECT_EQ((*r)[1].Text, "Close the DB first");
  EXPECT_EQ((*r)[2].Kind, "todo");
  EXPECT_EQ((*r)[0].ID, candidateID("decision", "用 SQLite 存例程"));
  EXPECT_EQ((*r)[0].ID.size(), 12u);
  EXPECT_EQ((*r)[0].ID.find_first_not_of("0123456789abcdef"), std::string::npos);

  nlohmann::json many = nlohmann::json::array();
  for (int i = 0; i < 25; ++i) many.push_back({{"kind", "fact"}, {"text", "item " + std::to_string(i)}});
  many.push_back({{"kind", "fact"}, {"text", std::string(300, 'x')}});
  auto capped = ParseCandidates(many.dump());
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->size(), 20u);
  auto longText = ParseCandidates(R"([{"text":")" + std::string(300, 'y') + R"("}])");
  ASSERT_TRUE(longText);
  EXPECT_EQ((*longText)[0].Text, std::string(200, 'y') + "\u2026");
  EXPECT_EQ((*longText)[0].Kind, "fact");
}

TEST(Memory, KindsTextsAndIDs) {
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"Decision", "decision"}, {"决策", "decision"}, {"convention/rule", "convention"}, {" RULE ", "convention"},
           {"约定", "convention"}, {"pitfall", "lesson"}, {"教训", "lesson"}, {"TODO", "todo"}, {"待办", "todo"},
           {"note", "fact"}, {"", "fact"}}) {
    EXPECT_EQ(NormalizeKind(in), want) << in;
  }
  EXPECT_EQ(normalizeText("  Use   Bun\tONLY。!， "), "use bun only");
  std::string data = std::string("todo") + '\0' + "use bun only";
  EXPECT_EQ(candidateID("todo", "Use  bun only."), Sha1Hex(data).substr(0, 12));
  EXPECT_NE(candidateID("fact", "Use bun only"), candidateID("todo", "Use bun only"));
}

TEST(Memory, ProjectFileAndSummaries) {
  EXPECT_EQ(*ProjectFile("/p/x/", "claude"), "/p/x/CLAUDE.md");
  EXPECT_EQ(*ProjectFile("/p", "codex"), "/p/AGENTS.md");
  EXPECT_EQ(*ProjectFile("/p", "gemini"), "/p/GEMINI.md");
  EXPECT_EQ(*ProjectFile("/p", "quarn"), "/p/QUARN.md");
  EXPECT_EQ(ProjectFile(" ", "claude").error().message(), "项目目录为空");
  EXPECT_EQ(ProjectFile("/p", "Claude").error().message(), "unknown instruction target \"Claude\"");

  std::vector<Candidate> cs = {{"", "decision", "a", "", true}, {"", "todo", " ", "", true},
                               {"", "odd", " b ", "", true},     {"", "lesson", "c", "", true},
                               {"", "fact", "d", "", true}};
  EXPECT_EQ(SummaryLine(cs), "提炼出 5 条候选(决策 1·约定 0·教训 1·待办 1·事实 2)");
  EXPECT_EQ(PreviewTexts(cs, 3), (std::vector<std::string>{"a", "b", "c"}));
}

Pending rec(std::string id, int64_t at) {
  Pending p;
  p.ID = std::move(id);
  p.RoutineID = "r1";
  p.Cwd = "/p";
  p.Target = "claude";
  p.Days = 7;
  p.CreatedAt = Time::FromUnix(at);
  p.Candidates = {{"abc", "todo", "later", "", true}};
  return p;
}

TEST(Pending, SaveGetListDismissPrune) {
  testutil::TempDir tmp("distill-pending");
  PendingStore store{JoinPath(tmp.path(), "distill-pending")};
  EXPECT_TRUE(store.List().empty());
  EXPECT_EQ(store.Save(rec("../x", 1)).error().message(), "无效的候选 id \"../x\"");
  EXPECT_EQ(store.Get("nope").error().message(), "这份沉淀候选已不存在(可能已确认、已忽略或过期被清理)");
  EXPECT_TRUE(store.Get("nope").error().Is(ErrPendingNotFound()));

  ASSERT_TRUE(store.Save(rec("b", 100)));
  ASSERT_TRUE(store.Save(rec("a", 100)));
  auto text = ReadFile(store.path("a"));
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->ends_with("\n"));
  EXPECT_NE(text->find("\n  \"routineId\": \"r1\""), std::string::npos);
  auto got = store.Get("a");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Candidates.size(), 1u);
  EXPECT_EQ(got->CreatedAt, Time::FromUnix(100));

  // Other files and folders are left alone; a damaged record is skipped by the list.
  std::ofstream(JoinPath(store.Dir, "notes.txt")) << "x";
  ASSERT_TRUE(MkdirAll(JoinPath(store.Dir, "sub.json")));
  std::ofstream(JoinPath(store.Dir, "bad.json")) << "{not json";
  EXPECT_TRUE(store.Get("bad").error().message().starts_with("候选文件已损坏:"));
  auto list = store.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, "b");  // equal times: descending id
  EXPECT_EQ(list[0].File, "CLAUDE.md");
  EXPECT_EQ(list[0].Count, 1);
  EXPECT_EQ(list[0].Counts.todo, 1);
  EXPECT_EQ(list[0].Preview, std::vector<std::string>{"later"});

  for (int i = 0; i < 50; ++i) ASSERT_TRUE(store.Save(rec("n" + std::to_string(i), 1000 + i)));
  list = store.List();
  EXPECT_EQ(list.size(), 50u);
  EXPECT_FALSE(Exists(store.path("a")));  // the oldest two went
  EXPECT_FALSE(Exists(store.path("b")));
  EXPECT_TRUE(Exists(JoinPath(store.Dir, "notes.txt")));
  ASSERT_TRUE(store.Dismiss("n3"));
  ASSERT_TRUE(store.Dismiss("n3"));
  EXPECT_EQ(store.List().size(), 49u);
}

}  // namespace
}  // namespace deck::distill

namespace deck::distill {
namespace {

// A distillation through the fake agent: its JSON answer, and an echo with no
// usable array kept as the raw reply.
TEST(MemoryRun, WithFakeAgent) {
  Excerpt none;
  auto [r0, err0] = distill::Run(Context(), none, {});
  ASSERT_TRUE(err0);
  EXPECT_EQ(err0->message(), "这段时间没有可提炼的会话");
  EXPECT_TRUE(ResultToJSON(r0)["candidates"].is_array());

  testutil::TempDir tmp("distill-memory");
  Excerpt e;
  e.Cwd = "/p";
  e.Sources.resize(1);
  e.Text = "### 会话 1 · claude · 05-01 10:00\n[用户] 存例程用什么";
  e.Chars = 20;
  for (std::string scenario : {"memory", ""}) {
    OneShotOptions o;
    o.Binary = FAKE_AGENT_BIN;
    o.Cwd = tmp.path();
    o.TempDir = tmp.path();
    o.Env = std::vector<std::string>{"HOME=" + tmp.path(), "FAKE_AGENT_SCENARIO=" + scenario, "PATH=/usr/bin:/bin"};
    auto [r, err] = distill::Run(Context(), e, o);
    ASSERT_FALSE(err) << err->message();
    EXPECT_DOUBLE_EQ(r.CostUSD, 0.0125);
    EXPECT_EQ(r.Model, "fake-model");
    EXPECT_EQ(r.Chars, 20);
    if (scenario == "memory") {
      ASSERT_EQ(r.Candidates.size(), 2u);
      EXPECT_EQ(r.Candidates[1].Kind, "lesson");
      EXPECT_EQ(r.RawReply, "");
      EXPECT_EQ(SummaryLine(r.Candidates), "提炼出 2 条候选(决策 1·约定 0·教训 1·待办 0·事实 0)");
    } else {
      EXPECT_TRUE(r.Candidates.empty());
      EXPECT_TRUE(r.RawReply.starts_with("echo: 项目目录:/p")) << r.RawReply;
    }
  }
}

}  // namespace
}  // namespace deck::distill
