#include "configwatch/configwatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/testutil.h"

namespace deck::configwatch {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

void Put(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

class ConfigWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    codex_ = JoinPath(dir_.path(), "home/.codex/config.toml");
    claude_ = JoinPath(dir_.path(), "home/.claude/settings.json");
    data_ = JoinPath(dir_.path(), "data");
    std::filesystem::create_directories(data_);
    OnDrift = [this](const DriftEvent& e) { hooked_.push_back(e); };
  }
  void TearDown() override {
    OnDrift = nullptr;
    ResetForTest();
  }
  std::shared_ptr<Watcher> Start() {
    auto w = Init({{"codex", codex_}, {"claude", claude_}}, data_, std::chrono::seconds(20), clock_);
    EXPECT_TRUE(w) << (w ? "" : w.error().what());
    return w ? *w : nullptr;
  }
  std::vector<std::string> Kinds() {
    std::vector<std::string> out;
    for (const auto& e : hooked_) out.push_back(e.Tool + ":" + e.Kind);
    return out;
  }
  std::vector<std::string> ExternalSnapshots(std::string_view tool) {
    std::vector<std::string> out;
    auto store = snapshot::NewStoreAt(JoinPath(data_, "snapshots"));
    auto list = store->List(tool);
    for (const auto& m : *list) {
      if (m.Label == snapshot::kLabelExternalEdit) out.push_back(*store->Restore(tool, m.ID));
    }
    return out;
  }
  nlohmann::ordered_json State() {
    auto data = ReadFile(JoinPath(data_, kStateFileName));
    if (!data) return nullptr;
    return *json::Unmarshal(*data);
  }

  testutil::TempDir dir_;
  FakeClock clock_;
  std::string codex_, claude_, data_;
  std::vector<DriftEvent> hooked_;
};

TEST_F(ConfigWatchTest, ExistingContentIsBaselineAndChangesAreReported) {
  Put(codex_, "model = \"a\"\n");
  auto w = Start();
  w->Scan();
  EXPECT_THAT(hooked_, IsEmpty());

  Put(claude_, "{}");  // missing at start, shows up later
  Put(codex_, "model = \"b\"\n");
  w->Scan();
  ASSERT_THAT(hooked_, SizeIs(2));
  std::map<std::string, DriftEvent> by_tool;
  for (const auto& e : hooked_) by_tool[e.Tool] = e;
  EXPECT_EQ(by_tool["claude"].Kind, "created");
  EXPECT_EQ(by_tool["claude"].PrevHash, "");
  EXPECT_EQ(by_tool["claude"].NewHash, Sha256Hex("{}"));
  EXPECT_EQ(by_tool["codex"].Kind, "modified");
  EXPECT_EQ(by_tool["codex"].PrevHash, Sha256Hex("model = \"a\"\n"));
  EXPECT_EQ(by_tool["codex"].NewHash, Sha256Hex("model = \"b\"\n"));
  EXPECT_EQ(by_tool["codex"].Path, codex_);
  EXPECT_FALSE(by_tool["codex"].Acknowledged);
  EXPECT_THAT(by_tool["codex"].ID, ::testing::StartsWith("codex-"));
  EXPECT_THAT(ExternalSnapshots("codex"), ElementsAre("model = \"b\"\n"));
  EXPECT_THAT(ExternalSnapshots("claude"), ElementsAre("{}"));

  auto state = State();
  EXPECT_EQ(state["enabled"], true);
  ASSERT_EQ(state["events"].size(), 2u);
  EXPECT_EQ(state["events"][0].size(), 8u);

  // Delete, then recreate; rewriting identical bytes is not a change.
  hooked_.clear();
  std::filesystem::remove(codex_);
  w->Scan();
  clock_.Advance(std::chrono::seconds(1));  // snapshot ids are per second
  Put(codex_, "x");
  w->Scan();
  Put(codex_, "x");
  w->Scan();
  EXPECT_THAT(Kinds(), ElementsAre("codex:deleted", "codex:created"));
  EXPECT_EQ(hooked_[0].NewHash, "");
  // No snapshot for the deletion: only the earlier one and the recreation.
  EXPECT_THAT(ExternalSnapshots("codex"), SizeIs(2));
}

