/*
 * Exercises the audit journal against a temporary folder and a hand-driven clock, checking both
 * the entries it keeps in memory and the lines it appends to the day file. A shared fixture makes
 * the folder, opens journals on it and puts the current capability token back afterwards, since
 * recording takes the principal and capabilities from that token. Opening a second journal on the
 * same folder plays the part of a process restart. The permission-checking front-end calls and
 * recording helpers are tried with and without a journal. The tests at the end need no journal and
 * cover the JSON round trip and the string helpers.
 */
#include "audit/audit.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "capability/capability.h"

namespace deck::audit {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The journals opened here hold pointers into the fixture (the clock and the warning callback), so
// each must be destroyed before the fixture is. Keeping them as locals of the test body ensures
// that.
class JournalTest : public ::testing::Test {
 protected:
  // The token is saved before the first fatal assertion, because TearDown runs even when SetUp
  // fails and would otherwise install a default token for later tests.
  void SetUp() override {
    saved_token_ = capability::Current();
    char tmpl[] = "/tmp/audit-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Midday, so the local date is the same in every zone a few hours away.
    clock_.Set(Time::FromUnix(1709640000, 123456789));
  }
  // Tests switch tokens freely and may stop early at a fatal assertion, so the token is restored
  // here and not only in the test bodies. The error_code overload keeps a failed cleanup from
  // throwing.
  void TearDown() override {
    capability::SetCurrent(saved_token_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Returns null after a non-fatal failure, which is why callers assert on the pointer before
  // using it. Calling it again in one test reloads whatever the earlier journal left in the day
  // file.
  std::unique_ptr<Journal> Open() {
    Options opts;
    opts.clock = &clock_;
    // The lock covers warnings raised on a thread other than the test's, for instance from an Undo
    // started with std::async.
    opts.warn = [this](std::string_view text) {
      std::lock_guard lock(warn_mu_);
      warnings_.emplace_back(text);
    };
    auto j = NewJournal(dir_, opts);
    EXPECT_TRUE(j.has_value()) << (j ? "" : j.error().message());
    return j ? std::move(*j) : nullptr;
  }

  // Reads the file for the clock's present day, so a test that moved the clock past local midnight
  // would look at a different file. A missing file gives no lines. Splitting "a\n" yields "a" and
  // an empty piece; only that last empty piece is dropped, so blank lines inside the file still
  // count.
  std::vector<std::string> DayLines(const Journal& j) {
    auto data = ReadFile(j.DayFilePath(clock_.Now()));
    if (!data) return {};
    auto lines = Split(*data, "\n");
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }

  // Gets a genuine refusal by asking for a capability while a token holding none is current. The
  // old token is back before the return, so an entry recorded with this error still carries the
  // test's own principal although the message names user:nobody.
  static Error Denial(std::string_view cap) {
    auto saved = capability::Current();
    capability::SetCurrent(capability::Token{"user:nobody", {}});
    auto r = capability::RequireCurrent(cap);
    capability::SetCurrent(saved);
    return r.error();
  }

  capability::Token saved_token_;
  std::string dir_;
  FakeClock clock_;
  std::mutex warn_mu_;
  std::vector<std::string> warnings_;
};

// Compares the complete line as text, which pins the key order and also that unset fields such as
// error, metadata and undoneAt are left out rather than written as null.
TEST_F(JournalTest, RecordWritesOneLinePerEntryInKeyOrder) {
  auto j = Open();
  ASSERT_TRUE(j);
  struct stat st {};
  ASSERT_EQ(::stat(j->base_dir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(j->base_dir(), dir_ + "/audit");

  Entry e = j->Record("channel.update", "ch-7", Value(Json{{"name", "<old>"}}),
                      Value(Json{{"name", "a&b"}}));
  EXPECT_EQ(e.principal, "desktop-user");
  ASSERT_TRUE(e.caps_held);
  EXPECT_EQ(*e.caps_held, std::vector<std::string>{"*"});
  EXPECT_EQ(e.outcome, "ok");
  EXPECT_FALSE(e.reversible);
  EXPECT_TRUE(std::regex_match(e.id, std::regex(R"(\d+-0001)"))) << e.id;
  // The id is the clock's nanosecond count plus a sequence number, here 1709640000123456789-0001.
  EXPECT_EQ(e.id, Sprintf("%d-0001", clock_.Now().UnixNano()));

  std::string path = j->DayFilePath(clock_.Now());
  CivilTime c = clock_.Now().Local().Civil();
  EXPECT_EQ(path, dir_ + Sprintf("/audit/%04d-%02d-%02d.ndjson", c.year, c.month, c.day));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask strips the file-type bits, leaving owner read and write with nothing for group or
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto lines = DayLines(*j);
  ASSERT_EQ(lines.size(), 1u);
  std::string ts = FormatRFC3339Nano(clock_.Now().Local());
  EXPECT_EQ(lines[0], "{\"id\":\"" + e.id + "\",\"timestamp\":\"" + ts +
                          "\",\"principal\":\"desktop-user\",\"capsHeld\":[\"*\"],\"operation\":\"channel.update\","
                          "\"target\":\"ch-7\",\"before\":{\"name\":\"<old>\"},\"after\":{\"name\":\"a&b\"},"
                          "\"outcome\":\"ok\",\"reversible\":false}");
  EXPECT_NE(ts.find(":00.123456789"), std::string::npos) << ts;
}

// An entry counts as denied only when the refusal itself is passed to Record. The same refusal
// wrapped by another error, or given to RecordSystem, is recorded as a plain error.
TEST_F(JournalTest, OutcomeFollowsTheErrorGiven) {
  auto j = Open();
  ASSERT_TRUE(j);
  Error denial = Denial("channel.write");
  struct Case {
    const char* name;
    std::optional<Error> err;
    bool system;
    const char* outcome;
    std::string error;
  };
  const Case cases[] = {
      {"none", std::nullopt, false, "ok", ""},
      {"direct refusal", denial, false, "denied", "permission denied: user:nobody lacks channel.write"},
      {"wrapped refusal", Errorf("hub: %w", denial), false, "error",
       "hub: permission denied: user:nobody lacks channel.write"},
      {"plain", Error("boom"), false, "error", "boom"},
      {"system refusal", denial, true, "error", "permission denied: user:nobody lacks channel.write"},
  };
  for (const auto& c : cases) {
    Entry e = c.system ? j->RecordSystem("", "op", "t", nullptr, nullptr, c.err)
                       : j->Record("op", "t", nullptr, nullptr, c.err);
    EXPECT_EQ(e.outcome, c.outcome) << c.name;
    EXPECT_EQ(e.error, c.error) << c.name;
    Json line = EntryToJSON(e);
    // The error key is present exactly when there is a message, so readers of the JSON must expect
    // it to be missing.
    EXPECT_EQ(line.contains("error"), !c.error.empty()) << c.name;
  }
  // An empty principal falls back to "system". System entries carry no capability list, and that
  // is written as null, which differs from the empty array of a caller who holds nothing.
  Entry sys = j->RecordSystem("", "op", "t", nullptr, nullptr);
  EXPECT_EQ(sys.principal, "system");
  EXPECT_FALSE(sys.caps_held);
  EXPECT_TRUE(EntryToJSON(sys).at("capsHeld").is_null());
  EXPECT_EQ(j->RecordSystem("gateway", "dlp.block", "", nullptr, nullptr).principal, "gateway");
}

// The counter runs modulo 10000, so 9999 is followed by 0000 and the 10001st entry ends in 0001
// again. The clock stands still throughout, leaving the suffix as the only part that changes.
TEST_F(JournalTest, IdSequenceIsFourDigitsAndWraps) {
  auto j = Open();
  ASSERT_TRUE(j);
  std::string last;
  for (int i = 1; i <= 10001; ++i) {
    last = j->RecordSystem("", "op", "", nullptr, nullptr).id;
    if (i == 9999) {
      EXPECT_TRUE(HasSuffix(last, "-9999")) << last;
    } else if (i == 10000) {
      EXPECT_TRUE(HasSuffix(last, "-0000")) << last;
    }
  }
  EXPECT_TRUE(HasSuffix(last, "-0001")) << last;
}

// Targets 0 to 500 make 501 entries, one more than the ring holds, so "0" drops out of memory
// while the day file keeps every line. List returns newest first, treats a limit of 0 as no limit
// and caps a larger one at what is there; with a limit of 3 it gives 500, 499, 498.
TEST_F(JournalTest, RingKeepsTheNewest500) {
  auto j = Open();
  ASSERT_TRUE(j);
  for (int i = 0; i < 501; ++i) j->Record("op", std::to_string(i), nullptr, nullptr);
  auto all = j->List(0, {});
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front().target, "500");
  EXPECT_EQ(all.back().target, "1");
  EXPECT_EQ(j->List(1000, {}).size(), 500u);
  auto three = j->List(3, {});
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[2].target, "498");
  EXPECT_EQ(DayLines(*j).size(), 501u);
}

TEST_F(JournalTest, FilterMatchesAsDocumented) {
  auto j = Open();
  ASSERT_TRUE(j);
  // Registration has to come before the records, because an entry's reversible flag is settled
  // when it is recorded. Entries 1 and 4 become reversible; 2 and 3 have no handler for their
  // operation.
  j->Register("channel.update", [](const Entry&) -> Result<void> { return {}; });
  capability::SetCurrent(capability::WildcardToken("user:ann@example.com"));
  j->Record("channel.update", "1", nullptr, nullptr);
  capability::SetCurrent(capability::WildcardToken("user:bob@example.com"));
  j->Record("channel.delete_batch", "2", nullptr, nullptr, Error("x"));
  capability::SetCurrent(saved_token_);
  j->Record("token.update", "3", nullptr, nullptr);
  // Recorded and undone under the desktop token, so neither this entry nor the audit.undo entry it
  // leads to matches a principal filter of "user:".
  Entry undone = j->Record("channel.update", "4", nullptr, nullptr);
  ASSERT_TRUE(j->Undo(undone.id).has_value());

  auto targets = [&](const Filter& f) {
    std::vector<std::string> out;
    for (const auto& e : j->List(0, f)) out.push_back(e.target);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(targets({.principal = "user:"}), (V{"2", "1"}));
  EXPECT_EQ(targets({.operation = "channel"}), (V{"4", "2", "1"}));
  EXPECT_EQ(targets({.outcome = "error"}), (V{"2"}));
  // The outcome must match in full, whereas principal and operation accept a part of the value.
  EXPECT_EQ(targets({.outcome = "err"}), V{});
  EXPECT_EQ(targets({.only_reversible = true}), (V{"4", "1"}));
  EXPECT_EQ(targets({.only_undone = true}), (V{"4"}));
  EXPECT_EQ(targets({.operation = "channel", .only_not_undone = true}), (V{"2", "1"}));
  EXPECT_EQ(targets({}).size(), 5u);  // the "audit.undo" entry too

  Filter f = FilterFromJSON(Json::parse(R"({"principal":"ann","onlyReversible":true,"outcome":null})"));
  EXPECT_EQ(f.principal, "ann");
  EXPECT_TRUE(f.only_reversible);
  EXPECT_FALSE(f.only_undone);
  EXPECT_EQ(targets(f), V{"1"});
}

// The fail rate is denied plus error over the total, here (1 + 1) / 4 = 0.5, and 0 for an empty
// journal rather than a division by zero.
TEST_F(JournalTest, StatsCountPerOutcomePrincipalAndPrefix) {
  auto j = Open();
  ASSERT_TRUE(j);
  Json empty = StatsToJSON(j->Stats());
  EXPECT_EQ(json::Marshal(empty, {.indent = ""}),
            R"({"total":0,"ok":0,"denied":0,"error":0,"undone":0,"failRate":0,)"
            R"("byPrincipal":{},"byOperation":{},"byOperationPrefix":{}})");

  j->Record("model.deck", "a", nullptr, nullptr);
  // A nameless operation is counted under the empty string by operation but under "unknown" by
  // prefix.
  j->Record("", "b", nullptr, nullptr);
  j->Record("model.read.all", "c", nullptr, nullptr, Denial("model.read"));
  clock_.Advance(10s);
  // Taken at the very instant the last entry is recorded, so the window query below also proves
  // that its start is inclusive.
  Time mid = clock_.Now();
  j->RecordSystem("gateway", "dlp", "d", nullptr, nullptr, Error("x"));

  Stats s = j->Stats();
  EXPECT_EQ(s.total, 4);
  EXPECT_EQ(s.ok, 2);
  EXPECT_EQ(s.denied, 1);
  EXPECT_EQ(s.error, 1);
  EXPECT_DOUBLE_EQ(s.fail_rate, 0.5);
  EXPECT_FALSE(s.window_start);
  EXPECT_EQ(s.by_principal, (std::map<std::string, int64_t>{{"desktop-user", 3}, {"gateway", 1}}));
  EXPECT_EQ(s.by_operation.at(""), 1);
  ASSERT_TRUE(s.by_operation_prefix);
  EXPECT_EQ(*s.by_operation_prefix,
            (std::map<std::string, int64_t>{{"dlp", 1}, {"model", 2}, {"unknown", 1}}));

  Stats w = j->StatsWindow(mid);
  EXPECT_EQ(w.total, 1);
  EXPECT_DOUBLE_EQ(w.fail_rate, 1.0);
  ASSERT_TRUE(w.window_start);
  Json wj = StatsToJSON(w);
  EXPECT_EQ(wj.at("windowStart"), FormatRFC3339Nano(mid));
  std::vector<std::string> keys;
  for (const auto& [k, v] : wj.items()) keys.push_back(k);
  // The order matters to this check: windowStart sits between failRate and the breakdown maps, and
  // it is absent when no window was asked for.
  EXPECT_EQ(keys, (std::vector<std::string>{"total", "ok", "denied", "error", "undone", "failRate", "windowStart",
                                            "byPrincipal", "byOperation", "byOperationPrefix"}));

  // The front-end window counts back from now.
  auto fw = GetAuditStatsWindow(j.get(), 5000, clock_);
  ASSERT_TRUE(fw.has_value());
  EXPECT_EQ(fw->total, 1);
  // A length of zero means no window at all, so the three entries from 10 seconds earlier are
  // counted again and window_start stays unset.
  auto whole = GetAuditStatsWindow(j.get(), 0, clock_);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->total, 4);
  EXPECT_FALSE(whole->window_start);
}

// The prefix is everything before the first dot, even when that is nothing, as in ".x". Only a
// wholly empty operation becomes "unknown".
TEST_F(JournalTest, OperationPrefixes) {
  EXPECT_EQ(OperationPrefix("model.deck"), "model");
  EXPECT_EQ(OperationPrefix("dl.mcp.connect"), "dl");
  EXPECT_EQ(OperationPrefix("plain"), "plain");
  EXPECT_EQ(OperationPrefix(""), "unknown");
  EXPECT_EQ(OperationPrefix(".x"), "");
}

TEST_F(JournalTest, UndoRunsTheHandlerOnceAndJournalsIt) {
  auto j = Open();
  ASSERT_TRUE(j);
  // Recorded before any handler exists. Registering one later does not make this entry reversible,
  // which the table of refusals below relies on.
  Entry early = j->Record("channel.update", "old", nullptr, nullptr);
  std::vector<Entry> seen;
  j->Register("channel.update", [&](const Entry& e) -> Result<void> {
    seen.push_back(e);
    return {};
  });
  EXPECT_TRUE(j->IsReversible("channel.update"));
  EXPECT_FALSE(j->IsReversible("channel.delete"));
  Entry e = j->Record("channel.update", "ch-1", Value(Json{{"w", 1}}), Value(Json{{"w", 2}}));
  EXPECT_TRUE(e.reversible);
  // Metadata is added by id after recording, so the local copy e does not show it; the handler
  // still receives it, because Undo works from the journal's own entry.
  j->AttachMetadata(e.id, {{"k", "v"}});

  // Moves the clock so that the undo time can be told apart from the time of recording.
  clock_.Advance(1500ms);
  capability::SetCurrent(capability::WildcardToken("user:ann@example.com"));
  ASSERT_TRUE(j->Undo(e.id).has_value());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "ch-1");
  EXPECT_EQ(seen[0].before->at("w"), 1);
  EXPECT_EQ(seen[0].after->at("w"), 2);
  EXPECT_EQ(seen[0].metadata.at("k"), "v");

  // The entry is fetched anew because e is a copy made at recording time and never gains the undo
  // mark.
  auto marked = j->EntryByID(e.id);
  ASSERT_TRUE(marked);
  ASSERT_TRUE(marked->undone_at);
  EXPECT_EQ(*marked->undone_at, clock_.Now());
  EXPECT_EQ(marked->undone_by, "user:ann@example.com");
  EXPECT_EQ(j->Stats().undone, 1);

  // A successful undo adds an entry of its own, whose target is the id of the undone entry and
  // whose principal is whoever undid it. It is not reversible, so an undo cannot itself be undone.
  auto undos = j->List(0, {.operation = "audit.undo"});
  ASSERT_EQ(undos.size(), 1u);
  const Entry& u = undos[0];
  EXPECT_EQ(u.target, e.id);
  EXPECT_EQ(u.principal, "user:ann@example.com");
  EXPECT_FALSE(u.reversible);
  EXPECT_FALSE(u.before);
  EXPECT_EQ(u.timestamp, clock_.Now());
  std::string at = FormatRFC3339Nano(clock_.Now().Local());
  EXPECT_EQ(json::Marshal(*u.after, {.indent = ""}),
            R"({"originalOp":"channel.update","undoneAt":")" + at +
                R"(","undoneBy":"user:ann@example.com","undoneEntry":")" + e.id + "\"}");

