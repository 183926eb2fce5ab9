#include "conversation/discovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testutil.h"

namespace deck::conversation {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& p, std::string_view text = "{}\n") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

EnvLookup Env(std::map<std::string, std::string, std::less<>> vars) { return EnvFromMap(std::move(vars)); }

TEST(DiscoveryTest, FolderFunctionsHonourAbsoluteOverridesOnly) {
  struct Case {
    const char* name;
    std::string home;
    std::map<std::string, std::string, std::less<>> env;
    std::string quarn, claude, codex;
  };
  const std::vector<Case> cases = {
      {"defaults", "/h", {}, "/h/.quarn/projects", "/h/.claude/projects", "/h/.codex/sessions"},
      {"no home, no override", "", {}, "", "", ""},
      {"no home, codex override", "", {{"CODEX_HOME", " /cx/ "}}, "", "", "/cx/sessions"},
      {"relative override ignored", "/h", {{"CLAUDE_CONFIG_DIR", "rel/dir"}}, "/h/.quarn/projects",
       "/h/.claude/projects", "/h/.codex/sessions"},
      {"all overrides", "/h",
       {{"QUARN_CONFIG_DIR", "/q"}, {"CLAUDE_CONFIG_DIR", "/c//x/"}, {"CODEX_HOME", "/k"}},
       "/q/projects", "/c/x/projects", "/k/sessions"},
  };
  for (const auto& c : cases) {
    auto env = Env(c.env);
    EXPECT_EQ(QuarnProjectsDirIn(c.home, env), c.quarn) << c.name;
    EXPECT_EQ(ClaudeProjectsDirIn(c.home, env), c.claude) << c.name;
    EXPECT_EQ(codexSessionsDirIn(c.home, env), c.codex) << c.name;
  }
}

TEST(DiscoveryTest, Decoders) {
  EXPECT_EQ(decodeClaudeCwdGOOS("windows", "C--Users-ana-my-app"), "C:/Users/ana/my/app");
  EXPECT_EQ(decodeClaudeCwd("-srv-x"), "//srv/x");
  EXPECT_EQ(decodeClaudeCwdGOOS("linux", "C--x"), "/C//x");
  EXPECT_EQ(decodeClaudeCwd(""), "");
  EXPECT_EQ(decodePosixProjectCwd("-home-ana-x"), "/home/ana/x");
  EXPECT_EQ(decodePosixProjectCwd(""), "");
  // The local roots of this platform use the POSIX rule.
  EXPECT_EQ(decodeLocalProjectCwd("-home-ana-x"), "/home/ana/x");
}

TEST(DiscoveryTest, ProjectLayoutAndSubagents) {
  testutil::TempDir tmp;
  fs::path home = tmp.path();
  fs::path proj = home / ".claude/projects/-home-ana-work";
  Write(proj / "abc.jsonl");
  Write(proj / "abc.json");
  Write(proj / "abc/subagents/agent-7.jsonl");
  Write(proj / "abc/subagents/agent-7.meta.json", R"({"agentType":"Explore"})");
  Write(proj / "abc/subagents/plain.jsonl");
  Write(proj / "abc/subagents/plain.meta.json", "not json");
  Write(home / ".claude/projects/stray.jsonl");  // not inside a project folder

  auto all = DiscoverAllIn(home.string(), Env({}));
  ASSERT_EQ(all.size(), 1u);
  const auto& f = all[0];
  EXPECT_EQ(f.Tool, "claude");
  EXPECT_EQ(f.SessionID, "abc");
  EXPECT_EQ(f.Cwd, "/home/ana/work");
  EXPECT_EQ(f.Path, (proj / "abc.jsonl").string());
  EXPECT_EQ(f.Size, 3);
  EXPECT_GT(f.ModTime, 0);

  auto subs = SubagentsOf(f);
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].SessionID, "abc/7");
  EXPECT_EQ(subs[0].AgentID, "7");
  EXPECT_EQ(subs[0].AgentType, "Explore");
  EXPECT_EQ(subs[0].ParentSessionID, "abc");
  EXPECT_EQ(subs[0].Cwd, "/home/ana/work");
  EXPECT_EQ(subs[1].AgentID, "plain");
  EXPECT_EQ(subs[1].AgentType, "");

  EXPECT_TRUE(SubagentsOf(subs[0]).empty());  // already a subagent
  SessionFile codex = f;
  codex.Tool = "codex";
  EXPECT_TRUE(SubagentsOf(codex).empty());
}

TEST(DiscoveryTest, DateTreesAreDepthLimitedAndInSourceOrder) {
  testutil::TempDir tmp;
  fs::path home = tmp.path();
  Write(home / ".codex/sessions/2025/01/02/x.jsonl");
  Write(home / ".codex/sessions/y.jsonl");
  Write(home / ".codex/sessions/2025/01/02/deeper/z.jsonl");
  Write(home / ".codex/sessions/.jsonl");
  Write(home / ".gemini/sessions/a/b/c.jsonl");
  Write(home / ".gemini/sessions/a/b/c/d.jsonl");
  Write(home / ".quarn/projects/-p/q.jsonl");
  Write(home / ".claude/projects/-p/c.jsonl");

  std::vector<std::string> got;
  for (const auto& f : DiscoverAllIn(home.string(), Env({}))) got.push_back(f.Tool + ":" + f.SessionID);
  EXPECT_EQ(got, (std::vector<std::string>{"quarn:q", "claude:c", "codex:", "codex:x", "codex:y", "gemini:c"}));

  // No home: only an absolute CODEX_HOME still gives transcripts.
  auto none = DiscoverAllIn("", Env({{"CODEX_HOME", (home / ".codex").string()}}));
  ASSERT_EQ(none.size(), 3u);
  EXPECT_EQ(none[0].Cwd, "");
}

