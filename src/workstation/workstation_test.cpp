#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "base/files.h"
#include "atomicfile/atomicfile.h"
#include "base/testutil.h"
#include "workstation/block.h"
#include "workstation/store.h"

namespace deck::workstation {
namespace {

const std::string kBlock = "<!-- kavra-deck:memory:start -->\nA\nB\n<!-- kavra-deck:memory:end -->";

TEST(Block, UpsertInsertTable) {
  struct Case {
    std::string content, want;
  } cases[] = {
      {"", kBlock + "\n"},
      {" \n\t", kBlock + "\n"},
      {"text", "text\n\n" + kBlock + "\n"},
      {"text\n", "text\n\n" + kBlock + "\n"},
      {"text\n\n\n", "text\n\n\n" + kBlock + "\n"},
      {"a\r\nb", "a\r\nb\r\n\r\n<!-- kavra-deck:memory:start -->\r\nA\r\nB\r\n<!-- kavra-deck:memory:end -->\r\n"},
  };
  for (const auto& c : cases) {
    auto r = UpsertBlock(c.content, "memory", "  " + kBlock + "\n");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want) << c.content;
  }
}

TEST(Block, UpsertReplacesOnlyTheFirstBlock) {
  const std::string old = "<!-- kavra-deck:memory:start -->\nold\n<!-- kavra-deck:memory:end -->";
  const std::string file = "head\r\n\r\n" + old + "\r\ntail\r\n" + old;
  auto r = UpsertBlock(file, "memory", kBlock);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "head\r\n\r\n<!-- kavra-deck:memory:start -->\r\nA\r\nB\r\n<!-- kavra-deck:memory:end -->\r\ntail\r\n" + old);
  EXPECT_EQ(*UpsertBlock("x\n" + kBlock + "\ny", "memory", kBlock), "x\n" + kBlock + "\ny");
}

TEST(Block, Refusals) {
  EXPECT_EQ(UpsertBlock("", "Memory", kBlock).error().message(), "invalid block id \"Memory\"");
  EXPECT_EQ(UpsertBlock("", "memory\n", kBlock).error().message(), "invalid block id \"memory\\n\"");
  EXPECT_FALSE(ValidateBlock(std::string(33, 'a'), kBlock));
  EXPECT_EQ(UpsertBlock("", "memory", "A").error().message(),
            "block must start with <!-- kavra-deck:memory:start --> and end with <!-- kavra-deck:memory:end -->");
  EXPECT_EQ(UpsertBlock("", "memory",
                        "<!-- kavra-deck:memory:start -->\n<!-- kavra-deck:memory:end -->\n<!-- kavra-deck:memory:end -->")
                .error()
                .message(),
            "block contains nested markers");
  EXPECT_TRUE(ValidateBlock("memory", "<!-- kavra-deck:memory:start -->\n<!-- kavra-deck:other:end -->\n"
                                      "<!-- kavra-deck:memory:end -->"));
  const std::string broken = "<!-- kavra-deck:memory:end -->\n<!-- kavra-deck:memory:start -->\nx";
  EXPECT_EQ(UpsertBlock(broken, "memory", kBlock).error().message(),
            "found <!-- kavra-deck:memory:start --> without a matching <!-- kavra-deck:memory:end -->; fix the file by "
            "hand first");
  EXPECT_TRUE(HasBlock(broken, "memory"));
}

std::string Block(const std::string& id, const std::string& body) {
  return StartMarker(id) + "\n" + body + "\n" + EndMarker(id);
}