  struct Case {
    std::string id;
    std::string want;
  };
  // A handler is registered for this operation by now, so the refusal comes from the outcome
  // alone.
  Entry failed = j->Record("channel.update", "f", nullptr, nullptr, Error("x"));
  // The clock has not moved since the undo, so its present time is also the undoneAt value quoted
  // in the first message, there in whole seconds.
  const Case cases[] = {
      {e.id, Sprintf("entry %q already undone at %s", e.id, FormatRFC3339(clock_.Now().Local()))},
      {u.id, Sprintf("entry %q operation %q is not reversible", u.id, "audit.undo")},
      {early.id, Sprintf("entry %q operation %q is not reversible", early.id, "channel.update")},
      {failed.id, "cannot undo a non-ok entry (outcome=error)"},
      {"x", "entry \"x\" not found in hot ring"},
  };
  for (const auto& c : cases) {
    auto r = j->Undo(c.id);
    ASSERT_FALSE(r.has_value()) << c.id;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // None of the refused attempts reached the handler or left an audit.undo entry.
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(j->List(0, {.operation = "audit.undo"}).size(), 1u);
}

// The handler returns an error on the first call and throws on the second. Undo turns both into
// the same kind of failure, writes no mark, and frees the entry again; the second call happening
// at all shows that the first released its claim.
TEST_F(JournalTest, FailedHandlerLeavesTheEntryUndoable) {
  auto j = Open();
  ASSERT_TRUE(j);
  int calls = 0;
  j->Register("dl.mcp.connect", [&](const Entry&) -> Result<void> {
    if (++calls == 1) return Fail(Error("boom"));
    throw std::runtime_error("kaput");
  });
  Entry e = j->Record("dl.mcp.connect", "srv", nullptr, nullptr);
  auto r = j->Undo(e.id);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "undo handler failed: boom");
  EXPECT_FALSE(j->EntryByID(e.id)->undone_at);
  EXPECT_TRUE(j->List(0, {.operation = "audit.undo"}).empty());

