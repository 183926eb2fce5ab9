#include "assist/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testutil.h"
#include "db/db.h"

namespace deck::assist {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = db::Open(tmp_.path());
    ASSERT_TRUE(d) << d.error().message();
    db_ = *d;
    store_ = std::make_unique<Store>(db_);
  }

  static Thread Row(std::string id, std::string sid, std::string cwd, int64_t sec) {
    Thread t;
    t.ID = std::move(id);
    t.SessionID = std::move(sid);
    t.Cwd = std::move(cwd);
    t.Status = "idle";
    t.StartedAt = Time::FromUnix(sec);
    t.UpdatedAt = Time::FromUnix(sec);
    return t;
  }
  std::string Column(const std::string& id, const std::string& col) {
    auto r = db_->Conn().QueryRow("SELECT " + col + " FROM assist_threads WHERE id = ?", id);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->Text(0) : "";
  }

  testutil::TempDir tmp_{"assist-store"};
  std::shared_ptr<db::DB> db_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, UpsertKeepsTheFirstStartAndReplacesTheRest) {
  Thread t = Row("t1", "S1", "/w", 100);
  t.StartedAt = Time::FromUnix(1777624200, 500000000);
  t.Title = "first";
  Report rep;
  rep.Plan = "do it";
  rep.Blocked = true;
  t.Preflight = rep;
  t.Checkpoint = Checkpoint{.Ref = "abc", .Untracked = {{"n.txt", "blob1"}}, .Skipped = {}, .CreatedAt = Time::FromUnix(5)};
  t.Changes = {FileChange{.Path = "a.txt", .Kind = "modified", .Added = 2, .Removed = 1, .Restorable = true}};
  t.CostUSD = 0.75;
  t.Turns = 3;
  t.BudgetUSD = 2;
  t.ForkedFrom = "F";
  t.Resumed = true;
  ASSERT_TRUE(store_->Save(t));
  EXPECT_EQ(Column("t1", "started_at"), "2026-05-01T08:30:00.5Z");

  Thread second = t;
  second.StartedAt = Time::FromUnix(999);
  second.UpdatedAt = Time::FromUnix(2000);
  second.Title = "second";
  second.Status = "error";
  ASSERT_TRUE(store_->Save(second));

  auto got = store_->Get("t1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->StartedAt, t.StartedAt);
  EXPECT_EQ(got->UpdatedAt, Time::FromUnix(2000));
  EXPECT_EQ(got->Title, "second");
  EXPECT_EQ(got->Status, "error");
  ASSERT_TRUE(got->Preflight.has_value());
  EXPECT_EQ(got->Preflight->Plan, "do it");
  EXPECT_TRUE(got->Preflight->Blocked);
  ASSERT_TRUE(got->Checkpoint.has_value());
  EXPECT_EQ(got->Checkpoint->Ref, "abc");
  EXPECT_EQ(got->Checkpoint->Untracked.at("n.txt"), "blob1");
  EXPECT_EQ(got->Changes, t.Changes);
  EXPECT_DOUBLE_EQ(got->CostUSD, 0.75);
  EXPECT_EQ(got->Turns, 3);
  EXPECT_EQ(got->ForkedFrom, "F");
  EXPECT_TRUE(got->Resumed);
  EXPECT_FALSE(got->Live);
}

TEST_F(StoreTest, EmptyRecordsStoreTheEmptyTextAndBadJSONStillReads) {
  ASSERT_TRUE(store_->Save(Row("t1", "S", "/w", 1)));
  EXPECT_EQ(Column("t1", "changes"), "");
  EXPECT_EQ(Column("t1", "preflight"), "");
  EXPECT_EQ(Column("t1", "checkpoint"), "");
  auto got = store_->Get("t1");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->Preflight.has_value());
  EXPECT_FALSE(got->Checkpoint.has_value());
  EXPECT_TRUE(got->Changes.empty());

  ASSERT_TRUE(db_->ExecWrite("UPDATE assist_threads SET preflight = '{bad', changes = 'nope', updated_at = 'x' WHERE id = 't1'"));
  got = store_->Get("t1");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->Preflight.has_value());
  EXPECT_TRUE(got->Preflight->Plan.empty());
  EXPECT_TRUE(got->Changes.empty());
  EXPECT_TRUE(got->UpdatedAt.IsZero());
}

