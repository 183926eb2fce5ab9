/*
 * Exercises the applier against real files in a temporary folder: applying plans, rolling back at
 * different phases, journaling, purging and start-up recovery. The fixture points a journal store
 * at a subfolder and swaps the process-wide hooks for recorders, so each test can compare the
 * files, the journal record and the hook calls with the returned result. Failures are provoked
 * through a bad change kind, a replaced hook or a stubbed rename. Recovery tests either persist a
 * hand-built "started" record or kill a child process halfway through an apply. They move the
 * recovery cut-off themselves, because by default only records from before this process started
 * qualify.
 */
#include "configapply/applier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "cfgedit/toolfile.h"
#include "configapply/revert.h"

namespace deck::configapply {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Any read failure gives "<missing>", so a comparison with "" passes only for a file that was read
// and is empty.
std::string Slurp(const std::string& path) {
  auto data = ReadFile(path);
  return data ? *data : "<missing>";
}

// Writes straight to the file, past the applier and its hooks, so it can stand for an outside
// edit. It creates no parent folders.
void Put(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The stat buffer starts zeroed, so a path that cannot be examined reads as mode 0. Only the
// permission bits are returned.
uint32_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Records what the hooks were told; restores the package hooks afterwards.
class ApplierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // The hooks are global to the process, so the previous set is copied before it is changed;
    // otherwise lambdas holding this fixture would outlive it.
    saved_ = PackageHooks();
    PackageHooks().on_write = [this](std::string_view p) { writes_.emplace_back(p); };
    PackageHooks().on_delete = [this](std::string_view p) { deletes_.emplace_back(p); };
    auto store = NewStoreAt(Path("journal"));
    ASSERT_TRUE(store) << store.error().what();
    store_ = *store;
  }
  void TearDown() override {
    PackageHooks() = saved_;
    // Clears the rename stub here too, since a test that stops at a failed assertion may not reach
    // its own reset.
    cfgedit::SetRenameForTest({});
  }

  std::string Path(std::string_view name) const { return JoinPath(dir_.path(), name); }

  // The ID is fixed and not empty because validation refuses a plan without one.
  ChangePlan PlanOf(std::vector<FileChange> changes) const {
    ChangePlan p;
    p.ID = "plan-1";
    p.Changes = std::move(changes);
    return p;
  }

  // Lists every name in the journal folder, not just ".json" records, so leftovers and records
  // moved aside show up as well.
  std::vector<std::string> Records() const {
    std::vector<std::string> names;
    if (auto entries = ListDir(store_->dir())) {
      for (const auto& e : *entries) names.push_back(e.name);
    }
    return names;
  }

  // A record that cannot be read fails the test without stopping it and yields an empty
  // Transaction; a later at() on its maps then throws.
  Transaction RecordOf(const ApplyResult& r) const {
    auto tx = store_->GetTransaction(r.TxID);
    EXPECT_TRUE(tx) << (tx ? "" : tx.error().what());
    return tx ? *tx : Transaction{};
  }

  testutil::TempDir dir_{"configapply"};
  std::shared_ptr<Store> store_;
  // The hooks as they were before SetUp, put back by TearDown.
  Hooks saved_;
  std::vector<std::string> writes_;
  std::vector<std::string> deletes_;
};