  r = j->Undo(e.id);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "undo handler failed: kaput");
  EXPECT_EQ(calls, 2);

  // A handler dropped from this process (as after a restart) is reported.
  j->Register("dl.mcp.connect", nullptr);
  r = j->Undo(e.id);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "no undo handler registered for \"dl.mcp.connect\"");
}

// Holds the first undo inside its handler with two promises: one reports that the handler has
// started, the other lets it finish. The waits are bounded at 30 seconds so that a deadlock shows
// up as a failure instead of a hang.
TEST_F(JournalTest, ConcurrentUndosOfOneEntryRunTheHandlerOnce) {
  auto j = Open();
  ASSERT_TRUE(j);
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> release_f = release.get_future().share();
  std::atomic<int> calls{0};
  j->Register("claude.statusline", [&](const Entry&) -> Result<void> {
    // Only the first call may signal, since setting a promise twice throws. A wrongly admitted
    // second call would return at once and be caught by the count at the end.
    if (calls.fetch_add(1) == 0) {
      entered.set_value();
      release_f.wait_for(30s);
    }
    return {};
  });
  Entry e = j->Record("claude.statusline", "", nullptr, nullptr);
  // The async policy is needed: a deferred task would not run until get(), and the wait for the
  // handler to start would time out.
  auto first = std::async(std::launch::async, [&] { return j->Undo(e.id); });
  ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);

  auto second = j->Undo(e.id);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), Sprintf("entry %q is already being undone", e.id));
  // Queries and other records are not held up by the running handler.
  j->Record("other", "", nullptr, nullptr);
  // The two are the original entry and "other"; the audit.undo entry is added only once the
  // handler has succeeded.
  EXPECT_EQ(j->Stats().total, 2);

  release.set_value();
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(first.get().has_value());
  auto third = j->Undo(e.id);
  ASSERT_FALSE(third.has_value());
  EXPECT_TRUE(HasPrefix(third.error().message(), "entry \"" + e.id + "\" already undone at ")) << third.error().message();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(j->List(0, {.operation = "audit.undo"}).size(), 1u);
}