TEST_F(StoreTest, MissingThreadAndMissingDatabase) {
  auto got = store_->Get("nope");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrThreadNotFound()));
  EXPECT_EQ(got.error().message(), "assist: thread not found");

  Store none(nullptr);
  EXPECT_EQ(none.Save(Thread{}).error().message(), "assist: store not initialised");
  EXPECT_EQ(none.Get("x").error().message(), "assist: store not initialised");
  EXPECT_EQ(none.List("", 0).error().message(), "assist: store not initialised");
  EXPECT_EQ(none.Delete("x").error().message(), "assist: store not initialised");
  EXPECT_EQ(none.SessionIDs().error().message(), "assist: store not initialised");
  EXPECT_EQ(none.OwnSessionIDs().error().message(), "assist: store not initialised");
  EXPECT_EQ(none.Samples("/w").error().message(), "assist: store not initialised");
}

TEST_F(StoreTest, ListSearchesTrimmedAnyCaseNewestFirstAndCaps) {
  Thread a = Row("a", "S", "/home/u/Alpha", 10);
  a.Title = "Fix the Parser";
  Thread b = Row("b", "S", "/w", 30);
  b.LastPrompt = "please fix PARSER bugs";
  Thread c = Row("c", "S", "/w", 20);
  c.FirstPrompt = "unrelated";
  Thread d = Row("d", "S", "/w", 40);
  d.Title = "ÜBER parser";  // non-ASCII capitals are not folded by the database
  for (const auto& t : {a, b, c, d}) ASSERT_TRUE(store_->Save(t));

  struct Case {
    std::string q;
    std::vector<std::string> ids;
  } cases[] = {
      {"  PaRsEr ", {"d", "b", "a"}},
      {"alpha", {"a"}},
      {"über", {}},
      {"", {"d", "b", "c", "a"}},
  };
  for (const auto& cs : cases) {
    auto list = store_->List(cs.q, 0);
    ASSERT_TRUE(list) << list.error().message();
    std::vector<std::string> ids;
    for (const auto& t : *list) ids.push_back(t.ID);
    EXPECT_EQ(ids, cs.ids) << cs.q;
  }
  auto two = store_->List("", 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);

  ASSERT_TRUE(db_->WriteTx([&](db::Tx& tx) -> Result<void> {
    for (int i = 0; i < 210; ++i) {
      Thread t = Row("bulk" + std::to_string(i), "S", "/w", 100 + i);
      (void)t;
      auto r = tx.Exec("INSERT INTO assist_threads (id, session_id, cwd, status, started_at, updated_at) VALUES (?,?,?,?,?,?)",
                       t.ID, "S", "/w", "idle", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z");
      if (!r) return Fail(r.error());
    }
    return {};
  }));
  auto capped = store_->List("", 0);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->size(), 200u);
}