TEST_F(ApplierTest, AppliesAndJournalsTheWrites) {
  std::string a = Path("a.json"), b = Path("sub/b.json");
  Put(a, "{\"x\": 1}\n");
  ::chmod(a.c_str(), 0640);
  Applier applier(store_);
  // Mode 0 on the update means the file keeps its own mode, so a stays 0640, while b is created
  // with the 0600 given. The folder "sub" does not exist yet and is made by the apply.
  ApplyResult r = applier.Apply(PlanOf({{a, "update", "{\"x\": 1}\n", "{\"x\": 2}\n", 0, "", ""},
                                        {b, "create", "", "new\n", 0600, "", ""}}));
  ASSERT_TRUE(r.Success) << r.RawError;
  EXPECT_EQ(r.Phase, "done");
  EXPECT_THAT(r.FilesWritten, ElementsAre(a, b));
  EXPECT_THAT(writes_, ElementsAre(a, b));
  EXPECT_EQ(Slurp(a), "{\"x\": 2}\n");
  EXPECT_EQ(ModeOf(a), 0640u);
  EXPECT_EQ(ModeOf(b), 0600u);
  // regex_match covers the whole id: eight digits, six digits and three digits of milliseconds. An
  // id carrying a "-2" suffix would not match.
  EXPECT_TRUE(std::regex_match(r.TxID, std::regex(R"(tx-\d{8}-\d{6}\.\d{3})"))) << r.TxID;

  Transaction tx = RecordOf(r);
  EXPECT_EQ(tx.State, "applied");
  EXPECT_EQ(tx.PlanID, "plan-1");
  EXPECT_FALSE(tx.CompletedAt.empty());
  EXPECT_EQ(tx.PreContents.at(a), "{\"x\": 1}\n");
  // An absent file and an empty one both have "" as previous content; PreExisted is what tells a
  // rollback whether to rewrite or remove the file.
  EXPECT_EQ(tx.PreContents.at(b), "");
  EXPECT_TRUE(tx.PreExisted.at(a));
  EXPECT_FALSE(tx.PreExisted.at(b));
  EXPECT_EQ(tx.PreModes.at(a), 0640u);
  // There was no file to take a mode from, so the map has no entry at all rather than a zero.
  EXPECT_FALSE(tx.PreModes.contains(b));
  EXPECT_EQ(tx.PostHashes.at(a), HashContent("{\"x\": 2}\n"));
  EXPECT_EQ(tx.PostHashes.at(b), HashContent("new\n"));
  std::string record = JoinPath(store_->dir(), r.TxID + ".json");
  EXPECT_EQ(ModeOf(record), 0600u);
  // Two-space layout, fields in their order, map keys sorted.
  std::string text = Slurp(record);
  // rfind with position 0 can match only at the start, so this is a prefix check on the record's
  // text.
  EXPECT_EQ(text.rfind("{\n  \"id\": \"" + r.TxID + "\",\n  \"planID\": \"plan-1\",\n  \"startedAt\": ", 0), 0u)
      << text;
  EXPECT_LT(text.find("\"" + a + "\""), text.find("\"" + b + "\""));
}

TEST_F(ApplierTest, EmptyPlanWritesNothing) {
  std::string a = Path("a");
  Put(a, "same");
  // With before equal to after, the apply succeeds without opening a transaction, hence the empty
  // TxID and the empty journal.
  ApplyResult r = Applier(store_).Apply(PlanOf({{a, "update", "same", "same", 0, "", ""}}));
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Phase, "done");
  EXPECT_EQ(r.WhatHappened, "无改动:plan 的 before/after 等价。");
  EXPECT_TRUE(r.TxID.empty());
  EXPECT_THAT(Records(), IsEmpty());
  EXPECT_THAT(writes_, IsEmpty());
}