// The inner block destroys the first journal before the second is opened, so everything checked
// after it was read back from the day file.
TEST_F(JournalTest, RestartRestoresTodayWithUndoMarksButNoMetadata) {
  int calls = 0;
  auto handler = [&](const Entry&) -> Result<void> {
    ++calls;
    return {};
  };
  std::string undone_id, kept_id;
  {
    auto j = Open();
    ASSERT_TRUE(j);
    j->Register("token.delete", handler);
    undone_id = j->Record("token.delete", "t1", Value(Json{{"n", 1.5}}), nullptr).id;
    clock_.Advance(1s);
    kept_id = j->Record("token.delete", "t2", nullptr, Value(Json{{"tag", "<b>"}})).id;
    j->AttachMetadata(kept_id, {{"k", "v"}});
    clock_.Advance(1s);
    capability::SetCurrent(capability::WildcardToken("user:undoer"));
    ASSERT_TRUE(j->Undo(undone_id).has_value());
    capability::SetCurrent(saved_token_);
  }
  // The clock still shows the moment of the undo here. Moving it on an hour afterwards proves that
  // the restored mark carries the original time and not the time of loading.
  Time undone_at = clock_.Now();
  clock_.Advance(1h);

  auto j = Open();
  ASSERT_TRUE(j);
  // Handlers are functions and are not stored in the file, so each new journal needs them
  // registered before Undo can work on restored entries.
  j->Register("token.delete", handler);
  auto all = j->List(0, {});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].operation, "audit.undo");
  EXPECT_EQ(all[1].id, kept_id);
  EXPECT_EQ(all[2].id, undone_id);
  EXPECT_TRUE(all[1].metadata.empty());
  EXPECT_TRUE(j->EntriesWithMetadata({}).empty());
  EXPECT_EQ(all[1].after->at("tag"), "<b>");
  EXPECT_EQ(all[2].before->at("n"), 1.5);
  EXPECT_TRUE(all[2].reversible);
  ASSERT_TRUE(all[2].undone_at);
  EXPECT_EQ(*all[2].undone_at, undone_at);
  EXPECT_EQ(all[2].undone_by, "user:undoer");
  EXPECT_FALSE(all[1].undone_at);

  auto again = j->Undo(undone_id);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(HasPrefix(again.error().message(), "entry \"" + undone_id + "\" already undone at "));
  ASSERT_TRUE(j->Undo(kept_id).has_value());
  // One call came from the undo before the restart and one from the undo of the kept entry; the
  // repeated undo was refused without a call.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(j->List(0, {.operation = "audit.undo"}).size(), 2u);
  // New ids start their sequence afresh in every process.
  EXPECT_TRUE(HasSuffix(j->List(1, {})[0].id, "-0001"));
}