TEST(Block, RemoveTable) {
  const std::string b = Block("tp-a", "rule");
  struct Case {
    std::string name, content, want;
  } cases[] = {
      {"between paragraphs", "one\n\n\n" + b + "\n\n\n\ntwo\n", "one\n\ntwo\n"},
      {"between paragraphs, tight", "one\n" + b + "\ntwo", "one\n\ntwo"},
      {"CRLF around it joins with LF", "one\r\n\r\n" + b + "\r\n\r\ntwo\r\n", "one\n\ntwo\r\n"},
      {"the whole text", b, ""},
      {"the whole text with breaks", "\n\n" + b + "\n", ""},
      {"the last block", "head\n\n" + b + "\n", "head\n"},
      {"the first block", b + "\n\nrest", "rest"},
      {"absent", "no block here\n", "no block here\n"},
      {"only the first of two", "a\n" + b + "\nb\n" + b + "\n", "a\n\nb\n" + b + "\n"},
      {"another id stays", Block("tp-b", "x") + "\n", Block("tp-b", "x") + "\n"},
  };
  for (const auto& c : cases) {
    auto r = RemoveBlock(c.content, "tp-a");
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.name;
  }
  EXPECT_EQ(RemoveBlock("x", "Tp-a").error().message(), "invalid block id \"Tp-a\"");
  const std::string broken = EndMarker("tp-a") + "\n" + StartMarker("tp-a") + "\nx";
  EXPECT_EQ(RemoveBlock(broken, "tp-a").error().message(),
            "found <!-- kavra-deck:tp-a:start --> without a matching <!-- kavra-deck:tp-a:end -->");
}

