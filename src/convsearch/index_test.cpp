#include "convsearch/index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "base/strings.h"
#include "base/testutil.h"

namespace deck::convsearch {
namespace {

using conversation::Event;
using conversation::ParseResult;
using conversation::SessionFile;

Event Msg(std::string type, std::string content, std::string uuid = "", Time ts = Time()) {
  Event e;
  e.Type = std::move(type);
  e.Content = std::move(content);
  e.MessageUUID = std::move(uuid);
  e.Timestamp = ts;
  return e;
}

SessionFile File(std::string path, int64_t size = 1, int64_t mod = 1) {
  SessionFile f;
  f.Tool = "claude";
  f.SessionID = path.substr(path.rfind('/') + 1);
  f.Cwd = "/home/u/proj";
  f.Path = std::move(path);
  f.Size = size;
  f.ModTime = mod;
  return f;
}

// An index over a private deck.db whose transcripts are given in memory.
class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Open(tmp_.path());
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = *opened;
    idx_ = New(db_);
    ASSERT_TRUE(idx_->Available()) << idx_->initError();
    idx_->Parse = [this](const std::string& path) {
      ++parses_[path];
      ParseResult r;
      auto it = transcripts_.find(path);
      if (it == transcripts_.end()) {
        r.error = Error("open " + path + ": no such file");
      } else {
        r.events = it->second;
      }
      return r;
    };
  }

  std::vector<Hit> Find(std::string_view q, int limit = 60) {
    auto hits = idx_->Search(Context(), q, limit);
    EXPECT_TRUE(hits) << q << ": " << hits.error().message();
    return hits ? *hits : std::vector<Hit>{};
  }

  int64_t Count(std::string_view sql) {
    auto row = db_->Conn().QueryRow(sql);
    EXPECT_TRUE(row) << row.error().message();
    return row ? row->Int(0) : -1;
  }

  testutil::TempDir tmp_{"convsearch-test"};
  std::shared_ptr<db::DB> db_;
  std::unique_ptr<Index> idx_;
  std::map<std::string, std::vector<Event>> transcripts_;
  std::map<std::string, int> parses_;
};

TEST_F(SearchTest, QueriesAreLiteralTextInBothModes) {
  transcripts_["/t/a.jsonl"] = {
      Msg("user", "look for \"a\" OR b in the docs", "u1"),
      Msg("assistant", "call NEAR(x y) and col:val here", "u2"),
      Msg("user", "progress is 100% done", "u3"),
      Msg("assistant", "snake_case name", "u4"),
      Msg("user", "path C:\\temp\\x", "u5"),
      Msg("assistant", "plain a or b text, nothing special", "u6"),
      Msg("user", "我们需要修复数据库连接问题", "u7"),
      Msg("assistant", "Hello World", "u8"),
      Msg("user", "wildcard star* here", "u9"),
  };
  ASSERT_TRUE(idx_->Sync({File("/t/a.jsonl")}));

  struct Case {
    std::string query;
    std::vector<std::string> uuids;  // expected hits, any order
  };
  const Case cases[] = {
      {"\"a\" OR b", {"u1"}},
      {"NEAR(", {"u2"}},
      {"col:val", {"u2"}},
      {"star*", {"u9"}},
      {"%", {"u3"}},
      {"0%", {"u3"}},
      {"_", {"u4"}},
      {"e_c", {"u4"}},
      {"\\", {"u5"}},
      {"\\t", {"u5"}},
      {"数据", {"u7"}},
      {"修复数据", {"u7"}},
      {"hello", {"u8"}},
      {"wo", {"u8"}},
      {"   ", {}},
      {"zzz", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& h : Find(c.query)) got.push_back(h.MessageUUID);
    std::ranges::sort(got);
    auto want = c.uuids;
    std::ranges::sort(want);
    EXPECT_EQ(got, want) << "query " << c.query;
  }
}

TEST_F(SearchTest, HitsCarryTheRowAndAMarkedSnippet) {
  Time t = *ParseRFC3339("2025-03-01T18:00:05.250+08:00");
  transcripts_["/t/a.jsonl"] = {Msg("assistant", "the quick brown fox jumps", "m1", t)};
  ASSERT_TRUE(idx_->Sync({File("/t/a.jsonl")}));
  auto full = Find("brown");
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0].Tool, "claude");
  EXPECT_EQ(full[0].SessionID, "a.jsonl");
  EXPECT_EQ(full[0].Cwd, "/home/u/proj");
  EXPECT_EQ(full[0].Path, "/t/a.jsonl");
  EXPECT_EQ(full[0].Role, "assistant");
  EXPECT_TRUE(full[0].At.Equal(t));
  EXPECT_TRUE(Contains(full[0].Snippet, "\x01" "bro")) << full[0].Snippet;
  auto sub = Find("QU");
  ASSERT_EQ(sub.size(), 1u);
  EXPECT_EQ(sub[0].Snippet, "the \x01qu\x02ick brown fox jumps");
  auto ts = db_->Conn().QueryRow("SELECT ts FROM conv_search");
  ASSERT_TRUE(ts);
  EXPECT_EQ(ts->Text(0), "2025-03-01T10:00:05.25Z");
}

