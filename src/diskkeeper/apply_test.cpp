#include "diskkeeper/apply.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stop_token>
#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "diskkeeper/errors.h"
#include "diskkeeper/testtree_test.h"

namespace deck::diskkeeper {
namespace {

namespace fs = std::filesystem;
using testtree::file;

class ApplyTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp{"diskkeeper-apply"};
  ApplyHooks saved = applyHooks();
  GuardFunc savedGuard = guardHook();
  std::vector<Location> locs;
  std::vector<std::vector<recycleItem>> batches;

  void SetUp() override {
    Location l;
    l.ID = "c";
    l.Name = "缓存";
    l.Path = tmp.path() + "/c";
    locs.push_back(l);
    guardHook() = nullptr;
  }
  void TearDown() override {
    applyHooks() = saved;
    guardHook() = savedGuard;
  }
  std::string p(const std::string& rel) { return tmp.path() + "/c/" + rel; }

  // A plan of n real files under the location, each of 10 bytes.
  CleanPlan planOf(int n) {
    CleanPlan plan;
    plan.ID = "pid";
    for (int i = 0; i < n; ++i) {
      file(p("f" + std::to_string(i)), 10);
      plan.Entries.push_back({p("f" + std::to_string(i)), 10, false, "c"});
    }
    return plan;
  }
  // A recycle step that answers "ok" for every item without moving anything.
  void answerAll() {
    applyHooks().recycle = [this](const Context&, const std::vector<recycleItem>& items) {
      batches.push_back(items);
      std::vector<recycleOutcome> out;
      for (const auto& it : items) out.push_back({it.Path, "ok", ""});
      return std::pair{out, std::optional<deck::Error>{}};
    };
  }
};

TEST_F(ApplyTest, EmptyPlanIsInvalid) {
  CleanPlan empty;
  EXPECT_EQ(ErrorKind(Apply(Context(), &empty, locs).error()), "plan-invalid");
  EXPECT_EQ(Apply(Context(), nullptr, locs).error().message(), "plan-invalid: 计划是空的,没有要清理的内容");
}

TEST_F(ApplyTest, BatchesOf200WithProgress) {
  answerAll();
  CleanPlan plan = planOf(450);
  plan.Entries.push_back(plan.Entries[3]);  // a repeat is sent once
  std::vector<std::pair<int, int>> progress;
  auto res = Apply(Context(), &plan, locs, [&](int d, int t) { progress.emplace_back(d, t); });
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Moved, 450);
  EXPECT_EQ(res->Bytes, 4500);
  EXPECT_TRUE(res->Failed.empty());
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), 200u);
  EXPECT_EQ(batches[2].size(), 50u);
  EXPECT_EQ(batches[0][0].Base, tmp.path() + "/c");
  EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{200, 450}, {400, 450}, {450, 450}}));
}

TEST_F(ApplyTest, MissingCoveredAndRefusedEntriesAreNotSent) {
  answerAll();
  file(p("dir/inner"), 4);
  CleanPlan plan = planOf(2);
  plan.Entries.push_back({p("dir"), 4, true, "c"});
  plan.Entries.push_back({p("dir/inner"), 4, false, "c"});
  plan.Entries.push_back({p("gone"), 4, false, "c"});
  plan.Entries.push_back({tmp.path() + "/elsewhere", 4, false, "c"});
  guardHook() = [&](const std::vector<PlanEntry>& entries) {
    std::map<std::string, skipReason> out;
    for (const auto& e : entries) {
      if (e.Path == p("f1")) out[pathKey(e.Path)] = {"remote", skipText("remote")};
    }
    return out;
  };
  auto res = Apply(Context(), &plan, locs);
  ASSERT_TRUE(res);
  ASSERT_EQ(batches.size(), 1u);
  std::vector<std::string> sent;
  for (const auto& it : batches[0]) sent.push_back(it.Path);
  EXPECT_EQ(sent, (std::vector<std::string>{p("f0"), p("dir")}));
  EXPECT_EQ(res->Missing, 1);
  EXPECT_EQ(res->Moved, 2);
  std::map<std::string, std::string> failed;
  for (const auto& f : res->Failed) failed[f.Path] = f.Code;
  EXPECT_EQ(failed, (std::map<std::string, std::string>{{p("f1"), "remote"}, {tmp.path() + "/elsewhere", "not-in-location"}}));
}