// After the swap the first line holds entry 501 and the last holds entry 0. Keeping the last 500
// lines as they stand would lose the newest entry, so the load must sort first and trim
// afterwards, leaving 501 down to 2.
TEST_F(JournalTest, LoadSortsByTimeAndFillsTheRingFromTheNewest) {
  std::vector<std::string> lines;
  std::string path;
  {
    auto j = Open();
    ASSERT_TRUE(j);
    path = j->DayFilePath(clock_.Now());
    for (int i = 0; i < 502; ++i) {
      j->Record("op", std::to_string(i), nullptr, nullptr);
      // Gives each entry its own timestamp, without which sorting by time could not restore the
      // order.
      clock_.Advance(1ms);
    }
    lines = DayLines(*j);
  }
  // Appends may reach the file out of order; the load puts them right.
  std::swap(lines[0], lines[501]);
  std::swap(lines[100], lines[101]);
  {
    std::ofstream out(path, std::ios::trunc);
    for (const auto& l : lines) out << l << "\n";
  }
  auto j = Open();
  ASSERT_TRUE(j);
  auto all = j->List(0, {});
  ASSERT_EQ(all.size(), 500u);
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].target, std::to_string(501 - i));
}

TEST_F(JournalTest, DamagedLinesCostOnlyThemselves) {
  std::string path;
  {
    // Opened just to create the audit folder and learn the path; the file's content is then
    // written by hand.
    auto j = Open();
    ASSERT_TRUE(j);
    path = j->DayFilePath(clock_.Now());
  }
  Entry base;
  base.principal = "p";
  base.outcome = "ok";
  auto line = [&](const std::string& target) {
    Entry e = base;
    e.id = "id-" + target;
    e.target = target;
    e.timestamp = clock_.Now().Local();
    clock_.Advance(1s);
    return json::Marshal(EntryToJSON(e), {.indent = ""});
  };
  // Declarators are initialised from left to right and each call moves the clock by a second, so
  // the four timestamps rise from l1 to l4.
  std::string l1 = line("1"), l2 = line("2"), l3 = line("3"), l4 = line("4");
  {
    std::ofstream out(path, std::ios::trunc);
    out << l1 << "\n"
        << l2 << "\n"
        << "{\"id\":\"torn\",\"timest"  // a write cut short, glued to the next line
        << "\n"
        << "{\"id\":5}\n"  // valid JSON, not an entry
        << "\n"
        << l3 << "\n"
        << l4.substr(0, l4.size() / 2);  // cut short at the end of the file
  }
  {
    auto j = Open();
    ASSERT_TRUE(j);
    auto all = j->List(0, {});
    std::vector<std::string> targets;
    for (const auto& e : all) targets.push_back(e.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"3", "2", "1"}));
    // The next append starts on a fresh line rather than extending the torn one.
    j->Record("op", "after-tear", nullptr, nullptr);
  }
  // Reopening shows whether the append survived on disk. Glued to the half-written l4 it would be
  // unreadable and lost; on its own line it loads with 1, 2 and 3, which makes four.
  auto j = Open();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->List(1, {})[0].target, "after-tear") << *ReadFile(path);
  EXPECT_EQ(j->List(0, {}).size(), 4u);
}

