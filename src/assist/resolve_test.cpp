/*
 * Checks how an agent executable is found, how its version is cached and how a session's stored
 * transcript is located and read, along with the helpers for NAME=value lists. The tests steer the
 * code through real files in a temporary folder and through environment variables held for a
 * scope. Steps inside a test build on each other: files made early stay in place and later
 * expectations count on them.
 */
#include "assist/resolve.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "base/testutil.h"

namespace deck::assist {
namespace {

namespace fs = std::filesystem;

using testutil::ScopedEnv;

// Missing parent folders are made first, or the stream could not open the file. The stream is a
// temporary, so the file is written and closed before chmod sets the execute bits.
void Executable(const std::string& path, const std::string& body = "#!/bin/sh\nexit 0\n") {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << body;
  ::chmod(path.c_str(), 0755);
}

TEST(ResolveClaude, SearchOrder) {
  testutil::TempDir tmp("assist-resolve");
  std::string t = tmp.path();
  ScopedEnv home("HOME", t + "/home");
  ScopedEnv npm("npm_config_prefix", t + "/npm");
  ScopedEnv npm_upper("NPM_CONFIG_PREFIX", std::nullopt);
  ScopedEnv path("PATH", t + "/a:" + t + "/b");

  EXPECT_EQ(ResolveClaude(), "");
  // Fallback folders, weakest first: each new one must win over the last.
  const std::string fallbacks[] = {
      t + "/home/.bun/bin/claude",   t + "/home/.local/bin/claude", t + "/npm/bin/claude", t + "/npm/bin/quarn",
      t + "/home/.bun/bin/quarn",    t + "/home/.local/bin/quarn",  t + "/home/.quarn/local/quarn",
  };
  for (const auto& f : fallbacks) {
    Executable(f);
    EXPECT_EQ(ResolveClaude(), f);
  }
  // A folder of that name does not count.
  fs::create_directories(t + "/other/home/.quarn/local/quarn");
  {
    // With this home the only candidates left are the two under npm: the quarn path here is a
    // folder, and npm's quarn ranks above its claude.
    ScopedEnv other("HOME", t + "/other/home");
    EXPECT_EQ(ResolveClaude(), t + "/npm/bin/quarn");
  }
  // PATH beats every fallback, and quarn anywhere on PATH beats claude earlier on it.
  Executable(t + "/a/claude");
  EXPECT_EQ(ResolveClaude(), t + "/a/claude");
  Executable(t + "/b/quarn");
  EXPECT_EQ(ResolveClaude(), t + "/b/quarn");
}

TEST(ClaudeVersion, CachedByPathAndModificationTime) {
  testutil::TempDir tmp("assist-version");
  std::string t = tmp.path();
  std::string bin = t + "/quarn";
  fs::create_symlink(FAKE_AGENT_BIN, bin);
  std::string log = t + "/agent.log";
  std::vector<std::string> env{"PATH=/usr/bin:/bin", "FAKE_AGENT_LOG=" + log};
  // Counts log lines, one for each run of the fake agent; a log that does not exist yet gives 0.
  auto probes = [&] {
    std::ifstream in(log);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };

  EXPECT_EQ(ClaudeVersion(Context(), bin, env), "9.9.9 (Fake Agent)");
  EXPECT_EQ(ClaudeVersion(Context(), bin, env), "9.9.9 (Fake Agent)");
  EXPECT_EQ(probes(), 1);

  // A replaced executable (new modification time) is probed again.
  fs::last_write_time(bin, fs::last_write_time(bin) + std::chrono::seconds(5));
  // last_write_time follows links, so the step above moved the time of the linked program, not of
  // the link itself.
  EXPECT_EQ(ClaudeVersion(Context(), bin, env), "9.9.9 (Fake Agent)");
  EXPECT_EQ(probes(), 2);

  // A failing probe gives nothing and keeps the cache.
  std::string broken = t + "/broken";
  // Prints a plausible version but exits with 1, so output alone must not count. It writes no log
  // line, which is why the count stays at 2 below.
  Executable(broken, "#!/bin/sh\necho 1.0\nexit 1\n");
  EXPECT_EQ(ClaudeVersion(Context(), broken, env), "");
  EXPECT_EQ(ClaudeVersion(Context(), bin, env), "9.9.9 (Fake Agent)");
  EXPECT_EQ(probes(), 2);

  EXPECT_EQ(ClaudeVersion(Context(), "", env), "");
  EXPECT_EQ(ClaudeVersion(Context(), t + "/absent", env), "");
}

TEST(EnvLists, StripAndHas) {
  // Names compare without regard to case, and an entry without an equals sign is treated as a bare
  // name.
  std::vector<std::string> env{"PATH=/bin", "anthropic_api_key=x", "ANTHROPIC_API_KEY", "=odd", "EMPTY=", "A=b=c"};
  EXPECT_EQ(StripEnv(env, {"ANTHROPIC_API_KEY"}), (std::vector<std::string>{"PATH=/bin", "=odd", "EMPTY=", "A=b=c"}));
  EXPECT_EQ(StripEnv(env, {"=odd", "path"}),
            (std::vector<std::string>{"anthropic_api_key=x", "ANTHROPIC_API_KEY", "EMPTY=", "A=b=c"}));
  struct Case {
    const char* name;
    // True only for a non-empty value: EMPTY= gives false, while A gives true with the value b=c.
    bool has;
  } cases[] = {{"ANTHROPIC_API_KEY", true}, {"path", true}, {"EMPTY", false}, {"A", true}, {"", false}, {"NOPE", false}};
  for (const auto& c : cases) EXPECT_EQ(HasEnv(env, c.name), c.has) << c.name;
}

TEST(Transcripts, FindAndLoad) {
  testutil::TempDir tmp("assist-transcript");
  std::string home = tmp.path() + "/home";
  const std::string sid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  fs::create_directories(home + "/.claude/projects/-b-proj");
  fs::create_directories(home + "/.claude/projects/-a-proj");
  fs::create_directories(home + "/.claude/projects/-c-proj/" + sid + ".jsonl.d");
  {
    std::ofstream out(home + "/.claude/projects/-b-proj/" + sid + ".jsonl");
    // Each round writes three lines, of which the sidechain one must be left out: 400 rounds give
    // 800 entries, not 1200. The answer lines end in CR LF, so both line endings are covered.
    for (int i = 0; i < 400; ++i) {
      out << R"({"type":"user","timestamp":"2026-01-01T00:00:00Z","message":{"content":"prompt )" << i << "\"}}\n";
      out << R"({"type":"assistant","isSidechain":true,"message":{"content":[{"type":"text","text":"hidden"}]}})" << "\n";
      out << R"({"type":"assistant","message":{"content":[{"type":"text","text":"answer )" << i << "\"}]}}\r\n";
    }
  }
  auto none = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_EQ(findTranscriptEnv(home, sid, none), home + "/.claude/projects/-b-proj/" + sid + ".jsonl");
  // In name order: -a-proj comes first once it holds the file too.
  std::ofstream(home + "/.claude/projects/-a-proj/" + sid + ".jsonl") << "";
  EXPECT_EQ(findTranscriptEnv(home, sid, none), home + "/.claude/projects/-a-proj/" + sid + ".jsonl");
  fs::remove(home + "/.claude/projects/-a-proj/" + sid + ".jsonl");