TEST_F(ApplyTest, BatchKilledAtItsDeadlineKeepsItsAnswers) {
  applyHooks().batchLimit = std::chrono::milliseconds(1);
  applyHooks().recycle = [this](const Context& ctx, const std::vector<recycleItem>& items) {
    batches.push_back(items);
    std::vector<recycleOutcome> out;
    for (size_t i = 0; i < 120 && i < items.size(); ++i) out.push_back({items[i].Path, "ok", ""});
    // Held until the batch limit ends it, like a script that hangs.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ctx.Done() && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
    return std::pair{out, std::optional<deck::Error>{MakeError(kKindFailed, "回收站操作超时", ctx.Err())}};
  };
  CleanPlan plan = planOf(200);
  auto res = Apply(Context(), &plan, locs);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Moved, 120);
  ASSERT_EQ(res->Failed.size(), 80u);
  EXPECT_EQ(res->Failed[0].Code, "timeout");
  EXPECT_NE(res->Failed[0].Err.find("超过 60 秒"), std::string::npos);
}

TEST_F(ApplyTest, OutcomesMatchedByPathKeyAndUnanswered) {
  applyHooks().recycle = [](const Context&, const std::vector<recycleItem>& items) {
    std::vector<recycleOutcome> out{{items[0].Path, "error", "in-use: 文件正被其他程序占用,关掉相关程序后再试"},
                                    {items[0].Path, "ok", ""},
                                    {"/not/sent", "ok", ""},
                                    {items[1].Path, "missing", ""},
                                    {items[2].Path, "error", "Exception calling MoveFile"},
                                    {items[3].Path, "error", ""}};
    return std::pair{out, std::optional<deck::Error>{}};
  };
  CleanPlan plan = planOf(5);
  auto res = Apply(Context(), &plan, locs);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Moved, 0);
  EXPECT_EQ(res->Missing, 1);
  ASSERT_EQ(res->Failed.size(), 4u);
  EXPECT_EQ(res->Failed[0].Code, "in-use");
  EXPECT_EQ(res->Failed[0].Err, "文件正被其他程序占用,关掉相关程序后再试");
  EXPECT_EQ(res->Failed[1].Code, "");
  EXPECT_EQ(res->Failed[1].Err, "Exception calling MoveFile");
  EXPECT_EQ(res->Failed[2].Err, "移到回收站失败");
  EXPECT_EQ(res->Failed[3].Code, "no-result");
}

TEST_F(ApplyTest, CancelledBetweenBatchesAndUnsupportedStops) {
  std::stop_source stop;
  applyHooks().recycle = [&](const Context&, const std::vector<recycleItem>& items) {
    batches.push_back(items);
    stop.request_stop();
    std::vector<recycleOutcome> out;
    for (const auto& it : items) out.push_back({it.Path, "ok", ""});
    return std::pair{out, std::optional<deck::Error>{}};
  };
  CleanPlan plan = planOf(450);
  auto res = Apply(Context(stop.get_token()), &plan, locs);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->Canceled);
  EXPECT_EQ(res->Moved, 200);
  ASSERT_EQ(res->Failed.size(), 250u);
  EXPECT_EQ(res->Failed[0].Code, "canceled");
  EXPECT_EQ(res->Failed[0].Err, "已取消,没有处理");

  batches.clear();
  applyHooks().recycle = [&](const Context&, const std::vector<recycleItem>& items) {
    batches.push_back(items);
    return std::pair{std::vector<recycleOutcome>{}, std::optional<deck::Error>{MakeError(kKindUnsupported, "no")}};
  };
  auto unsupported = Apply(Context(), &plan, locs);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(ErrorKind(unsupported.error()), "unsupported");
  EXPECT_EQ(batches.size(), 1u);
}

TEST(ApplyText, SplitFailCode) {
  struct Row {
    const char* in;
    const char* code;
    const char* rest;
  };
  for (Row r : {Row{"in-use: 占用", "in-use", "占用"}, Row{"too-large:大", "too-large", "大"},
                Row{"size-unknown: x: y", "size-unknown", "x: y"}, Row{"other: x", "", "other: x"},
                Row{":x", "", ":x"}, Row{"plain", "", "plain"}}) {
    auto [code, rest] = splitFailCode(r.in);
    EXPECT_EQ(code, r.code) << r.in;
    EXPECT_EQ(rest, r.rest) << r.in;
  }
}