TEST_F(ApplierTest, ValidationFailsBeforeAnythingIsTouched) {
  ChangePlan no_id = PlanOf({{Path("a"), "create", "", "x", 0, "", ""}});
  no_id.ID = "";
  ApplyResult r = Applier(store_).Apply(no_id);
  EXPECT_EQ(r.Phase, "validate");
  EXPECT_EQ(r.RawError, "plan has empty ID");
  EXPECT_FALSE(r.WhatHappened.empty());

  // The first change is valid and the second is not. All changes are checked before any write, so
  // "a" must not exist afterwards. The index in the message counts from zero.
  r = Applier(store_).Apply(PlanOf({{Path("a"), "create", "", "x", 0, "", ""}, {"rel/b", "create", "", "y", 0, "", ""}}));
  EXPECT_EQ(r.Phase, "validate");
  EXPECT_EQ(r.RawError, "change[1]: path not absolute: rel/b");
  r = Applier(store_).Apply(PlanOf({{Path("a"), "", "", "x", 0, "", ""}}));
  EXPECT_EQ(r.RawError, "change[0]: kind is empty");
  EXPECT_FALSE(Exists(Path("a")));
  EXPECT_THAT(Records(), IsEmpty());

  // nullptr selects the pointer overload. The result still has the phase "pending", as a missing
  // plan is turned away before validation.
  r = Applier(store_).Apply(nullptr);
  EXPECT_EQ(r.Phase, "pending");
  EXPECT_EQ(r.RawError, "nil plan");
}

// Validation only rejects an empty kind, so "rename" gets through and fails in the write phase,
// when a has already been replaced.
TEST_F(ApplierTest, FailedWriteRollsBackEarlierWrites) {
  std::string a = Path("a");
  Put(a, "old");
  ApplyResult r = Applier(store_).Apply(
      PlanOf({{a, "update", "old", "new", 0, "", ""}, {Path("b"), "rename", "", "x", 0, "", ""}}));
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Phase, "write");
  EXPECT_EQ(r.RawError, "unknown change kind: rename");
  EXPECT_THAT(r.FilesRolled, ElementsAre(a));
  EXPECT_TRUE(r.RollbackDone);
  // The count is files restored out of files written. The second change wrote nothing, so the note
  // says 1/1 and not 1/2.
  EXPECT_EQ(r.RollbackNote, "回滚 1/1 个文件");
  EXPECT_EQ(Slurp(a), "old");
  EXPECT_EQ(RecordOf(r).State, "rolledback");
}

TEST_F(ApplierTest, VerifyFailureRemovesCreatedFileButKeepsItsFolder) {
  std::string c = Path("made/c.txt");
  // The hook runs after the file is written and before it is read back, so the text it puts there
  // is what verification finds.
  PackageHooks().on_write = [](std::string_view p) { Put(std::string(p), "tampered"); };
  ApplyResult r = Applier(store_).Apply(PlanOf({{c, "create", "", "fresh", 0, "", ""}}));
  EXPECT_EQ(r.Phase, "verify");
  EXPECT_EQ(r.RawError, "verify content mismatch: " + c);
  EXPECT_EQ(r.RollbackNote, "校验失败,回滚 1/1 个文件");
  EXPECT_FALSE(Exists(c));
  // Rollback removes the file that had not existed before, but the folder made for it stays.
  EXPECT_TRUE(Exists(Path("made")));
  EXPECT_EQ(RecordOf(r).State, "rolledback");
}

TEST_F(ApplierTest, CommitFailureRollsBackInVerifyPhase) {
  std::string a = Path("a");
  Put(a, "old");
  // Stands in for a journal that cannot be updated once the files are written and verified.
  // Without an applied record the writes may not stand, so they are undone, and the phase reported
  // is still "verify".
  PackageHooks().commit = [](const Store&, Transaction*, bool) -> Result<void> { return Fail("disk gone"); };
  ApplyResult r = Applier(store_).Apply(PlanOf({{a, "update", "old", "new", 0, "", ""}}));
  EXPECT_EQ(r.Phase, "verify");
  EXPECT_EQ(r.RawError, "commit transaction: disk gone");
  EXPECT_EQ(r.RollbackNote, "无法保存事务记录,回滚 1/1 个文件");
  EXPECT_EQ(Slurp(a), "old");
}