TEST_F(StoreTest, SessionSetsAndDelete) {
  Thread own = Row("own", "AAAA-1", "/w", 1);
  Thread own_dup = Row("dup", "aaaa-1", "/w", 2);
  Thread resumed = Row("res", "R-1", "/w", 3);
  resumed.Resumed = true;
  Thread fork_pending = Row("fp", "F-1", "/w", 4);
  fork_pending.ForkedFrom = "F-1";
  Thread forked = Row("fk", "N-1", "/w", 5);
  forked.ForkedFrom = "F-1";
  Thread empty = Row("e", "", "/w", 6);
  for (const auto& t : {own, own_dup, resumed, fork_pending, forked, empty}) ASSERT_TRUE(store_->Save(t));

  auto all = store_->SessionIDs();
  ASSERT_TRUE(all);
  std::vector<std::string> ids;
  for (const auto& [k, v] : *all) ids.push_back(k);
  EXPECT_THAT(ids, UnorderedElementsAre("aaaa-1", "r-1", "f-1", "n-1"));
  auto mine = store_->OwnSessionIDs();
  ASSERT_TRUE(mine);
  ids.clear();
  for (const auto& [k, v] : *mine) ids.push_back(k);
  EXPECT_THAT(ids, UnorderedElementsAre("aaaa-1", "n-1"));

  ASSERT_TRUE(store_->Delete("own"));
  EXPECT_TRUE(store_->Get("own").error().Is(ErrThreadNotFound()));
  EXPECT_TRUE(store_->Delete("own"));
}

TEST_F(StoreTest, SamplesSkipZeroTurnsAndSplitByFolder) {
  Thread a = Row("a", "S", "/w/proj/", 3);
  a.Turns = 2;
  a.CostUSD = 0;
  Thread b = Row("b", "S", "/w/other", 2);
  b.Turns = 5;
  b.CostUSD = 1.5;
  Thread c = Row("c", "S", "/w/proj", 1);
  c.Turns = 0;
  c.CostUSD = 9;
  Thread d = Row("d", "S", "/w/Proj", 4);  // another folder on Linux
  d.Turns = 1;
  for (const auto& t : {a, b, c, d}) ASSERT_TRUE(store_->Save(t));
  auto s = store_->Samples("/w/./proj");
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(s->first.size(), 1u);
  EXPECT_TRUE(s->first[0].HasCost);
  EXPECT_EQ(s->first[0].Turns, 2);
  ASSERT_EQ(s->second.size(), 3u);
  EXPECT_EQ(s->second[0].Turns, 1);  // newest first
  EXPECT_EQ(s->second[1].Turns, 2);
  EXPECT_DOUBLE_EQ(s->second[2].CostUSD, 1.5);
}

TEST(ThreadJSON, KeysAndOmittedFields) {
  Thread t;
  t.ID = "t1";
  t.SessionID = "s";
  t.Status = "idle";
  t.CostUSD = 0.5;
  t.Turns = 2;
  t.StartedAt = Time::FromUnix(1777624200, 500000000);
  t.UpdatedAt = Time::FromUnix(1777624200);
  t.Resumed = true;
  t.Live = true;
  EXPECT_EQ(ThreadJSON(t),
            R"({"id":"t1","sessionId":"s","cwd":"","assistantId":"","title":"","status":"idle","firstPrompt":"",)"
            R"("lastPrompt":"","costUsd":0.5,"turns":2,"budgetUsd":0,"startedAt":"2026-05-01T08:30:00.5Z",)"
            R"("updatedAt":"2026-05-01T08:30:00Z","live":true})");
  t.ForkedFrom = "f";
  t.Changes = {FileChange{.Path = "a", .Kind = "added", .Added = 1, .Removed = 0, .Restorable = true}};
  t.Preflight = Report{};
  std::string j = ThreadJSON(t);
  EXPECT_NE(j.find(R"("preflight":{"checks":[])"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("changes":[{"path":"a")"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("forkedFrom":"f")"), std::string::npos) << j;
  EXPECT_EQ(j.find("checkpoint"), std::string::npos);
  EXPECT_EQ(j.find("esumed"), std::string::npos);
}

TEST(SamePath, CleanedExactComparison) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/w/proj/", "/w/proj", true},
      {"/w//proj/./x/..", "/w/proj", true},
      {"/w/proj", "/W/Proj", false},
      {"", "", false},
      {"/w", "", false},
      {"/w\\proj", "/w/proj", false},
      {"/", "//", true},
  };
  for (const auto& c : cases) EXPECT_EQ(SamePath(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace deck::assist