TEST(DiscoveryTest, TranscriptRoots) {
  EXPECT_EQ(TranscriptRoots("", {"CLAUDE_CONFIG_DIR=/cc"}), (std::vector<std::string>{"/cc/projects"}));
  EXPECT_EQ(TranscriptRoots("/h", {"CLAUDE_CONFIG_DIR=/h/.claude/", "QUARN_CONFIG_DIR=/q", "QUARN_CONFIG_DIR= "}),
            (std::vector<std::string>{"/h/.quarn/projects", "/h/.claude/projects"}));
  EXPECT_EQ(TranscriptRoots("/h", {"QUARN_CONFIG_DIR=/a", "QUARN_CONFIG_DIR=/b"}),
            (std::vector<std::string>{"/h/.quarn/projects", "/h/.claude/projects", "/b/projects"}));
}

class ExtraRootsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetExtraRoots({});
    SetExtraRootFilter(nullptr);
    SetPassSettings(PassSettings{});
  }
};

TEST_F(ExtraRootsTest, DuplicateRootWalkedOnceWithPosixDecoding) {
  testutil::TempDir tmp;
  fs::path root = fs::path(tmp.path()) / "claude";
  Write(root / "-home-ana-x/s.jsonl");
  SetExtraRoots({{"claude", {root.string(), root.string() + "/", "  "}}, {"cursor", {root.string()}}});
  auto got = discoverExtra();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Cwd, "/home/ana/x");

  SetExtraRootFilter([](std::string_view, std::string_view) { return false; });
  EXPECT_TRUE(discoverExtra().empty());
}

TEST_F(ExtraRootsTest, SlowRootIsSkippedForTheSkipPeriod) {
  Time now = Time::FromUnix(1'700'000'000);
  // Shared with the slow walkers, which the pass leaves behind and which end with the test.
  struct Gate {
    std::atomic<int> slowCalls{0};
    std::atomic<bool> over{false};
  };
  auto gate = std::make_shared<Gate>();
  PassSettings ps;
  ps.clock = [&now] { return now; };
  // Long enough for the fast root's walker to be scheduled on a loaded machine.
  ps.rootLimit = std::chrono::seconds(2);
  ps.skipPeriod = std::chrono::seconds(120);
  ps.walker = [gate](const Context&, std::string_view tool, std::string_view root) {
    std::vector<SessionFile> out;
    if (root == "/slow") {
      ++gate->slowCalls;
      // Answers only once the test is over, so no pass ever gets its answer in time.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!gate->over && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    out.push_back(SessionFile{.Tool = std::string(tool), .SessionID = std::string(root)});
    return out;
  };
  SetPassSettings(ps);
  SetExtraRoots({{"codex", {"/fast", "/slow"}}});
  auto calls = [&] { return gate->slowCalls.load(); };

  auto first = discoverExtra();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].SessionID, "/fast");
  // Each walker runs on a thread of its own, which may start late.
  EXPECT_TRUE(testutil::PollUntil([&] { return calls() == 1; }));

  now = now + std::chrono::seconds(119);
  EXPECT_EQ(discoverExtra().size(), 1u);
  EXPECT_EQ(calls(), 1);  // still skipped

  now = now + std::chrono::seconds(2);
  discoverExtra();
  EXPECT_TRUE(testutil::PollUntil([&] { return calls() == 2; }));  // tried again after two minutes

  // Dropping the root from the table clears its skip entry.
  SetExtraRoots({{"codex", {"/fast"}}});
  SetExtraRoots({{"codex", {"/fast", "/slow"}}});
  discoverExtra();
  EXPECT_TRUE(testutil::PollUntil([&] { return calls() == 3; })) << calls();
  gate->over = true;
}

TEST(ContextFilesTest, CapAndOrder) {
  testutil::TempDir tmp;
  fs::path dir = tmp.path();
  Write(dir / "CLAUDE.md", std::string(300000, 'a'));
  Write(dir / "QUARN.md", "q");
  Write(dir / ".clauderules", "");
  fs::create_directories(dir / "AGENTS.md");  // a folder of that name is left out
  auto files = FindContextFiles(dir.string());
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].Name, "QUARN.md");
  EXPECT_EQ(files[0].Content, "q");
  EXPECT_FALSE(files[0].Truncated);
  EXPECT_EQ(files[1].Name, "CLAUDE.md");
  EXPECT_EQ(files[1].Content.size(), 262144u);
  EXPECT_EQ(files[1].Size, 300000);
  EXPECT_TRUE(files[1].Truncated);
  EXPECT_EQ(files[2].Name, ".clauderules");
  EXPECT_TRUE(FindContextFiles((dir / "missing").string()).empty());
  EXPECT_TRUE(FindContextFiles("").empty());

  // The cut never splits a character.
  std::string text(262143, 'b');
  text += "\u00e9";  // two bytes across the cap
  text += std::string(10, 'c');
  Write(dir / "GEMINI.md", text);
  auto again = FindContextFiles(dir.string());
  ASSERT_EQ(again.size(), 4u);
  ASSERT_EQ(again[2].Name, "GEMINI.md");
  EXPECT_EQ(again[2].Content.size(), 262143u);
}

}  // namespace
}  // namespace deck::conversation