// A file that is already gone satisfies a delete. The delete hook hears only of files really
// removed, so it is told of one path out of two.
TEST_F(ApplierTest, DeleteOfMissingFileSucceedsWithoutHook) {
  std::string gone = Path("gone"), there = Path("there");
  Put(there, "bye");
  ApplyResult r = Applier(store_).Apply(
      PlanOf({{gone, "delete", "", "", 0, "", ""}, {there, "delete", "bye", "", 0, "", ""}}));
  ASSERT_TRUE(r.Success) << r.RawError;
  EXPECT_THAT(deletes_, ElementsAre(there));
  EXPECT_FALSE(Exists(there));
  // A delete is recorded as an empty string, not as the hash of empty text.
  EXPECT_EQ(RecordOf(r).PostHashes.at(there), "");
}

TEST_F(ApplierTest, ByteOrderMarkIsKeptAndIgnoredByVerification) {
  std::string a = Path("a.json");
  Put(a, "\xEF\xBB\xBF{}");
  ApplyResult r = Applier(store_).Apply(PlanOf({{a, "update", "\xEF\xBB\xBF{}", "{\"k\":1}", 0, "", ""}}));
  ASSERT_TRUE(r.Success) << r.RawError;
  // The planned text has no byte order mark, yet the file keeps the one it had. The recorded hash
  // is that of the text without the mark, so the three extra bytes do not count as a mismatch.
  EXPECT_EQ(Slurp(a), "\xEF\xBB\xBF{\"k\":1}");
  EXPECT_EQ(RecordOf(r).PostHashes.at(a), HashContent("{\"k\":1}"));
}

// The disk holds neither the planned before nor the planned after. The conflict is found during
// validation, so no record is journaled and the user's text survives.
TEST_F(ApplierTest, StaleBeforeIsAConflictNotAnOverwrite) {
  std::string a = Path("a");
  Put(a, "edited by the user");
  ApplyResult r = Applier(store_).Apply(PlanOf({{a, "update", "as planned", "ours", 0, "", ""}}));
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Phase, "validate");
  EXPECT_THAT(r.RawError, HasSubstr("plan conflict"));
  EXPECT_THAT(r.WhatHappened, HasSubstr(a));
  ASSERT_FALSE(r.NextSteps.empty());
  EXPECT_EQ(r.NextSteps[0].Action, "rebuild_plan");
  EXPECT_EQ(Slurp(a), "edited by the user");
  EXPECT_THAT(Records(), IsEmpty());

  // A file created since the plan was made counts too; one already holding
  // the plan's result does not.
  std::string b = Path("b");
  Put(b, "someone else's");
  EXPECT_EQ(Applier(store_).Apply(PlanOf({{b, "create", "", "ours", 0, "", ""}})).Phase, "validate");
  Put(b, "ours");
  EXPECT_TRUE(Applier(store_).Apply(PlanOf({{b, "create", "", "ours", 0, "", ""}})).Success);
}

TEST_F(ApplierTest, IdsStayUniqueWithinOneMillisecond) {
  // The clock stands at one instant, 123 ms into a second, so both transactions derive the same
  // base id and the second has to take the suffix "-2".
  FakeClock clock(Time::FromUnixMilli(1767225600123));
  // A second store on the fixture's folder. Stores keep no state in memory, so uniqueness has to
  // come from the files already there.
  Store store(store_->dir(), clock);
  ChangePlan plan = PlanOf({{Path("a"), "create", "", "x", 0, "", ""}});
  auto t1 = store.BeginTransaction(plan);
  auto t2 = store.BeginTransaction(plan);
  ASSERT_TRUE(t1 && t2);
  EXPECT_NE(t1->ID, t2->ID);
  EXPECT_EQ(t2->ID, t1->ID + "-2");
  EXPECT_EQ(Records().size(), 2u);
  EXPECT_TRUE(store.GetTransaction(t2->ID));
  // Each record appears whole under its name, and nothing else is left.
  for (const auto& id : {t1->ID, t2->ID}) {
    auto got = store.GetTransaction(id);
    ASSERT_TRUE(got) << id;
    EXPECT_EQ(got->ID, id);
    EXPECT_EQ(got->PlanID, plan.ID);
  }
  auto names = ListDir(store_->dir());
  ASSERT_TRUE(names);
  // A name without ".json" would be a temporary file left behind by the way records are created.
  for (const auto& e : *names) EXPECT_TRUE(HasSuffix(e.name, ".json")) << e.name;
}

