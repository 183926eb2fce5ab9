#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"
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

}  // namespace
}  // namespace deck::workstation