// A directory in the day file's place makes opening it for writing fail even for root, which
// removing permissions would not. The entry must stay available by id, with one warning raised.
TEST_F(JournalTest, AppendFailureKeepsTheEntryInMemory) {
  auto j = Open();
  ASSERT_TRUE(j);
  std::string path = j->DayFilePath(clock_.Now());
  ASSERT_TRUE(MkdirAll(path).has_value());  // a folder where the day file goes
  Entry e = j->Record("op", "t", nullptr, nullptr);
  EXPECT_TRUE(j->EntryByID(e.id));
  std::lock_guard lock(warn_mu_);
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_TRUE(HasPrefix(warnings_[0], "audit cold-storage write failed: open ")) << warnings_[0];
  EXPECT_TRUE(HasSuffix(warnings_[0], "\n"));
}

// An audit folder cannot be created beneath a regular file, so opening fails outright, unlike a
// missing day file, which just means no entries yet.
TEST_F(JournalTest, MissingDayFileStartsEmptyAndUnmakeableFolderFails) {
  auto j = Open();
  ASSERT_TRUE(j);
  EXPECT_TRUE(j->List(0, {}).empty());

  std::string file = dir_ + "/plain-file";
  std::ofstream(file) << "x";
  auto bad = NewJournal(file);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(HasPrefix(bad.error().message(), "create audit dir: ")) << bad.error().message();
}