TEST(ApplyText, ParseOutcomes) {
  const std::string lines = "{\"p\":\"/a\",\"s\":\"ok\"}\n{\"p\":\"/b\",\"s\":\"error\",\"e\":\"in-use: x\"}\n";
  struct Row {
    std::string text;
    size_t count;
    const char* err;
  };
  std::vector<Row> rows{
      {lines, 2, ""},
      {"\xEF\xBB\xBF" + lines, 2, ""},
      {"[{\"p\":\"/a\",\"s\":\"ok\"},{\"p\":\"/b\",\"s\":\"missing\"}]", 2, ""},
      {lines + "{broken\n\n{\"s\":\"ok\"}\n", 2, ""},
      {"\r\n  \xEF\xBB\xBF{\"p\":\"/a\",\"s\":\"ok\"}\r\n", 1, ""},
      {"{broken\nnot json\n", 0, "diskkeeper-failed: 回收站脚本的输出无法解析"},
      {"\xEF\xBB\xBF \n", 0, "diskkeeper-failed: 回收站脚本没有输出结果"},
  };
  for (const auto& r : rows) {
    auto got = parseOutcomes(r.text);
    if (*r.err) {
      ASSERT_FALSE(got) << r.text;
      EXPECT_TRUE(HasPrefix(got.error().message(), r.err)) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << r.text;
    ASSERT_EQ(got->size(), r.count) << r.text;
    EXPECT_EQ((*got)[0].Path, "/a");
  }
  auto two = parseOutcomes(lines);
  EXPECT_EQ((*two)[1].Err, "in-use: x");
}

TEST(ApplyText, ErrorKindFromText) {
  EXPECT_EQ(ErrorKind(deck::Error("plan-stale: 过期")), "plan-stale");
  EXPECT_EQ(ErrorKind(deck::Error("plan-stale")), "");
  EXPECT_EQ(ErrorKind(MakeError(kKindBusy, "x")), "diskkeeper-busy");
}

// The real move: into a temporary XDG_DATA_HOME Trash, by rename only.
TEST_F(ApplyTest, MovesIntoTheTrashAndRefusesSwappedLinks) {
  const std::string data = tmp.path() + "/data";
  auto env = SetEnvLookupForTest(EnvFromMap({{"XDG_DATA_HOME", data}, {"HOME", tmp.path()}}));
  guardHook() = savedGuard;
  file(p("keep/me"), 1);
  file(p("a.bin"), 300);
  file(p("tree/x"), 20);
  file(p("tree/y"), 30);
  file(p("swap/target"), 5);
  file(p("sub/inner"), 6);
  file(tmp.path() + "/outside/target", 7);
  file(tmp.path() + "/outside/inner", 8);
  CleanPlan plan;
  plan.ID = "real";
  plan.Entries = {{p("a.bin"), 300, false, "c"},
                  {p("tree"), 50, true, "c"},
                  {p("swap/target"), 5, false, "c"},
                  {p("sub/inner"), 6, false, "c"}};
  // Between plan and apply: a file becomes a link leading outside, and a
  // parent folder is swapped for such a link.
  fs::remove(p("swap/target"));
  fs::create_symlink(tmp.path() + "/outside/target", p("swap/target"));
  fs::remove_all(p("sub"));
  fs::create_directory_symlink(tmp.path() + "/outside", p("sub"));

  auto res = Apply(Context(), &plan, locs);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Moved, 2);
  EXPECT_EQ(res->Bytes, 350);
  ASSERT_EQ(res->Failed.size(), 2u);
  EXPECT_EQ(res->Failed[0].Code, "link");
  EXPECT_EQ(res->Failed[1].Code, "link");
  EXPECT_TRUE(fs::exists(tmp.path() + "/outside/target"));
  EXPECT_TRUE(fs::exists(tmp.path() + "/outside/inner"));
  EXPECT_TRUE(fs::exists(p("keep/me")));
  EXPECT_FALSE(fs::exists(p("a.bin")));
  EXPECT_EQ(fs::file_size(data + "/Trash/files/a.bin"), 300u);
  EXPECT_TRUE(fs::exists(data + "/Trash/files/tree/y"));
  auto info = ReadFile(data + "/Trash/info/tree.trashinfo");
  ASSERT_TRUE(info);
  EXPECT_NE(info->find("Path=" + p("tree") + "\n"), std::string::npos);
}

TEST(ApplyVolumes, ProbeAndRemoteTypes) {
  EXPECT_TRUE(probeVolume("/no/such/mount/point").Unknown);
  volumeInfo root = probeVolume("/");
  EXPECT_FALSE(root.Unknown);
  EXPECT_FALSE(root.Nuke);
  EXPECT_GT(root.CapBytes, 0);
  for (int64_t t : std::initializer_list<int64_t>{0x6969, 0x517B, 0xFF534D42, 0xFE534D42, 0x5346414F, 0x00C36400}) EXPECT_TRUE(remoteFsType(t)) << t;
  EXPECT_FALSE(remoteFsType(0xEF53));  // ext4
}

}  // namespace
}  // namespace deck::diskkeeper