  // Ids with separators or wildcards could step out of the folder or match other files, so they
  // find nothing.
  for (const char* bad : {"0f8fad5b/../x", "a\\b", "*", "0f8f?", "[ab]", ""})
    EXPECT_EQ(findTranscriptEnv(home, bad, none), "") << bad;
  EXPECT_EQ(findTranscriptEnv("", sid, none), "");

  // The configuration-folder override moves the projects folder.
  std::string moved = tmp.path() + "/moved";
  fs::create_directories(moved + "/projects/p");
  std::ofstream(moved + "/projects/p/" + sid + ".jsonl") << "";
  auto lookup = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "CLAUDE_CONFIG_DIR") return moved;
    return std::nullopt;
  };
  EXPECT_EQ(findTranscriptEnv(home, sid, lookup), moved + "/projects/p/" + sid + ".jsonl");

  // LoadTranscript takes no lookup function, so the real variable is cleared to keep it on the
  // home folder.
  ScopedEnv no_override("CLAUDE_CONFIG_DIR", std::nullopt);
  auto all = LoadTranscript(home, sid, 0);
  ASSERT_EQ(all.size(), 800u);
  EXPECT_EQ(all[0].Text, "prompt 0");
  EXPECT_EQ(all[1].Text, "answer 0");
  // A limit keeps the newest entries: 800 minus 500 skips 300, which is 150 pairs, so prompt 150
  // comes first.
  auto last = LoadTranscript(home, sid, 500);
  ASSERT_EQ(last.size(), 500u);
  EXPECT_EQ(last[0].Text, "prompt 150");
  EXPECT_EQ(last[499].Text, "answer 399");
  EXPECT_TRUE(LoadTranscript(home, "7c9e6679-7425-40de-944b-e07fc1f90ae7", 0).empty());

  // A line over 16 MiB ends reading; what came before it stays.
  {
    std::ofstream out(home + "/.claude/projects/-b-proj/" + sid + ".jsonl", std::ios::app);
    // Ten bytes over the limit; the valid prompt after it would make 801 if reading went on.
    out << std::string((std::size_t{16} << 20) + 10, 'z') << "\n";
    out << R"({"type":"user","message":{"content":"after"}})" << "\n";
  }
  EXPECT_EQ(LoadTranscript(home, sid, 0).size(), 800u);
}

}  // namespace
}  // namespace deck::assist
