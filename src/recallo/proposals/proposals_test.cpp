#include "recallo/proposals/proposals.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/testutil.h"

namespace deck::recallo::proposals {
namespace {

class ProposalsTest : public ::testing::Test {
 protected:
  std::string Dir() const { return tmp_.path() + "/memory-pending"; }
  size_t Files() const {
    auto l = ListDir(Dir());
    return l ? l->size() : 0;
  }
  testutil::TempDir tmp_{"proposals"};
  FakeClock clock_;
  Store store_{Dir(), clock_};
};

TEST_F(ProposalsTest, ATrimmedTextIsStoredOnceAndTheSameProposalAnswersAgain) {
  auto p = store_.Add("remember", "  Prefers bun over npm \n", " /work/app ");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Text, "Prefers bun over npm");
  EXPECT_EQ(p->Project, "/work/app");
  EXPECT_EQ(p->ID.size(), 36u);
  EXPECT_EQ(ToLowerASCII(p->ID), p->ID);
  auto again = store_.Add("remember", "Prefers bun over npm", "/work/app");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, p->ID);
  EXPECT_EQ(Files(), 1u);
  // Another kind or project is another proposal.
  ASSERT_TRUE(store_.Add("forget", "Prefers bun over npm", "/work/app"));
  EXPECT_EQ(Files(), 2u);

  const std::string file = Dir() + "/" + p->ID + ".json";
  auto text = ReadFile(file);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n  \"id\": \"" + p->ID +
                       "\",\n  \"kind\": \"remember\",\n  \"text\": \"Prefers bun over npm\",\n  \"project\": "
                       "\"/work/app\",\n  \"createdAt\": \"2023-11-14T22:13:20Z\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ProposalsTest, AddRefusals) {
  const std::string cjk2000 = [] {
    std::string s;
    for (int i = 0; i < 2000; ++i) s += "记";
    return s;
  }();
  struct Case {
    std::string kind, text, project, err;  // err "" when accepted
  } cases[] = {
      {"Remember", "x", "", "未知的提议种类 \"Remember\""},
      {"remember", " \t\n ", "", "text 不能为空"},
      {"remember", std::string(2000, 'a'), "", ""},
      {"remember", cjk2000, "", ""},
      {"remember", std::string(2001, 'a'), "", "text 最多 2000 个字符"},
      {"remember", cjk2000 + "记", "", "text 最多 2000 个字符"},
      {"remember", "x", std::string(512, 'p'), ""},
      {"remember", "x", std::string(513, 'p'), "project 最多 512 个字符"},
      {"remember", "line one\nline\ttwo\r\nthree", "", ""},
      {"remember", std::string("nul\0here", 8), "", "text / project 不能含控制字符"},
      {"forget", "escape \x1b[0m", "", "text / project 不能含控制字符"},
      {"forget", "ok", "pro\xc2\x85j", "text / project 不能含控制字符"},
  };
  for (const auto& c : cases) {
    auto r = store_.Add(c.kind, c.text, c.project);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.text.substr(0, 20) << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.text.substr(0, 20);
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST_F(ProposalsTest, TheFiftyFirstDropsTheOldest) {
  std::string first;
  for (int i = 0; i < 50; ++i) {
    auto p = store_.Add("remember", "fact " + std::to_string(i), "");
    ASSERT_TRUE(p);
    if (i == 0) first = p->ID;
    clock_.Advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(Files(), 50u);
  auto p = store_.Add("remember", "fact 50", "");
  ASSERT_TRUE(p);
  EXPECT_EQ(Files(), 50u);
  EXPECT_TRUE(store_.Get(first).error().Is(ErrGone()));
  auto list = store_.List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 50u);
  EXPECT_EQ(list->front().Text, "fact 50");
  EXPECT_EQ(list->back().Text, "fact 1");
}

TEST_F(ProposalsTest, GetAndListWithDamagedFiles) {
  auto good = store_.Add("forget", "my old home address", "");
  ASSERT_TRUE(good);
  auto write = [&](const std::string& name, std::string_view text) { std::ofstream(Dir() + "/" + name) << text; };
  write("other-id.json", "{\"id\":\"not-other\",\"kind\":\"remember\",\"text\":\"x\"}");
  write("broken.json", "{");
  write("blank.json", "{\"id\":\"blank\",\"kind\":\"remember\",\"text\":\"  \"}");
  write("bad.name.json", "{}");
  write("notes.txt", "x");

  EXPECT_EQ(store_.Get("other-id").error().message(), "提议文件内容不合法");
  EXPECT_EQ(store_.Get("blank").error().message(), "提议文件内容不合法");
  EXPECT_TRUE(HasPrefix(store_.Get("broken").error().message(), "提议文件已损坏:"));
  EXPECT_TRUE(store_.Get("never-queued").error().Is(ErrGone()));
  for (const std::string& id : std::vector<std::string>{"a.b", "../x", "a/b", "", std::string(65, 'a')}) {
    auto r = store_.Get(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "无效的提议 id " + Quote(id));
  }
  auto list = store_.List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().ID, good->ID);

  EXPECT_TRUE(store_.Dismiss("never-queued"));
  EXPECT_FALSE(store_.Dismiss("a/b"));
  EXPECT_TRUE(store_.Dismiss(good->ID));
  EXPECT_TRUE(store_.List()->empty());
}

TEST(ProposalsList, AMissingFolderIsAnEmptyQueue) {
  Store s("/nonexistent/memory-pending");
  auto list = s.List();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST(InstructionText, Cases) {
  struct Case {
    std::string kind, text, want;
  } cases[] = {
      {"forget", " 忘记我的旧地址 ", "忘记我的旧地址"},
      {"forget", "my old home address", "忘掉 my old home address"},
      {"forget", "Forget the old address", "Forget the old address"},
      {"forget", "记住 this", "忘掉 记住 this"},
      {"forget", "别记这个", "别记这个"},
      {"remember", "Prefers bun", "记住 Prefers bun"},
      {"remember", "REMEMBER: tabs", "REMEMBER: tabs"},
      {"remember", "请记住 x", "请记住 x"},
      {"remember", "忘掉 x", "记住 忘掉 x"},
  };
  for (const auto& c : cases) EXPECT_EQ(InstructionText(c.kind, c.text), c.want) << c.text;
}

}  // namespace
}  // namespace deck::recallo::proposals
