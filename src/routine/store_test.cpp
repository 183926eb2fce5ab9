#include "routine/store.h"

#include <gtest/gtest.h>

#include "base/testutil.h"

namespace deck::routine {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = db::Open(dir_.path());
    ASSERT_TRUE(d) << d.error().message();
    db_ = *d;
    store_ = NewStore(db_);
  }
  Routine routine(std::string id, Time created) {
    Routine r{.ID = std::move(id), .Name = "n", .Enabled = true, .Sched = {.Kind = "daily", .At = "09:00"},
              .Act = {.Kind = "digest", .DigestDays = 7}, .Notify = true};
    r.CreatedAt = created;
    r.UpdatedAt = created;
    return r;
  }
  routine::Run run(std::string id, std::string routine_id, Time started) {
    return routine::Run{.ID = std::move(id), .RoutineID = std::move(routine_id), .Trigger = "manual", .Status = "success",
               .StartedAt = started};
  }
  int count(std::string_view table) {
    auto rows = db_->Conn().QueryRow("SELECT COUNT(*) FROM " + std::string(table));
    return rows ? static_cast<int>(rows->Int(0)) : -1;
  }

  testutil::TempDir dir_;
  std::shared_ptr<db::DB> db_;
  std::unique_ptr<Store> store_;
  Time t0 = *ParseRFC3339("2026-03-01T08:30:00Z");
};

TEST_F(StoreTest, NotInitialisedAndNotFound) {
  Store none(nullptr);
  for (auto err : {none.Save(Routine{}).error(), none.Delete("x").error(), none.List().error(),
                   none.SaveRun(routine::Run{}).error(), none.MarkInterrupted(t0).error(), none.GetWatch("x").error()}) {
    EXPECT_EQ(err.message(), "routine: store not initialised");
  }
  auto g = store_->Get("missing");
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Is(ErrNotFound()));
}

TEST_F(StoreTest, SaveKeepsCreatedAtAndRoundTrips) {
  Routine r = routine("r1", t0);
  r.NextRunAt = *ParseRFC3339("2026-03-02T09:00:00.5+01:00");
  r.Sched = {.Kind = "event", .Event = EventTrigger{.Kind = "cli_hook", .CooldownMinutes = 10, .HookEvent = "Stop"}};
  ASSERT_TRUE(store_->Save(r));
  Routine again = r;
  again.CreatedAt = t0 + std::chrono::hours(5);
  again.UpdatedAt = t0 + std::chrono::hours(5);
  again.Name = "renamed";
  again.NextRunAt.reset();
  ASSERT_TRUE(store_->Save(again));
  auto got = store_->Get("r1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "renamed");
  EXPECT_EQ(got->CreatedAt, t0);
  EXPECT_EQ(got->UpdatedAt, t0 + std::chrono::hours(5));
  EXPECT_FALSE(got->NextRunAt);
  EXPECT_EQ(got->Sched.Event->HookEvent, "Stop");
  EXPECT_EQ(got->Sched.Event->CooldownMinutes, 10);
  auto raw = db_->Conn().QueryRow("SELECT next_run_at, created_at FROM routines WHERE id = 'r1'");
  EXPECT_EQ(raw->Text(0), "");
  EXPECT_EQ(raw->Text(1), "2026-03-01T08:30:00Z");
  EXPECT_EQ(fmtTime(*ParseRFC3339("2026-03-02T09:00:00.5+01:00")), "2026-03-02T08:00:00.5Z");
}

TEST_F(StoreTest, ListOrderLastRunAndMetaKeepsEarlierPending) {
  ASSERT_TRUE(store_->Save(routine("late", t0 + std::chrono::hours(1))));
  ASSERT_TRUE(store_->Save(routine("early", t0)));
  routine::Run a = run("a", "late", t0);
  a.PendingID = "p1";
  a.TriggerDetail = "detail";
  ASSERT_TRUE(store_->SaveRun(a));
  ASSERT_TRUE(store_->SaveRun(run("b", "late", t0 + std::chrono::minutes(1))));
  routine::Run a2 = a;
  a2.PendingID.clear();
  a2.TriggerDetail.clear();
  a2.Status = "failed";
  a2.Trigger = "changed";
  ASSERT_TRUE(store_->SaveRun(a2));
  auto list = store_->List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "early");
  EXPECT_FALSE((*list)[0].LastRun);
  ASSERT_TRUE((*list)[1].LastRun);
  EXPECT_EQ((*list)[1].LastRun->ID, "b");
  auto runs = store_->Runs("late", 0);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ((*runs)[1].ID, "a");
  EXPECT_EQ((*runs)[1].PendingID, "p1");
  EXPECT_EQ((*runs)[1].TriggerDetail, "detail");
  EXPECT_EQ((*runs)[1].Status, "failed");
  EXPECT_EQ((*runs)[1].Trigger, "manual");  // the first value stays
}