TEST_F(SearchTest, SubstringHitsComeNewestFirstAndLimitsHold) {
  std::vector<Event> many;
  for (int i = 0; i < 520; ++i) {
    many.push_back(Msg("user", "ok number " + std::to_string(i), "n" + std::to_string(i),
                       Time::FromUnix(1700000000 + i)));
  }
  many.push_back(Msg("user", "ok without a time", "zero"));
  transcripts_["/t/many.jsonl"] = many;
  ASSERT_TRUE(idx_->Sync({File("/t/many.jsonl")}));
  auto top = Find("ok", 3);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].MessageUUID, "n519");
  EXPECT_EQ(top[2].MessageUUID, "n517");
  EXPECT_EQ(Find("ok", 0).size(), 50u);
  EXPECT_EQ(Find("ok", -4).size(), 50u);
  EXPECT_EQ(Find("ok", 500).size(), 500u);
  EXPECT_EQ(Find("number", 0).size(), 50u);
  auto all = Find("ok", 1000);
  ASSERT_EQ(all.size(), 521u);
  EXPECT_EQ(all.back().MessageUUID, "zero");
  EXPECT_TRUE(all.back().At.IsZero());
}

TEST_F(SearchTest, OnlyTheUsersAndAssistantsOwnWordsAreIndexed) {
  Event side = Msg("user", "sidechain words", "s");
  side.IsSidechain = true;
  transcripts_["/t/a.jsonl"] = {
      side,
      Msg("tool_use", "tooluse words", "t1"),
      Msg("tool_result", "toolresult words", "t2"),
      Msg("system", "system words", "t3"),
      Msg("meta", "meta words", "t4"),
      Msg("user", "  \n<system-reminder>remind words</system-reminder>", "r1"),
      Msg("assistant", "<system-reminder>remind words in an answer", "r2"),
      Msg("user", "Caveat: The messages below were generated", "c1"),
      Msg("user", "   ", "blank"),
      Msg("user", "  padded words  ", "p1"),
      Msg("user", std::string(25000, 'x') + "TAIL", "long"),
  };
  auto r = idx_->Sync({File("/t/a.jsonl")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Messages, 3);
  std::vector<std::string> got;
  for (const auto& h : Find("words")) got.push_back(h.MessageUUID);
  std::ranges::sort(got);
  EXPECT_EQ(got, (std::vector<std::string>{"p1", "r2"}));
  EXPECT_TRUE(Find("TAIL").empty());
  auto stored = db_->Conn().QueryRow("SELECT content FROM conv_search WHERE msg_uuid = 'long'");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Text(0), std::string(20000, 'x'));
  auto padded = db_->Conn().QueryRow("SELECT content FROM conv_search WHERE msg_uuid = 'p1'");
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->Text(0), "padded words");
}

TEST_F(SearchTest, SyncReadsOnlyChangedFilesAndDropsVanishedOnes) {
  transcripts_["/t/a.jsonl"] = {Msg("user", "alpha one"), Msg("assistant", "alpha two")};
  transcripts_["/t/b.jsonl"] = {Msg("user", "beta one")};
  transcripts_["/t/empty.jsonl"] = {Msg("tool_use", "nothing to index")};
  auto first = idx_->Sync({File("/t/a.jsonl"), File("/t/b.jsonl"), File("/t/empty.jsonl")});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->String(), "scanned=3 updated=3 removed=0 messages=3");

  // Same size and time: not read again even though the content differs.
  transcripts_["/t/a.jsonl"] = {Msg("user", "gamma")};
  auto same = idx_->Sync({File("/t/a.jsonl"), File("/t/b.jsonl"), File("/t/empty.jsonl")});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->String(), "scanned=3 updated=0 removed=0 messages=0");
  EXPECT_EQ(parses_["/t/a.jsonl"], 1);
  EXPECT_EQ(parses_["/t/empty.jsonl"], 1);
  EXPECT_TRUE(Find("gamma").empty());

  // A new modification time re-reads the file and replaces all its rows; b vanished.
  auto changed = idx_->Sync({File("/t/a.jsonl", 1, 2), File("/t/empty.jsonl")});
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->String(), "scanned=2 updated=1 removed=1 messages=1");
  EXPECT_EQ(Find("gamma").size(), 1u);
  EXPECT_TRUE(Find("alpha").empty());
  EXPECT_TRUE(Find("beta").empty());
  EXPECT_EQ(Count("SELECT count(*) FROM conv_search_files WHERE path = '/t/b.jsonl'"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM conv_search"), 1);

  auto st = idx_->GetStatus();
  EXPECT_TRUE(st.Available);
  EXPECT_EQ(st.Files, 2);
  EXPECT_EQ(st.Messages, 1);
  EXPECT_FALSE(st.Syncing);
  EXPECT_FALSE(st.LastSync.IsZero());
  EXPECT_EQ(st.Error, "");
}

TEST_F(SearchTest, UnreadableFilesKeepTheirRowsAndSubagentsAreNeverIndexed) {
  transcripts_["/t/a.jsonl"] = {Msg("user", "kept words")};
  ASSERT_TRUE(idx_->Sync({File("/t/a.jsonl")}));
  transcripts_.erase("/t/a.jsonl");
  auto r = idx_->Sync({File("/t/a.jsonl", 9, 9)});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Updated, 0);
  EXPECT_EQ(Find("kept").size(), 1u);

  // A subagent transcript is skipped, so rows it had (from anywhere) go.
  SessionFile sub = File("/t/a.jsonl", 9, 9);
  sub.AgentID = "agent-1";
  auto gone = idx_->Sync({sub});
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->String(), "scanned=0 updated=0 removed=1 messages=0");
  EXPECT_TRUE(Find("kept").empty());
}