TEST_F(ApplierTest, BytesThatAreNotUTF8ComeBackExactly) {
  std::string a = Path("latin1.ini");
  // The bytes FC, FF and FE cannot occur in valid UTF-8, so this text cannot go into a JSON string
  // as it is.
  const std::string old = "name=J\xFCrgen\n\xFF\xFE";
  Put(a, old);
  ApplyResult r = Applier(store_).Apply(PlanOf({{a, "update", old, "name=x\n", 0, "", ""}}));
  ASSERT_TRUE(r.Success) << r.RawError;
  Transaction tx = RecordOf(r);
  EXPECT_EQ(tx.PreContents.at(a), old);
  // The record stays valid JSON with a readable copy beside the exact bytes.
  auto parsed = json::Unmarshal(Slurp(JoinPath(store_->dir(), r.TxID + ".json")));
  ASSERT_TRUE(parsed);
  // The lone FC becomes one replacement character, and the adjacent FF FE together become a single
  // one. This copy is lossy; the exact bytes checked above come from the base64 form.
  EXPECT_EQ((*parsed)["preContents"][a].get<std::string>(), "name=J\uFFFDrgen\n\uFFFD");
}

TEST_F(ApplierTest, GetTransactionRefusesUnsafeIds) {
  // An id becomes a file name in the journal folder, so separators and ".." are refused before any
  // lookup, even inside a longer name such as "x..y".
  for (std::string id : {"", "a/b", "a\\b", "..", "x..y"}) {
    auto tx = store_->GetTransaction(id);
    ASSERT_FALSE(tx);
    EXPECT_EQ(tx.error().message(), "invalid transaction id: " + Quote(id));
  }
  auto missing = store_->GetTransaction("tx-none");
  ASSERT_FALSE(missing);
  // A well-formed id without a record gives a different error, which callers can recognise as
  // not-exist.
  EXPECT_TRUE(missing.error().Is(ErrNotExist()));
}