TEST_F(StoreTest, RunsLimitPruneAndMarkInterrupted) {
  ASSERT_TRUE(store_->Save(routine("r", t0)));
  for (int i = 0; i < 60; ++i) {
    routine::Run x = run("run" + std::to_string(i), "r", t0 + std::chrono::minutes(i));
    x.PendingID = "p";
    ASSERT_TRUE(store_->SaveRun(x));
  }
  EXPECT_EQ(store_->Runs("r", 0)->size(), 50u);
  EXPECT_EQ(store_->Runs("r", 5)->size(), 5u);
  ASSERT_TRUE(store_->PruneRuns("r", 2));
  auto left = store_->Runs("r", 0);
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ((*left)[0].ID, "run59");
  EXPECT_EQ((*left)[1].ID, "run58");
  EXPECT_EQ(count("routine_run_meta"), 2);

  routine::Run live = run("live", "r", t0 + std::chrono::hours(3));
  live.Status = "running";
  ASSERT_TRUE(store_->SaveRun(live));
  Time later = t0 + std::chrono::hours(4);
  ASSERT_TRUE(store_->MarkInterrupted(later));
  auto runs = store_->Runs("r", 0);
  EXPECT_EQ((*runs)[0].Status, "failed");
  EXPECT_EQ((*runs)[0].Error, "应用在运行途中退出");
  EXPECT_EQ(*(*runs)[0].FinishedAt, later);
  EXPECT_EQ((*runs)[1].Status, "success");
  EXPECT_EQ((*runs)[1].Error, "");
}

TEST_F(StoreTest, WatchAndDeleteOnlyTouchesOneRoutine) {
  auto empty = store_->GetWatch("r");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Key, "");
  EXPECT_FALSE(empty->LastFiredAt);
  for (const char* id : {"r", "other"}) {
    ASSERT_TRUE(store_->Save(routine(id, t0)));
    routine::Run x = run(std::string(id) + "-run", id, t0);
    x.PendingID = "p";
    ASSERT_TRUE(store_->SaveRun(x));
    ASSERT_TRUE(store_->SaveWatch(id, WatchState{"k", "sig", t0}, t0));
  }
  auto w = store_->GetWatch("r");
  EXPECT_EQ(w->LastSeen, "sig");
  EXPECT_EQ(*w->LastFiredAt, t0);
  ASSERT_TRUE(store_->Delete("r"));
  ASSERT_TRUE(store_->Delete("never-there"));
  EXPECT_EQ(count("routines"), 1);
  EXPECT_EQ(count("routine_runs"), 1);
  EXPECT_EQ(count("routine_run_meta"), 1);
  EXPECT_EQ(count("routine_watch"), 1);
  EXPECT_TRUE(store_->Get("other"));
}

TEST_F(StoreTest, DamagedValuesReadAsZero) {
  ASSERT_TRUE(db_->ExecWrite("INSERT INTO routines (id, name, schedule, action, next_run_at, created_at, updated_at) "
                             "VALUES ('d', 'n', '{bad', '[]', 'garbage', 'x', 'y')"));
  auto got = store_->Get("d");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Sched.Kind, "");
  ASSERT_TRUE(got->NextRunAt);
  EXPECT_TRUE(got->NextRunAt->IsZero());
  EXPECT_TRUE(got->CreatedAt.IsZero());
}

}  // namespace
}  // namespace deck::routine
