#include "livesession/watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/testutil.h"

namespace deck::livesession {
namespace {

namespace fs = std::filesystem;
using conversation::Event;
using conversation::SessionFile;
using Json = nlohmann::ordered_json;

const Time kT0 = Time::FromUnix(1'800'000'000);

std::string assistantLine(int sec, std::string text, std::string_view eol = "\n") {
  Json j{{"type", "assistant"},
         {"uuid", Sprintf("u-%d-%s", sec, text)},
         {"timestamp", FormatRFC3339Nano(kT0 + std::chrono::seconds(sec))},
         {"message", {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", text}}}}}}};
  return j.dump() + std::string(eol);
}

void append(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// A watcher over one folder's files, a settable clock and settable subagents.
struct Rig {
  testutil::TempDir dir{"livesession"};
  std::atomic<int64_t> nowSec{0};
  std::atomic<int> emits{0};
  std::vector<std::string> paths;
  std::map<std::string, std::vector<SessionFile>> subs;
  std::vector<std::pair<std::string, size_t>> batches;  // path, events
  std::unique_ptr<Watcher> w;

  Rig() {
    Options o;
    o.emit = [this] { ++emits; };
    o.now = [this] { return kT0 + std::chrono::seconds(nowSec.load()); };
    o.discover = [this] {
      std::vector<SessionFile> out;
      for (const auto& p : paths) {
        if (!fs::exists(p)) continue;
        out.push_back(file(p, "claude"));
      }
      return out;
    };
    o.subagentsOf = [this](const SessionFile& f) {
      std::vector<SessionFile> out;
      for (const auto& s : subs[f.Path]) out.push_back(file(s.Path, "claude", s.ModTime));
      return out;
    };
    w = std::make_unique<Watcher>(std::move(o));
  }
  SessionFile file(const std::string& p, std::string tool, int64_t mod = 0) {
    SessionFile f;
    f.Tool = std::move(tool);
    f.SessionID = fs::path(p).stem();
    f.Path = p;
    f.Size = static_cast<int64_t>(fs::file_size(p));
    // Files count as just written unless the test says otherwise.
    f.ModTime = mod != 0 ? mod : (kT0 + std::chrono::seconds(nowSec.load())).UnixNano();
    return f;
  }
  std::string make(std::string name, std::string_view text = "") {
    std::string p = dir.path() + "/" + name;
    append(p, text);
    paths.push_back(p);
    return p;
  }
  void receive() {
    w->OnEvents([this](const SessionFile& f, const std::vector<Event>& evs) { batches.emplace_back(f.Path, evs.size()); });
  }
};

TEST(Watcher, PartialLastLineIsReadWholeOnceOnTheNextPoll) {
  Rig r;
  std::string full = assistantLine(1, "hello");
  std::string p = r.make("a.jsonl", assistantLine(0, "first") + full.substr(0, 20));
  r.w->pollOnce();
  auto snap = r.w->Snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].MessageCount, 1);
  EXPECT_EQ(r.emits, 1);
  append(p, full.substr(20));
  r.w->pollOnce();
  EXPECT_EQ(r.w->Snapshot()[0].MessageCount, 2);
  EXPECT_EQ(r.w->Snapshot()[0].Recent.back().Label, "助手回复: hello");
  r.w->pollOnce();  // nothing new: no update
  EXPECT_EQ(r.w->Snapshot()[0].MessageCount, 2);
  EXPECT_EQ(r.emits, 2);
}

TEST(Watcher, ReadNewCountsCRLFAndStopsAtAPartialLine) {
  testutil::TempDir dir;
  std::string p = dir.path() + "/c.jsonl";
  std::string a = assistantLine(0, "one", "\r\n");
  std::string b = assistantLine(1, "two", "\r\n");
  append(p, a + "\r\n" + b + "not json\n");
  auto r = readNew(p, 0);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.offset, static_cast<int64_t>(fs::file_size(p)));
  EXPECT_EQ(r.events[1].Content, "two");

  append(p, "{\"type\":\"user\"");
  auto again = readNew(p, r.offset);
  EXPECT_TRUE(again.events.empty());
  EXPECT_EQ(again.offset, r.offset);
  EXPECT_TRUE(readNew(dir.path() + "/missing.jsonl", 0).error);
}

TEST(Watcher, ReadNewPassesOverAnOverlongLine) {
  testutil::TempDir dir;
  std::string p = dir.path() + "/big.jsonl";
  std::string huge = "{\"type\":\"user\",\"x\":\"" + std::string(kMaxLineBytes + 10, 'a') + "\"}\n";
  append(p, huge + assistantLine(0, "after"));
  auto r = readNew(p, 0);
  ASSERT_FALSE(r.error);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].Content, "after");
  EXPECT_EQ(r.offset, static_cast<int64_t>(fs::file_size(p)));
}

TEST(Watcher, TruncatedTranscriptIsReadAgainFromItsStart) {
  Rig r;
  std::string p = r.make("t.jsonl", assistantLine(0, "a") + assistantLine(1, "b") + assistantLine(2, "c"));
  r.w->pollOnce();
  EXPECT_EQ(r.w->Snapshot()[0].MessageCount, 3);
  { std::ofstream(p, std::ios::trunc) << assistantLine(5, "fresh"); }
  r.w->pollOnce();
  auto s = r.w->Snapshot()[0];
  EXPECT_EQ(s.MessageCount, 1);
  EXPECT_EQ(s.StartedAt, kT0 + std::chrono::seconds(5));
  EXPECT_EQ(r.emits, 2);
}

TEST(Watcher, EmptyFilesAreIdleAndGoneFilesAreForgottenAfterTheHorizon) {
  Rig r;
  r.make("empty.jsonl", "\n\nnot json\n");
  std::string p = r.make("live.jsonl", assistantLine(0, "x"));
  r.w->pollOnce();
  auto all = r.w->Snapshot();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].TranscriptPath, p);
  EXPECT_EQ(all[1].Status, status::kIdle);
  auto active = r.w->SnapshotActive();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].TranscriptPath, p);

  fs::remove(p);
  r.nowSec = 1800;
  r.w->pollOnce();
  EXPECT_EQ(r.w->Snapshot().size(), 2u);  // not yet more than 30 minutes
  int before = r.emits;
  r.nowSec = 1801;
  r.w->pollOnce();
  EXPECT_EQ(r.w->Snapshot().size(), 1u);
  EXPECT_EQ(r.emits, before + 1);
  EXPECT_TRUE(r.w->SnapshotActive().empty());
}