TEST_F(ApplierTest, PurgeRemovesOldRecordsWhateverTheirState) {
  Applier applier(store_);
  std::string a = Path("a");
  ApplyResult r = applier.Apply(PlanOf({{a, "create", "", "x", 0, "", ""}}));
  ASSERT_TRUE(r.Success);
  std::string young = JoinPath(store_->dir(), "tx-young.json");
  Put(young, "{}");
  std::string old = JoinPath(store_->dir(), r.TxID + ".json");
  // Only the modification time is moved back, to 15 days ago against a limit of 14; the access
  // time is left alone. The record's own StartedAt is still recent, so the purge must go by the
  // file's time.
  struct timespec times[2] = {{0, UTIME_OMIT}, {Now().Unix() - 15 * 24 * 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
  auto purged = applier.PurgeOldTransactions();
  ASSERT_TRUE(purged);
  EXPECT_EQ(*purged, 1);
  EXPECT_FALSE(Exists(old));
  EXPECT_TRUE(Exists(young));
}

TEST_F(ApplierTest, ApplierWithoutStore) {
  Applier none(nullptr);
  EXPECT_EQ(none.RecoverPending().error().message(), "applier not initialised");
  EXPECT_EQ(none.PurgeOldTransactions().error().message(), "applier not initialised");
  EXPECT_EQ(none.GetTransaction("tx-1").error().message(), "applier not initialised");
}

// A record as an earlier process would have left it.
Transaction Interrupted(std::string id, std::string started_at) {
  // The maps stay empty for the caller to fill. Saved with Persist rather than BeginTransaction,
  // the record does not count as begun by this process, so recovery may take it.
  Transaction tx;
  tx.ID = std::move(id);
  tx.PlanID = "p";
  tx.StartedAt = std::move(started_at);
  tx.State = "started";
  return tx;
}

TEST_F(ApplierTest, RecoveryRestoresOnlyWhatTheApplyWrote) {
  std::string a = Path("a"), b = Path("b"), c = Path("c"), d = Path("d");
  Transaction tx = Interrupted("tx-20260101-000000.000", "2026-01-01T00:00:00Z");
  // a: holds the apply's text; b: edited by the user afterwards; c: created by
  // the apply; d: not reached by the apply.
  tx.PreContents = {{a, "a-old"}, {b, "b-old"}, {c, ""}, {d, "d-old"}};
  tx.PreExisted = {{a, true}, {b, true}, {c, false}, {d, true}};
  tx.PreModes = {{a, 0600}, {b, 0644}, {d, 0644}};
  tx.PlannedHashes = {{a, HashContent("a-new")}, {b, HashContent("b-new")}, {c, HashContent("c-new")},
                      {d, HashContent("d-new")}};
  ASSERT_TRUE(store_->Persist(tx));
  Put(a, "a-new");
  Put(b, "b edited later");
  Put(c, "c-new");
  Put(d, "d-old");

  Applier applier(store_);
  // Puts the cut-off just ahead of the present, so a record with a past start time qualifies.
  applier.SetRecoverBefore(Now() + std::chrono::seconds(1));
  auto rec = applier.RecoverPending();
  ASSERT_TRUE(rec) << rec.error().what();
  EXPECT_THAT(rec->RolledBack, ElementsAre(tx.ID));
  // Only b is reported as kept. d also differs from the planned text, but it already holds its
  // earlier content, so nothing was held back there.
  ASSERT_EQ(rec->Kept.size(), 1u);
  EXPECT_EQ(rec->Kept[0].Path, b);
  EXPECT_EQ(Slurp(a), "a-old");
  EXPECT_EQ(Slurp(b), "b edited later");
  EXPECT_FALSE(Exists(c));
  EXPECT_EQ(Slurp(d), "d-old");
  EXPECT_EQ(store_->GetTransaction(tx.ID)->State, "rolledback");
  EXPECT_THAT(writes_, IsEmpty());  // rollback tells no hook
}

TEST_F(ApplierTest, RecoveryLeavesRecordsOfRunningApplies) {
  // Begun after the cut-off: may belong to an apply still running.
  ASSERT_TRUE(store_->Persist(Interrupted("tx-later", "2030-01-01T00:00:00Z")));
  // Begun by this very process.
  auto mine = store_->BeginTransaction(PlanOf({{Path("m"), "create", "", "x", 0, "", ""}}));
  ASSERT_TRUE(mine);
  Applier applier(store_);
  // This instant is in January 2027. The 2030 record lies after it and is skipped for that reason.
  // The other one, begun now, lies before it while the clock is earlier than that, so what
  // protects it is having been begun by this process.
  applier.SetRecoverBefore(Time::FromUnix(1800000000));
  auto rec = applier.RecoverPending();
  ASSERT_TRUE(rec);
  EXPECT_THAT(rec->RolledBack, IsEmpty());
  EXPECT_EQ(store_->GetTransaction("tx-later")->State, "started");
  EXPECT_EQ(store_->GetTransaction(mine->ID)->State, "started");
}

TEST_F(ApplierTest, RecordThatCannotBeClosedIsMovedAside) {
  std::string c = Path("c");
  Transaction tx = Interrupted("tx-20260101-000000.000", "2026-01-01T00:00:00Z");
  // No planned hash is recorded for c, so there is nothing to compare its text with; it is rolled
  // back all the same.
  tx.PreContents = {{c, ""}};
  tx.PreExisted = {{c, false}};
  ASSERT_TRUE(store_->Persist(tx));
  Put(c, "x");
  // Makes atomic writes fail, so the record cannot be rewritten as rolled back. Removing c needs
  // no rename and still works, and moving the record aside does not pass through this stub.
  cfgedit::SetRenameForTest([](const std::string&, const std::string&) -> Result<void> { return Fail("read-only"); });
  Applier applier(store_);
  applier.SetRecoverBefore(Now() + std::chrono::seconds(1));
  auto rec = applier.RecoverPending();
  cfgedit::SetRenameForTest({});
  ASSERT_TRUE(rec);
  // The transaction counts as rolled back because its files were restored, even though its record
  // could not be closed.
  EXPECT_THAT(rec->RolledBack, ElementsAre(tx.ID));
  EXPECT_FALSE(Exists(c));
  EXPECT_THAT(Records(), ElementsAre(tx.ID + ".json.stuck"));
  // Not replayed at the next start.
  auto again = applier.RecoverPending();
  ASSERT_TRUE(again);
  EXPECT_THAT(again->RolledBack, IsEmpty());
}

// Polls for a file, up to a bound.
bool WaitForFile(const std::string& path) {
  // At most 1000 tries 10 ms apart, about ten seconds, so a child that never gets there cannot
  // hang the run.
  for (int i = 0; i < 1000; ++i) {
    if (Exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(ApplierTest, ProcessKilledBetweenTwoWritesIsRolledBackAtNextStart) {
  std::string a = Path("a.json"), b = Path("b.json"), ready = Path("ready");
  Put(a, "{\"a\": \"old\"}\n");
  Put(b, "b old bytes\n");
  // The child replaces itself with a separate program, so its transaction really belongs to
  // another process.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(DECK_CRASH_CHILD, DECK_CRASH_CHILD, store_->dir().c_str(), ready.c_str(), a.c_str(), "{\"a\": \"new\"}\n",
            b.c_str(), "b new\n", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The result is only stored here; the child is killed and reaped first, so a failed assertion
  // cannot leave it running.
  bool stopped = WaitForFile(ready);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(stopped) << "the child never reached its first write";
  // Shows that the child died from the signal. Had it exited by itself, for instance with 127
  // because the program could not be started, the test would prove nothing.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(Slurp(a), "{\"a\": \"new\"}\n");  // the first write landed, the second never ran
  EXPECT_EQ(Slurp(b), "b old bytes\n");

  // SIGKILL allows no cleanup, so the record is still "started".
  auto pending = store_->ListPendingTransactions();
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  std::string id = pending->front().ID;

  Applier next_start(store_);
  // The child began its transaction after this process started, so the default cut-off would pass
  // it over.
  next_start.SetRecoverBefore(Now() + std::chrono::seconds(1));
  auto lines = RecoverAtStartup(next_start);
  // Exactly one line is expected: b was never written and still has its old bytes, so no path is
  // reported as kept.
  EXPECT_THAT(lines, ElementsAre("configapply: rolled back 1 interrupted transaction(s) on startup: [" + id + "]\n"));
  EXPECT_EQ(Slurp(a), "{\"a\": \"old\"}\n");
  EXPECT_EQ(Slurp(b), "b old bytes\n");
  EXPECT_EQ(store_->GetTransaction(id)->State, "rolledback");
}

TEST_F(ApplierTest, ReadFileOrEmptyTreatsMissingFoldersAsEmpty) {
  EXPECT_EQ(*ReadFileOrEmpty(Path("no/such/file")), "");
  Put(Path("plain"), "x");
  // Here a parent in the path is a plain file rather than missing, and that too reads as empty
  // instead of failing.
  EXPECT_EQ(*ReadFileOrEmpty(Path("plain/below")), "");
  EXPECT_FALSE(ReadFileOrEmpty(dir_.path()));  // a folder is not readable as a file
}

}  // namespace
}  // namespace deck::configapply