TEST(Block, UpsertKeepsEveryByteOutsideTheBlock) {
  const std::string old = Block("m", "old");
  const std::string file = "\xEF\xBB\xBFhead  \n" + old + "tail";
  auto r = UpsertBlock(file, "m", Block("m", "new"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "\xEF\xBB\xBFhead  \n" + Block("m", "new") + "tail");
  EXPECT_EQ(*UpsertBlock(file, "m", old), file);
  // A byte-order mark alone is content: the block goes behind it after a blank line.
  EXPECT_EQ(*UpsertBlock("\xEF\xBB\xBF", "m", old), "\xEF\xBB\xBF\n\n" + old + "\n");
  // CRLF inside a block is kept in a file without CRLF.
  const std::string crlf = StartMarker("m") + "\r\nx\r\n" + EndMarker("m");
  EXPECT_EQ(*UpsertBlock("a\n", "m", crlf), "a\n\n" + crlf + "\n");
  // Ids: one letter and 32 characters are valid; the rest are not.
  EXPECT_TRUE(ValidateBlock("a", Block("a", "")));
  const std::string id32 = "a" + std::string(31, '9');
  EXPECT_TRUE(ValidateBlock(id32, Block(id32, "")));
  for (const std::string& bad : std::vector<std::string>{"", "1a", "a_b", "aB", "a\n", std::string(33, 'a')}) {
    EXPECT_FALSE(ValidateBlock(bad, Block(bad, ""))) << bad;
  }
}

TEST(Block, TargetPathsAndDescriptions) {
  testutil::TempDir tmp("workstation");
  const std::string home = tmp.path();
  EnvLookup none = EnvFromMap({});
  struct Case {
    std::string target, want;
  } cases[] = {
      {"claude", home + "/.claude/CLAUDE.md"},
      {"codex", home + "/.codex/AGENTS.md"},
      {"gemini", home + "/.gemini/GEMINI.md"},
      {"quarn", home + "/.quarn/QUARN.md"},
  };
  for (const auto& c : cases) EXPECT_EQ(*TargetPath(c.target, home, none), c.want) << c.target;
  EXPECT_EQ(*TargetPath("claude", home, EnvFromMap({{"CLAUDE_CONFIG_DIR", "/cfg/claude"}})), "/cfg/claude/CLAUDE.md");
  EXPECT_EQ(TargetPath("claude", "", none).error().message(), "home directory unknown");
  EXPECT_EQ(TargetPath("cursor", home, none).error().message(), "unknown instruction target \"cursor\"");
  EXPECT_EQ(TargetPath("Claude", home, none).error().message(), "unknown instruction target \"Claude\"");

  TargetInfo gemini = DescribeTarget("gemini", home, none);
  EXPECT_FALSE(gemini.Exists);
  EXPECT_EQ(nlohmann::ordered_json(gemini).dump(),
            R"({"target":"gemini","path":")" + home + R"(/.gemini/GEMINI.md","exists":false,"blocks":[]})");
  TargetInfo nohome = DescribeTarget("gemini", "", none);
  EXPECT_EQ(nohome.Path, "");
  EXPECT_EQ(nohome.Error, "home directory unknown");

  std::filesystem::create_directories(home + "/.codex/AGENTS.override.md");
  std::ofstream(home + "/.codex/AGENTS.md")
      << Block("one", "x") << "\n" << StartMarker("open") << "\n" << Block("one", "y") << "<!-- kavra-deck:Bad:start -->"
      << Block("b-2", "z");
  TargetInfo codex = DescribeTarget("codex", home, none);
  EXPECT_TRUE(codex.Exists);
  EXPECT_EQ(codex.Blocks, (std::vector<std::string>{"one", "one", "b-2"}));
  EXPECT_EQ(codex.OverrideShadow, "") << "a folder does not shadow";
  std::filesystem::remove(home + "/.codex/AGENTS.override.md");
  std::ofstream(home + "/.codex/AGENTS.override.md") << "x";
  EXPECT_EQ(DescribeTarget("codex", home, none).OverrideShadow, home + "/.codex/AGENTS.override.md");
  EXPECT_EQ(DescribeTarget("claude", home, none).OverrideShadow, "");
}

TEST(Store, TakeListGetPrune) {
  testutil::TempDir tmp("workstation");
  int64_t ms = 1'700'000'000'000;
  Store store(JoinPath(tmp.path(), "workstation"), [&] { return Time::FromUnixMilli(ms); });
  EXPECT_EQ(store.TakeBackup("vim", "/p", "", false, "").error().message(), "unknown instruction target \"vim\"");
  auto empty = store.ListBackups("claude");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto a = store.TakeBackup("claude", "/p/CLAUDE.md", "hello", true, "project-memory");
  auto b = store.TakeBackup("claude", "/p/CLAUDE.md", "", false, "");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->ID.ends_with("-00")) << a->ID;
  EXPECT_TRUE(b->ID.ends_with("-01")) << b->ID;
  EXPECT_EQ(a->ID.size(), 21u);
  EXPECT_EQ(a->Size, 5);
  struct stat st {};
  ASSERT_EQ(::stat(JoinPath(store.dir(), "backups/claude").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(JoinPath(store.dir(), "backups/claude/" + a->ID + ".json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto got = store.GetBackup("claude", a->ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "hello");
  EXPECT_EQ(got->second.Label, "project-memory");
  EXPECT_TRUE(got->second.Existed);
  EXPECT_EQ(store.GetBackup("claude", "../x").error().message(), "invalid backup id \"../x\"");
  std::ofstream(JoinPath(store.dir(), "backups/claude/bad.json")) << "{";
  EXPECT_TRUE(store.GetBackup("claude", "bad").error().message().starts_with("corrupt backup: "));

  for (int i = 0; i < 25; ++i) {
    ms += 1000;
    ASSERT_TRUE(store.TakeBackup("claude", "/q/CLAUDE.md", "x", true, ""));
  }
  auto list = store.ListBackups("claude");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 20u);
  EXPECT_GT((*list)[0].ID, (*list)[1].ID);
  EXPECT_FALSE(store.GetBackup("claude", a->ID));
  EXPECT_TRUE(store.ListBackups("codex")->empty());
}

TEST(Store, ABackupTakenWithTheClockSetBackSurvives) {
  // A zone eight hours east: the ids still read UTC, the times the zone's.
  struct ZoneReset {
    ~ZoneReset() { ::tzset(); }
  } reset;
  testutil::ScopedEnv tz("TZ", "CST-8");
  ::tzset();
  testutil::TempDir tmp("workstation");
  int64_t ms = 1'700'000'000'000;
  Store store(JoinPath(tmp.path(), "workstation"), [&] { return Time::FromUnixMilli(ms); });
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    ms += 1000;
    ids.push_back(store.TakeBackup("codex", "/h/AGENTS.md", std::to_string(i), true, "")->ID);
  }
  EXPECT_EQ(ids[0].substr(0, 18), "20231114T221321000") << "stamped in UTC, 18 characters";

  // The 21st prunes the oldest.
  ms += 1000;
  ASSERT_TRUE(store.TakeBackup("codex", "/h/AGENTS.md", "20", true, ""));
  EXPECT_EQ(store.ListBackups("codex")->size(), 20u);
  EXPECT_FALSE(store.GetBackup("codex", ids[0]));

  // One hour back: the new id sorts oldest, and still it is kept while the write goes on.
  ms -= 3'600'000;
  auto back = store.TakeBackup("codex", "/h/AGENTS.md", "set back", true, "instruction-block");
  ASSERT_TRUE(back);
  auto list = store.ListBackups("codex");
  ASSERT_EQ(list->size(), 20u);
  EXPECT_EQ(list->back().ID, back->ID);
  EXPECT_EQ(store.GetBackup("codex", back->ID)->first, "set back");
  EXPECT_FALSE(store.GetBackup("codex", ids[1])) << "the oldest of the others went instead";
  EXPECT_TRUE(back->TakenAt.ends_with("+08:00")) << back->TakenAt;
}

TEST(Store, StableFactsDropWholeVolatilePrefixes) {
  EXPECT_EQ(StableFacts({"os:linux", "product:deck", "ram:16g", "ram:low-free", "mic:on", "env-override:X", "gpu:nvidia",
                         "disk-low:/", "docker:running", "docker:installed"}),
            (std::vector<std::string>{"docker:installed", "gpu:nvidia", "os:linux", "ram:16g"}));
  EXPECT_TRUE(StableFacts({}).empty());
}

TEST(Store, TheTimelineGrowsOnlyWhenSomethingChanged) {
  testutil::TempDir tmp("workstation");
  int64_t ms = 1'700'000'000'000;
  Store store(JoinPath(tmp.path(), "workstation"), [&] { return Time::FromUnixMilli(ms); });
  EXPECT_TRUE(store.Timeline()->empty());
  auto first = store.RecordSnapshot({"os:linux", "gpu:x", "mic:on"}, {{"node", "20"}, {"claude", "2.1"}});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->added);
  ms += 60'000;
  auto same = store.RecordSnapshot({"gpu:x", "os:linux", "camera:off"}, {{"claude", "2.1"}, {"node", "20"}});
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->added) << "same facts in another order, volatile ones aside";
  ASSERT_EQ(same->timeline.size(), 1u);
  EXPECT_EQ(same->timeline[0].At, first->timeline[0].At) << "the last entry keeps its time";

  const std::string path = JoinPath(store.dir(), "timeline.json");
  EXPECT_EQ(*ReadFile(path), "[\n {\n  \"at\": \"" + first->timeline[0].At +
                                 "\",\n  \"facts\": [\n   \"gpu:x\",\n   \"os:linux\"\n  ],\n  \"versions\": {\n"
                                 "   \"claude\": \"2.1\",\n   \"node\": \"20\"\n  }\n }\n]");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(store.RecordSnapshot({}, {}));
  EXPECT_NE(ReadFile(path)->find("\"facts\": [],\n  \"versions\": {}"), std::string::npos) << *ReadFile(path);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(store.RecordSnapshot({}, {{"n", std::to_string(i)}}));
  auto all = store.Timeline();
  ASSERT_EQ(all->size(), 30u);
  EXPECT_EQ(all->back().Versions.at("n"), "39");
  EXPECT_EQ(all->front().Versions.at("n"), "10");
}