TEST_F(ConfigWatchTest, OwnWritesAreNotReportedButLaterOutsideEditsAre) {
  Put(codex_, "a");
  auto w = Start();
  Put(codex_, "own");
  w->MarkOwnWrite(codex_);
  w->Scan();
  clock_.Advance(std::chrono::seconds(5));
  w->Scan();
  EXPECT_THAT(hooked_, IsEmpty());

  // An outside edit right after the program's own write: silent during the
  // grace window, reported against the announced content afterwards.
  Put(codex_, "own");
  w->MarkOwnWrite(codex_);
  Put(codex_, "outside");
  clock_.Advance(std::chrono::seconds(2));
  w->Scan();
  EXPECT_THAT(hooked_, IsEmpty());
  clock_.Advance(std::chrono::seconds(2));
  w->Scan();
  ASSERT_THAT(Kinds(), ElementsAre("codex:modified"));
  EXPECT_EQ(hooked_[0].PrevHash, Sha256Hex("own"));

  // An own deletion is recorded the same way.
  hooked_.clear();
  std::filesystem::remove(codex_);
  w->MarkOwnWrite(codex_);
  clock_.Advance(std::chrono::seconds(10));
  w->Scan();
  EXPECT_THAT(hooked_, IsEmpty());
}

TEST_F(ConfigWatchTest, MarkOwnWriteMatchesCleanedPathsOnly) {
  Put(codex_, "a");
  auto w = Start();
  Put(codex_, "b");
  // The same file spelled with "." and ".." elements still matches.
  std::string dotted = JoinPath(dir_.path(), "home") + "/./x/../.codex//config.toml";
  w->MarkOwnWrite(dotted);
  w->MarkOwnWrite(JoinPath(dir_.path(), "unrelated.toml"));
  clock_.Advance(std::chrono::seconds(10));
  w->Scan();
  EXPECT_THAT(hooked_, IsEmpty());
}

TEST_F(ConfigWatchTest, OversizedFilesAndFoldersAreSkipped) {
  Put(codex_, "small");
  auto w = Start();
  Put(codex_, std::string(kHashSizeLimit + 1, 'x'));
  w->Scan();
  EXPECT_THAT(hooked_, IsEmpty());
  Put(codex_, "small");  // back to the last baseline taken before
  w->Scan();
  EXPECT_THAT(hooked_, IsEmpty());

  std::filesystem::remove(codex_);
  std::filesystem::create_directories(codex_);
  w->Scan();
  EXPECT_THAT(hooked_, IsEmpty());
}

TEST_F(ConfigWatchTest, StatBaselineLimits) {
  Put(codex_, std::string(kHashSizeLimit, 'x'));
  auto b = statBaseline(codex_);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->exists);
  EXPECT_EQ(b->size, kHashSizeLimit);
  Put(codex_, std::string(kHashSizeLimit + 1, 'x'));
  auto big = statBaseline(codex_);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "configwatch: " + codex_ + " exceeds hash size limit");
  auto missing = statBaseline(claude_);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->exists);
  EXPECT_EQ(missing->hash, "");
  auto folder = statBaseline(data_);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "configwatch: " + data_ + " is a directory");
}

TEST_F(ConfigWatchTest, EventListIsCappedAndListedNewestFirst) {
  Put(codex_, "0");
  auto w = Start();
  for (int i = 1; i <= 201; ++i) {
    clock_.Advance(std::chrono::seconds(1));
    Put(codex_, std::to_string(i));
    w->Scan();
  }
  auto all = w->Events(0);
  ASSERT_THAT(all, SizeIs(200));
  EXPECT_EQ(all.front().NewHash, Sha256Hex("201"));
  EXPECT_EQ(all.back().NewHash, Sha256Hex("2"));  // the first event was dropped
  auto five = w->Events(5);
  ASSERT_THAT(five, SizeIs(5));
  EXPECT_EQ(five[4].NewHash, Sha256Hex("197"));
  EXPECT_EQ(State()["events"].size(), 200u);
}

