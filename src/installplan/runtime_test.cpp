#include "installplan/runtime.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace deck::installplan {
namespace {

using namespace std::chrono_literals;

struct Sent {
  std::string kind;
  std::string stage;
  Text text;
  int percent;
  std::optional<DownloadInfo> download;
};

// A runtime on a clock the test moves, recording what it emits.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_.now = [this] { return clock_.Now(); };
    rt_.emit = [this](const EventKind& kind, const Stage& stage, const Text& text, int percent,
                      const std::optional<DownloadInfo>& download) {
      sent_.push_back({kind, stage, text, percent, download});
    };
  }
  // Moves the clock by `ms` and reports; true when it was sent.
  bool Report(int ms, int64_t done, int64_t total, int percent = 0) {
    clock_.Advance(std::chrono::milliseconds(ms));
    const std::size_t before = sent_.size();
    rt_.Download(DownloadInfo{.Done = done, .Total = total, .Percent = percent});
    return sent_.size() > before;
  }

  FakeClock clock_;
  Runtime rt_;
  std::vector<Sent> sent_;
};

TEST_F(RuntimeTest, FirstReportIsSentEvenAtZero) {
  EXPECT_TRUE(Report(0, 0, 1000));
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].kind, "progress");
  EXPECT_EQ(sent_[0].stage, "download");
  EXPECT_EQ(sent_[0].text, (Text{"正在下载…", "Downloading…"}));
  EXPECT_EQ(sent_[0].percent, 0);
  ASSERT_TRUE(sent_[0].download);
  EXPECT_EQ(sent_[0].download->Via, "builtin");
}

TEST_F(RuntimeTest, ThrottleWindows) {
  ASSERT_TRUE(Report(0, 0, 1000));       // first: sent
  EXPECT_FALSE(Report(30, 100, 1000));   // 30 ms after the last sent
  EXPECT_TRUE(Report(30, 200, 1000));    // 60 ms, percent changed
  EXPECT_FALSE(Report(30, 200, 1000));   // 30 ms
  EXPECT_FALSE(Report(30, 200, 1000));   // 60 ms, percent unchanged
  EXPECT_FALSE(Report(100, 200, 1000));  // 160 ms, unchanged
  EXPECT_TRUE(Report(40, 200, 1000));    // 200 ms, unchanged: one per 200 ms
  EXPECT_TRUE(Report(1, 1000, 1000));    // final: always sent
  EXPECT_EQ(sent_.back().percent, 100);
}

TEST_F(RuntimeTest, PercentsAndState) {
  // Without a reported size the percent stays as the reporter set it.
  ASSERT_TRUE(Report(0, 500, 0));
  EXPECT_EQ(sent_.back().percent, 0);
  EXPECT_FALSE(Report(10, 600, 0));  // throttled like any other
  // A report's own percent wins over done/total.
  ASSERT_TRUE(Report(100, 100, 1000, 77));
  EXPECT_EQ(sent_.back().percent, 77);
  EXPECT_EQ(sent_.back().download->Percent, 77);
  // Computed by integer division.
  ASSERT_TRUE(Report(100, 333, 1000));
  EXPECT_EQ(sent_.back().percent, 33);
}

TEST_F(RuntimeTest, ViaAndStage) {
  clock_.Advance(1s);
  rt_.Download(DownloadInfo{.Via = "engine", .Name = "x.msi", .Done = 1, .Total = 2, .TaskID = "t-1"});
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].download->Via, "engine");
  EXPECT_EQ(sent_[0].download->Percent, 50);
  rt_.Stage("verify", {"校验", "Verifying"}, 40);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[1].kind, "stage");
  EXPECT_EQ(sent_[1].stage, "verify");
  EXPECT_EQ(sent_[1].percent, 40);
  EXPECT_FALSE(sent_[1].download);
}

TEST(Runtime, WithoutEmitterDoesNothing) {
  Runtime rt;
  rt.Stage("install", {"a", "b"}, -1);
  rt.Download(DownloadInfo{.Done = 1, .Total = 1});
  SUCCEED();
}

TEST(Event, JSONLeavesOutEmptyFields) {
  Event e;
  e.RunID = "r1";
  e.Tool = "codex";
  e.Seq = 3;
  e.Kind = "stage";
  e.Stage = "plan";
  e.Total = 2;
  e.Text = {"准备", "Preparing"};
  e.At = Time::FromUnix(1700000000, 120000000);
  nlohmann::ordered_json j = e;
  EXPECT_EQ(json::Marshal(j, {.indent = ""}),
            R"({"runId":"r1","tool":"codex","seq":3,"kind":"stage","stage":"plan","index":0,"total":2,)"
            R"("text":{"zh":"准备","en":"Preparing"},"percent":-1,"at":"2023-11-14T22:13:20.12Z"})");

  e.Strategy = "npm";
  e.Attempt = 2;
  e.Download = DownloadInfo{.Via = "builtin", .Done = 5, .Total = -1};
  e.Version = "1.2.3";
  nlohmann::ordered_json k = e;
  EXPECT_EQ(k["strategy"], "npm");
  EXPECT_EQ(k["attempt"], 2);
  EXPECT_EQ(json::Marshal(k["download"], {.indent = ""}), R"({"via":"builtin","done":5,"total":-1,"percent":0})");
  EXPECT_EQ(k["version"], "1.2.3");
  EXPECT_FALSE(k.contains("failure"));
}

}  // namespace
}  // namespace deck::installplan