TEST_F(SearchTest, StaleFollowsTheLastCompletedSync) {
  Time t0 = Time::FromUnix(1700000000);
  Time clock = t0;
  idx_->now = [&] { return clock; };
  EXPECT_TRUE(idx_->Stale());
  ASSERT_TRUE(idx_->Sync({}));
  clock = t0.Add(std::chrono::seconds(90));
  EXPECT_FALSE(idx_->Stale());
  clock = t0.Add(std::chrono::seconds(90) + std::chrono::nanoseconds(1));
  EXPECT_TRUE(idx_->Stale());
}

TEST_F(SearchTest, ADoneContextStopsTheSearch) {
  transcripts_["/t/a.jsonl"] = {Msg("user", "some words")};
  ASSERT_TRUE(idx_->Sync({File("/t/a.jsonl")}));
  std::stop_source stop;
  stop.request_stop();
  auto r = idx_->Search(Context(stop.get_token()), "words", 10);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrContextCanceled())) << r.error().message();
}

TEST(SearchUnavailableTest, NoDatabaseMeansUnavailable) {
  auto idx = New(nullptr);
  EXPECT_FALSE(idx->Available());
  auto st = idx->GetStatus();
  EXPECT_FALSE(st.Available);
  EXPECT_EQ(st.Error, "数据库不可用");
  auto s = idx->Search(Context(), "abc", 1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "全文搜索不可用:数据库不支持 FTS5");
  auto y = idx->Sync({});
  ASSERT_FALSE(y);
  EXPECT_EQ(y.error().message(), "全文搜索不可用:数据库不支持 FTS5");
}

TEST(EscapeLikeTest, EscapesInOrder) {
  EXPECT_EQ(escapeLike("a\\%_b"), "a\\\\\\%\\_b");
  EXPECT_EQ(escapeLike("\\%"), "\\\\\\%");
  EXPECT_EQ(escapeLike("plain"), "plain");
}

TEST(InjectedTest, PrefixesAfterTrimmingCaseSensitive) {
  const std::pair<std::string, bool> cases[] = {
      {"<command-name>/clear</command-name>", true},
      {"<local-command-stdout>x", true},
      {"  \t<system-reminder>x", true},
      {"<bash-input>ls", true},
      {"<bash-stdout>out", true},
      {"<user-memory-input>m", true},
      {"Caveat: The messages below were", true},
      {"caveat: the messages below were", false},
      {"<SYSTEM-REMINDER>", false},
      {"see <system-reminder>", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(IsInjected(text), want) << text;
  EXPECT_FALSE(isInjected(" <bash-input>"));
}

TEST(ManualSnippetTest, WindowsAroundTheMatch) {
  std::string mid = std::string(100, 'a') + "NEEDLE" + std::string(194, 'b');
  EXPECT_EQ(manualSnippet(mid, "needle", 40),
            "…" + std::string(40, 'a') + "\x01NEEDLE\x02" + std::string(40, 'b') + "…");
  std::string early = std::string(10, 'a') + "NEEDLE" + std::string(100, 'b');
  EXPECT_EQ(manualSnippet(early, "needle", 40),
            std::string(10, 'a') + "\x01NEEDLE\x02" + std::string(40, 'b') + "…");
  // Positions count characters, not bytes.
  std::string cjk = "数据库连接" + std::string(50, 'z');
  EXPECT_EQ(manualSnippet(cjk, "连接", 2), "…据库\x01连接\x02zz…");
  EXPECT_EQ(manualSnippet(std::string(100, 'q'), "xy", 40), std::string(80, 'q') + "…");
  EXPECT_EQ(manualSnippet(std::string(80, 'q'), "xy", 40), std::string(80, 'q'));
}

}  // namespace
}  // namespace deck::convsearch