TEST(Watcher, QuietSessionWakesWhenItsFileGrows) {
  Rig r;
  std::string p = r.make("q.jsonl", assistantLine(0, "x"));
  r.w->pollOnce();
  r.nowSec = 31 * 60;
  r.w->pollOnce();
  EXPECT_EQ(r.w->Snapshot()[0].Status, status::kIdle);
  append(p, assistantLine(31 * 60, "back"));
  r.w->pollOnce();
  EXPECT_EQ(r.w->Snapshot()[0].Status, status::kRunning);
}

TEST(Watcher, StatusFollowsTheInjectedClockAndToolCalls) {
  Rig r;
  std::string p = r.make("st.jsonl", assistantLine(0, "x"));
  r.w->pollOnce();
  auto status = [&](int sec) {
    r.nowSec = sec;
    return r.w->Snapshot()[0].Status;
  };
  EXPECT_EQ(status(10), status::kRunning);
  EXPECT_EQ(status(11), status::kAwaitingUser);
  EXPECT_EQ(status(301), status::kIdle);
  EXPECT_EQ(r.w->SnapshotActive().size(), 0u);

  Json use{{"type", "assistant"},
           {"timestamp", FormatRFC3339Nano(kT0 + std::chrono::seconds(400))},
           {"message", {{"role", "assistant"}, {"content", {{{"type", "tool_use"}, {"id", "toolu_7"}, {"name", "Read"}, {"input", {{"file_path", "/a"}}}}}}}}};
  append(p, use.dump() + "\n");
  r.w->pollOnce();
  EXPECT_EQ(status(4000), status::kToolCall);
  Json result{{"type", "user"},
              {"timestamp", FormatRFC3339Nano(kT0 + std::chrono::seconds(401))},
              {"message", {{"role", "user"}, {"content", {{{"type", "tool_result"}, {"tool_use_id", "toolu_7"}, {"content", "ok"}}}}}}};
  append(p, result.dump() + "\n");
  r.w->pollOnce();
  EXPECT_EQ(status(405), status::kRunning);
  EXPECT_EQ(status(4000), status::kIdle);
  EXPECT_EQ(r.w->Snapshot()[0].MessageCount, 1);
}

TEST(Watcher, BatchesAndSubagents) {
  Rig r;
  r.receive();
  std::string parent = r.make("p.jsonl", assistantLine(0, "x"));
  std::string young = r.dir.path() + "/young.jsonl";
  std::string old = r.dir.path() + "/old.jsonl";
  append(young, assistantLine(0, "y"));
  append(old, assistantLine(0, "o"));
  r.nowSec = 20 * 60;
  auto mod = [&](int min_ago) { return (kT0 + std::chrono::seconds(r.nowSec.load() - min_ago * 60)).UnixNano(); };
  r.subs[parent] = {SessionFile{.Path = young, .ModTime = mod(5)}, SessionFile{.Path = old, .ModTime = mod(20)}};
  r.w->pollOnce();
  ASSERT_EQ(r.batches.size(), 2u);
  EXPECT_EQ(r.batches[0].first, parent);  // the parent's batch first
  EXPECT_EQ(r.batches[1].first, young);   // the old one is skipped to its end
  EXPECT_EQ(r.w->Snapshot().size(), 1u);  // subagents have no state of their own

  r.batches.clear();
  int before = r.emits;
  append(old, assistantLine(1, "later"));
  r.subs[parent][1].ModTime = mod(0);
  r.w->pollOnce();
  ASSERT_EQ(r.batches.size(), 1u);
  EXPECT_EQ(r.batches[0], std::make_pair(old, size_t{1}));
  EXPECT_EQ(r.emits, before);  // only subagents grew: no update
}

TEST(Watcher, StartPollsAndStopJoins) {
  Rig r;
  std::string p = r.make("s.jsonl", assistantLine(0, "x"));
  r.w->Start();
  r.w->Start();  // a second start is left alone
  EXPECT_TRUE(r.w->Running());
  for (int i = 0; i < 500 && r.emits == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(r.emits, 1);
  r.w->Stop();
  EXPECT_FALSE(r.w->Running());
  r.w->Stop();
  r.w->Start();
  EXPECT_TRUE(r.w->Running());
}

TEST(Watcher, SnapshotDoesNotWaitForAFirstPoll) {
  Rig r;
  for (int i = 0; i < 50; ++i) {
    std::string text;
    for (int k = 0; k < 200; ++k) text += assistantLine(k, "line");
    r.make(Sprintf("f%02d.jsonl", i), text);
  }
  std::atomic<bool> done{false};
  std::thread poller([&] {
    r.w->pollOnce();
    done = true;
  });
  // Snapshots answer throughout; once the poll ends they see every session.
  while (!done) (void)r.w->Snapshot();
  poller.join();
  EXPECT_EQ(r.w->Snapshot().size(), 50u);
}

}  // namespace
}  // namespace deck::livesession