TEST(Store, ADamagedTimelineIsSetAsideOnceBeforeItIsReplaced) {
  testutil::TempDir tmp("workstation");
  Store store(JoinPath(tmp.path(), "workstation"), [] { return Time::FromUnix(1'700'000'000); });
  const std::string path = JoinPath(store.dir(), "timeline.json");
  std::filesystem::create_directories(store.dir());
  for (const std::string& damaged : std::vector<std::string>{"{\"at\": 1}", "[{\"facts\": \"x\"}]"}) {
    std::ofstream(path, std::ios::trunc) << damaged;
    EXPECT_TRUE(store.Timeline()->empty()) << damaged;
    auto r = store.RecordSnapshot({"os:linux"}, {});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->timeline.size(), 1u);
    auto copies = atomicfile::CorruptBackups(path);
    ASSERT_TRUE(copies);
    bool kept = false;
    for (const auto& c : *copies) kept = kept || *ReadFile(c) == damaged;
    EXPECT_TRUE(kept) << damaged;
  }
  EXPECT_EQ(atomicfile::CorruptBackups(path)->size(), 2u);
  ASSERT_TRUE(store.RecordSnapshot({"os:mac"}, {}));
  EXPECT_EQ(atomicfile::CorruptBackups(path)->size(), 2u) << "a sound file is not copied";
}

}  // namespace
}  // namespace deck::workstation