TEST_F(JournalTest, MetadataLookups) {
  auto j = Open();
  ASSERT_TRUE(j);
  Entry a = j->RecordSystem("gateway", "dlp", "1", nullptr, nullptr);
  Entry b = j->RecordSystem("gateway", "dlp", "2", nullptr, nullptr);
  Entry c = j->RecordSystem("gateway", "dlp", "3", nullptr, nullptr);
  j->AttachMetadata(a.id, {{"rule", "r1"}, {"tool", "claude"}});
  j->AttachMetadata(b.id, {{"rule", "r2"}});
  // Sets the same keys again on b, and the later values win: rule becomes r1 and tool becomes
  // empty. The two calls after this, with no pairs and with an unknown id, have no effect.
  j->AttachMetadata(b.id, {{"rule", "r1"}, {"tool", ""}});
  j->AttachMetadata(c.id, {});
  j->AttachMetadata("missing", {{"rule", "r9"}});

  auto ids = [](const std::vector<Entry>& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back(e.target);
    return out;
  };
  // An empty query selects entries that have some metadata, so c is left out. With several pairs,
  // all of them must match.
  EXPECT_EQ(ids(j->EntriesWithMetadata({})), (std::vector<std::string>{"2", "1"}));
  EXPECT_EQ(ids(j->EntriesWithMetadata({{"rule", "r1"}})), (std::vector<std::string>{"2", "1"}));
  EXPECT_EQ(ids(j->EntriesWithMetadata({{"rule", "r1"}, {"tool", "claude"}})), std::vector<std::string>{"1"});
  EXPECT_TRUE(j->EntriesWithMetadata({{"rule", "r9"}}).empty());
  // The empty tool on b keeps it out of the pairs, although the key is still written to its JSON.
  EXPECT_EQ(j->MetadataPairs("rule", "tool"), (std::set<std::pair<std::string, std::string>>{{"r1", "claude"}}));

  Json out = EntryToJSON(*j->EntryByID(b.id));
  EXPECT_EQ(json::Marshal(out.at("metadata"), {.indent = ""}), R"({"rule":"r1","tool":""})");
  EXPECT_FALSE(EntryToJSON(c).contains("metadata"));
  EXPECT_FALSE(j->EntryByID("nope"));
}

// A granted check leaves no trace in the journal, since the caller records the outcome once the
// work is done. A refusal is recorded at once, with the attempted value as after and no before.
TEST_F(JournalTest, PermissionHelpersRecordOnlyRefusals) {
  auto j = Open();
  ASSERT_TRUE(j);
  EXPECT_TRUE(RequireAndAudit(j.get(), "channel.write", "channel.update", "c1", Value(Json{{"x", 1}})).has_value());
  EXPECT_TRUE(j->List(0, {}).empty());

  capability::SetCurrent(capability::Token{"user:viewer", {"audit.read"}});
  auto r = RequireAndAudit(j.get(), "channel.write", "channel.update", "c1", Value(Json{{"x", 1}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "permission denied: user:viewer lacks channel.write");
  auto all = j->List(0, {});
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].outcome, "denied");
  EXPECT_FALSE(all[0].before);
  EXPECT_EQ(*all[0].after, (Json{{"x", 1}}));
  EXPECT_EQ(*all[0].caps_held, std::vector<std::string>{"audit.read"});
  EXPECT_EQ(all[0].error, "permission denied: user:viewer lacks channel.write");

  // Without a journal the answer is the same and nothing breaks.
  EXPECT_FALSE(RequireAndAudit(nullptr, "channel.write", "op", "", nullptr).has_value());
  RecordOutcome(nullptr, "op", "", nullptr, std::nullopt);
  RecordOutcomeFull(nullptr, "op", "", nullptr, nullptr, Error("x"));

  RecordOutcome(j.get(), "op.a", "t", Value(Json(1)), Error("bad"));
  RecordOutcomeFull(j.get(), "op.b", "t", Value(Json(0)), Value(Json(1)), std::nullopt);
  // Newest first, so op.b comes ahead of op.a. RecordOutcome takes only an after value, which is
  // why op.a has no before.
  all = j->List(2, {});
  EXPECT_EQ(all[0].operation, "op.b");
  EXPECT_EQ(*all[0].before, 0);
  EXPECT_EQ(all[1].outcome, "error");
  EXPECT_FALSE(all[1].before);
}

TEST_F(JournalTest, FrontEndCallsAskForTheirPermission) {
  auto j = Open();
  ASSERT_TRUE(j);
  j->Record("op", "t", nullptr, nullptr);

  capability::SetCurrent(capability::Token{"user:v", {"audit.read"}});
  ASSERT_TRUE(ListAuditEntries(j.get(), 0, {}).has_value());
  EXPECT_EQ(ListAuditEntries(j.get(), 0, {})->size(), 1u);
  EXPECT_TRUE(GetAuditStats(j.get()).has_value());
  // No entry "x" exists, yet the answer is the refusal: the permission is checked before the
  // lookup. Reading rights alone do not allow an undo.
  auto undo = UndoAuditEntry(j.get(), "x");
  ASSERT_FALSE(undo.has_value());
  EXPECT_EQ(undo.error().message(), "permission denied: user:v lacks audit.undo");

  capability::SetCurrent(capability::Token{"user:w", {}});
  const char* want = "permission denied: user:w lacks audit.read";
  EXPECT_EQ(ListAuditEntries(j.get(), 0, {}).error().message(), want);
  EXPECT_EQ(GetAuditStats(j.get()).error().message(), want);
  EXPECT_EQ(GetAuditStatsWindow(j.get(), 10, clock_).error().message(), want);
  // Refusals of the journal's own readers are not journalled.
  EXPECT_EQ(j->Stats().total, 1);

  capability::SetCurrent(saved_token_);
  auto nf = UndoAuditEntry(j.get(), "x");
  ASSERT_FALSE(nf.has_value());
  EXPECT_EQ(nf.error().message(), "entry \"x\" not found in hot ring");
}