TEST_F(ConfigWatchTest, AcknowledgeAndEnabledFlagPersist) {
  Put(codex_, "a");
  auto w = Start();
  Put(codex_, "b");
  w->Scan();
  ASSERT_THAT(hooked_, SizeIs(1));
  std::string id = hooked_[0].ID;
  auto missing = w->Acknowledge("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "configwatch: event not found: nope");
  ASSERT_TRUE(w->Acknowledge(id));
  EXPECT_EQ(State()["events"][0]["acknowledged"], true);

  // Disabled: ticks are recorded, edits wait for re-enabling.
  ASSERT_TRUE(w->SetEnabled(false));
  EXPECT_EQ(State()["enabled"], false);
  Put(codex_, "c");
  w->Scan();
  EXPECT_THAT(hooked_, SizeIs(1));
  EXPECT_NE(w->GetStatus().LastScanAt, "");
  ASSERT_TRUE(w->SetEnabled(true));
  w->Scan();
  ASSERT_THAT(hooked_, SizeIs(2));
  EXPECT_EQ(hooked_[1].PrevHash, Sha256Hex("b"));
  ASSERT_TRUE(w->AcknowledgeAll());

  // A new watcher on the same folder takes the flag and the events back.
  ASSERT_TRUE(w->SetEnabled(false));
  ResetForTest();
  auto again = Start();
  auto st = again->GetStatus();
  EXPECT_FALSE(st.Enabled);
  EXPECT_EQ(st.IntervalSeconds, 20);
  EXPECT_EQ(st.WatchedCount, 2);
  EXPECT_EQ(st.LastScanAt, "");
  auto events = again->Events(0);
  ASSERT_THAT(events, SizeIs(2));
  EXPECT_TRUE(events[0].Acknowledged && events[1].Acknowledged);
}

TEST_F(ConfigWatchTest, DamagedAndUnreadableStateFiles) {
  Put(JoinPath(data_, kStateFileName), "not json");
  auto w = Start();
  EXPECT_TRUE(w->GetStatus().Enabled);
  EXPECT_THAT(w->Events(0), IsEmpty());
  ResetForTest();

  std::filesystem::remove(JoinPath(data_, kStateFileName));
  std::filesystem::create_directories(JoinPath(data_, kStateFileName));
  auto bad = Init({{"codex", codex_}}, data_, std::chrono::seconds(20), clock_);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("configwatch: read state: "));
  EXPECT_EQ(current(), nullptr);
}

TEST_F(ConfigWatchTest, PackageFunctionsWithoutWatcher) {
  ResetForTest();
  StartStd();
  StopStd();
  MarkOwnWrite(codex_);
  EXPECT_EQ(Events(0).error().message(), "configwatch: not initialized");
  EXPECT_EQ(Acknowledge("x").error().message(), "configwatch: not initialized");
  EXPECT_EQ(AcknowledgeAll().error().message(), "configwatch: not initialized");
  EXPECT_EQ(GetStatus().error().message(), "configwatch: not initialized");
  EXPECT_EQ(SetEnabled(true).error().message(), "configwatch: not initialized");
}

TEST_F(ConfigWatchTest, IntervalDefaultAndPollingTaskStops) {
  auto w = Init({{"codex", codex_}}, data_, std::chrono::seconds(0), clock_);
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)->GetStatus().IntervalSeconds, 20);
  ResetForTest();

  // A short interval so the task ticks; Stop must wait for it to end.
  auto fast = Init({{"codex", codex_}}, data_, std::chrono::milliseconds(5), clock_);
  ASSERT_TRUE(fast);
  StartStd();
  StartStd();  // already running: no second task
  for (int i = 0; i < 400 && (*fast)->GetStatus().LastScanAt.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NE((*fast)->GetStatus().LastScanAt, "");
  StopStd();
  StopStd();
  (*fast)->Start();  // may start again after Stop
  (*fast)->Stop();
}

TEST(NewEventID, FormatAndCounter) {
  FakeClock clock(Time::FromUnix(1700000000));
  std::string a = newEventID("codex", clock);
  std::string b = newEventID("codex", clock);
  EXPECT_THAT(a, ::testing::MatchesRegex("codex-1700000000000000000-[0-9]+"));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace deck::configwatch