// With no journal, reads succeed with empty results while an undo is an error. The prefix map is
// null in the plain statistics but an empty object in the windowed ones.
TEST_F(JournalTest, FrontEndCallsWithoutAJournal) {
  auto list = ListAuditEntries(nullptr, 10, {});
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(EntriesToJSON(*list), Json::array());

  auto s = GetAuditStats(nullptr);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(json::Marshal(StatsToJSON(*s), {.indent = ""}),
            R"({"total":0,"ok":0,"denied":0,"error":0,"undone":0,"failRate":0,)"
            R"("byPrincipal":{},"byOperation":{},"byOperationPrefix":null})");
  auto w = GetAuditStatsWindow(nullptr, 1000);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(StatsToJSON(*w).at("byOperationPrefix"), Json::object());
  EXPECT_FALSE(StatsToJSON(*w).contains("windowStart"));

  auto u = UndoAuditEntry(nullptr, "x");
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().message(), "audit journal not initialized");
}

TEST(EntryJSON, RoundTripAndRejects) {
  Entry e;
  e.id = "1-0001";
  // 12:00 UTC plus an offset of 3600 seconds is written as 13:00+01:00, and half a second as .5
  // with the trailing zeros dropped.
  e.timestamp = Time::FromUnix(1709640000, 500000000).WithOffset(3600);
  e.principal = "p";
  e.caps_held = std::vector<std::string>{};
  e.operation = "op";
  // This number is above the largest signed 64-bit value but fits an unsigned one. Passing through
  // a double would change its last digits.
  e.after = Value(Json::parse(R"({"big":12345678901234567890,"s":"x"})"));
  // A JSON null counts as no value, so the before key is missing from the expected text.
  e.before = Value(Json(nullptr));
  e.outcome = "ok";
  e.undone_at = e.timestamp;
  e.undone_by = "u";
  e.reversible = true;
  Json j = EntryToJSON(e);
  EXPECT_EQ(json::Marshal(j, {.indent = ""}),
            R"({"id":"1-0001","timestamp":"2024-03-05T13:00:00.5+01:00","principal":"p","capsHeld":[],)"
            R"("operation":"op","target":"","after":{"big":12345678901234567890,"s":"x"},"outcome":"ok",)"
            R"("undoneAt":"2024-03-05T13:00:00.5+01:00","undoneBy":"u","reversible":true})");
  auto back = EntryFromJSON(*json::Unmarshal(json::Marshal(j, {.indent = ""})));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->timestamp, e.timestamp);
  EXPECT_EQ(back->timestamp.Offset(), 3600);
  EXPECT_EQ(*back->caps_held, std::vector<std::string>{});
  EXPECT_EQ(EntryToJSON(*back), j);

  // Each document has one fault: not an object, a wrong type for a field or list element, or a
  // time that does not parse. All must come back as errors.
  for (const char* bad : {R"([])", R"({"id":1})", R"({"timestamp":"yesterday"})", R"({"capsHeld":[1]})",
                          R"({"reversible":"yes"})"}) {
    EXPECT_FALSE(EntryFromJSON(Json::parse(bad)).has_value()) << bad;
  }
}

// Numbers become whole decimals cut toward zero, so -3.9 gives "-3" and not "-4". Booleans, nulls,
// objects, missing keys and input that is not an object all give an empty string.
TEST(TargetHelpers, StringFieldAndItoa) {
  Json obj = Json::parse(R"({"i":42,"n":-7,"f":3.9,"g":-3.9,"s":"abc","b":true,"z":null,"o":{}})");
  struct Case {
    const char* key;
    const char* want;
  };
  const Case cases[] = {{"i", "42"}, {"n", "-7"}, {"f", "3"}, {"g", "-3"}, {"s", "abc"},
                        {"b", ""},   {"z", ""},   {"o", ""},  {"missing", ""}};
  for (const auto& c : cases) EXPECT_EQ(StringField(obj, c.key), c.want) << c.key;
  EXPECT_EQ(StringField(Json::array(), "i"), "");
  EXPECT_EQ(Itoa(0), "0");
  EXPECT_EQ(Itoa(-15), "-15");
  // The smallest value has no positive counterpart in 64 bits, so a conversion that negated it
  // first would overflow.
  EXPECT_EQ(Itoa(INT64_MIN), "-9223372036854775808");
}

}  // namespace
}  // namespace deck::audit
