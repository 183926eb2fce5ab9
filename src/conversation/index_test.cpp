/*
 * Checks the summary rules and the index against real files in temporary folders. The summary
 * tests write a transcript, describe it with FileFor and compare the fields that summarize
 * returns. The index tests share a fixture that keeps transcripts and the saved index in separate
 * folders, and drive rebuildFrom with hand-made file lists, so discovery is not involved. The
 * order of steps matters in them, because each rebuild is judged against the rows and the file
 * left by the one before.
 */
#include "conversation/index.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/testutil.h"

namespace deck::conversation {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, so a FileFor call that follows
  // sees the full size.
  std::ofstream(p, std::ios::binary) << text;
}

// Takes size and modification time from the disk at the moment of the call. Call it after writing
// the file, and again after each change, since rebuildFrom compares exactly these two values.
SessionFile FileFor(std::string tool, const fs::path& p, std::string cwd = "") {
  SessionFile f;
  f.Tool = std::move(tool);
  f.SessionID = p.stem().string();
  f.Cwd = std::move(cwd);
  f.Path = p.string();
  auto info = Stat(f.Path);
  if (info) {
    f.Size = info->size;
    f.ModTime = info->mtime.UnixNano();
  }
  return f;
}

// content_json must already be valid JSON, either a quoted string or an array. extra goes in at
// the top level of the record and has to begin with a comma.
std::string UserLine(std::string_view content_json, std::string_view extra = "") {
  return "{\"type\":\"user\"" + std::string(extra) + ",\"message\":{\"role\":\"user\",\"content\":" +
         std::string(content_json) + "}}\n";
}

TEST(SummarizeTest, PromptsCountsTokensAndLineCwd) {
  testutil::TempDir tmp;
  fs::path p = fs::path(tmp.path()) / "s1.jsonl";
  std::string long_prompt(250, 'x');
  // Just one of these user lines counts as a prompt. The others are tool results, a meta line, a
  // command tag and an interrupt notice, each of which userPrompt turns away for a different
  // reason.
  std::string text =
      UserLine(R"([{"type":"tool_result","content":"ok"}])", R"(,"timestamp":"2025-03-01T10:00:05Z","cwd":"/home/ana/my-app")") +
      UserLine(R"("hello")", R"(,"isMeta":true)") + UserLine(R"("<command-name>/clear</command-name>")") +
      UserLine(R"([{"type":"text","text":"  fix the build "}])", R"(,"timestamp":"2025-03-01T10:00:01Z")") +
      R"({"type":"assistant","timestamp":"2025-03-01T10:00:09+08:00","message":{"id":"m1","model":"claude-a","content":"a","usage":{"input_tokens":10,"output_tokens":1,"cache_read_input_tokens":500}}})"
      "\n"
      R"({"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","name":"Bash","input":{}}],"usage":{"input_tokens":10,"output_tokens":4}}})"
      "\n"
      R"({"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","name":"Read","input":{}}],"usage":{"input_tokens":12,"output_tokens":6}}})"
      "\n" +
      UserLine(R"([{"type":"tool_result","is_error":true,"content":"User rejected tool use"},{"type":"tool_result","is_error":true,"content":"boom"}])") +
      UserLine(R"("[Request interrupted by user]")") + "{\"type\":\"response_item\",\"model\":\"ignored-later\"}\n";
  Write(p, text);
  auto m = summarize(FileFor("claude", p, "/home/ana/my/app"));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->SchemaV, 3);
  EXPECT_EQ(m->Cwd, "/home/ana/my-app");  // from the lines, not the lossy folder name
  EXPECT_EQ(m->FirstPrompt, "fix the build");
  EXPECT_EQ(m->LastPrompt, "fix the build");
  // Six user lines, three assistant records and the response_item line, which counts as a message
  // although it belongs to neither role.
  EXPECT_EQ(m->MessageCount, 10);
  EXPECT_EQ(m->UserMessages, 6);
  // The two records that carry a tool call count as tool uses, which leaves the one with plain
  // text.
  EXPECT_EQ(m->AssistantMessages, 1);
  EXPECT_EQ(m->TotalTokens, 18);  // the message's final 12 in and 6 out, once
  EXPECT_EQ(m->Model, "claude-a");
  EXPECT_EQ(m->ToolList, (std::vector<std::string>{"Bash", "Read"}));
  // The rejected call and the "boom" failure arrive on one line and are counted apart, so a
  // rejection does not also show up as an error.
  EXPECT_EQ(m->ToolRejects, 1);
  EXPECT_EQ(m->ToolErrors, 1);
  EXPECT_TRUE(m->HasErrors);
  EXPECT_EQ(m->Interrupts, 1);
  // 10:00:09+08:00 is 02:00:09 UTC and so the earliest of the three times, though its text looks
  // the latest. This shows that instants are compared and that the original offset is kept.
  EXPECT_EQ(FormatRFC3339Nano(m->StartedAt), "2025-03-01T10:00:09+08:00");
  EXPECT_EQ(FormatRFC3339Nano(m->EndedAt), "2025-03-01T10:00:05Z");

  Write(p, UserLine("\"" + long_prompt + "\""));
  auto longer = summarize(FileFor("claude", p, "/d"));
  ASSERT_TRUE(longer);
  // 250 characters are cut to 200, and the ellipsis comes on top of that limit.
  EXPECT_EQ(longer->FirstPrompt, std::string(200, 'x') + "\u2026");
  EXPECT_EQ(longer->Cwd, "/d");  // no line carries one
}

TEST(SummarizeTest, ForkSideFile) {
  testutil::TempDir tmp;
  fs::path p = fs::path(tmp.path()) / "child.jsonl";
  Write(p, UserLine("\"hi\""));
  // The name has to match what sidecarPath makes of child.jsonl, with the extension replaced and
  // not appended to.
  Write(fs::path(tmp.path()) / "child.kavra.json",
        R"({"parentSessionID":"par","forkPointUUID":"u-9","forkedAt":"2025-01-01T00:00:00Z"})");
  auto m = summarize(FileFor("claude", p));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ParentSessionID, "par");
  EXPECT_EQ(m->ForkPointUUID, "u-9");
}

TEST(ContainsFoldTest, AsciiOnly) {
  EXPECT_TRUE(containsFold("C:/Users/ana", "users"));
  EXPECT_TRUE(containsFold("anything", ""));
  // The accented letters differ in case and are not folded, so this fails to match. In the next
  // line they are identical and just the ASCII letters differ.
  EXPECT_FALSE(containsFold("/home/\u00e9cole", "\u00c9cole"));
  EXPECT_TRUE(containsFold("/home/\u00c9cole", "\u00c9COLE"));
}

// The first file with the ending under a fixture folder.
std::string FixtureFile(const std::string& dir, std::string_view ending) {
  // Directory order is unspecified, so the result is predictable only while a single file has the
  // ending. A missing folder makes the iterator throw.
  for (const auto& e : fs::recursive_directory_iterator(std::string(DECK_TRANSCRIPT_FIXTURES) + "/" + dir)) {
    if (e.is_regular_file() && e.path().string().ends_with(ending)) return e.path().string();
  }
  return "";
}

TEST(SummarizeTest, TranscriptsOfTheRealCLIs) {
  std::string claude = FixtureFile("claude", ".jsonl");
  ASSERT_FALSE(claude.empty());
  // The folder passed in is deliberately wrong, so the Cwd check below can pass only if the value
  // comes from the transcript's own lines.
  auto c = summarize(FileFor("claude", claude, "/lossy/decoded"));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Model, "claude-fixture");
  EXPECT_EQ(c->FirstPrompt, "Fix the build please");
  EXPECT_TRUE(c->Cwd.ends_with("/user/work/my-app")) << c->Cwd;
  EXPECT_GE(c->AssistantMessages, 1);
  EXPECT_EQ(c->TotalTokens, 13);  // the fake upstream's 9 in and 4 out
  EXPECT_FALSE(c->StartedAt.IsZero());

  // Codex records are kept as meta events: times, no prompts, no tokens.
  std::string codex = FixtureFile("codex", ".jsonl");
  ASSERT_FALSE(codex.empty());
  auto x = summarize(FileFor("codex", codex));
  ASSERT_TRUE(x);
  EXPECT_GT(x->MessageCount, 0);
  // Neither counter can be negative, so a sum of zero proves that both are zero.
  EXPECT_EQ(x->UserMessages + x->AssistantMessages, 0);
  EXPECT_EQ(x->TotalTokens, 0);
  EXPECT_TRUE(x->FirstPrompt.empty());
  EXPECT_FALSE(x->EndedAt.IsZero());
}

class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::path(tmp.path()) / "t";
    data = fs::path(tmp.path()) / "data";
  }
  std::unique_ptr<Index> Open() {
    auto idx = NewIndex(data.string());
    EXPECT_TRUE(idx);
    // A null pointer follows a failed expectation here, so the cause is already in the test
    // output.
    return idx ? std::move(*idx) : nullptr;
  }
  testutil::TempDir tmp;
  fs::path root, data;
};

TEST_F(IndexTest, RebuildCountsAndPersistence) {
  Write(root / "a.jsonl", UserLine("\"fix it\"", R"(,"timestamp":"2025-03-01T10:00:00Z")"));
  Write(root / "b.jsonl", UserLine("\"other\"", R"(,"timestamp":"2025-03-02T10:00:00Z")"));
  // Looks at the disk again on every call and leaves out files that do not exist, so each rebuild
  // below gets the current state.
  auto files = [&] {
    std::vector<SessionFile> fs_;
    for (auto n : {"a", "b", "c"}) {
      if (fs::exists(root / (std::string(n) + ".jsonl"))) fs_.push_back(FileFor("claude", root / (std::string(n) + ".jsonl")));
    }
    return fs_;
  };
  auto idx = Open();
  auto r1 = idx->rebuildFrom(files());
  EXPECT_EQ(r1.Scanned, 2);
  EXPECT_EQ(r1.Added, 2);
  auto r2 = idx->rebuildFrom(files());
  EXPECT_EQ(r2.Added + r2.Updated + r2.Removed + r2.Errors, 0);

  struct stat st {};
  ASSERT_EQ(::stat(idx->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An unchanged rebuild leaves the file alone, but puts back one that went missing.
  auto saved = ReadFile(idx->path());
  fs::remove(idx->path());
  idx->rebuildFrom(files());
  // The two fallbacks differ on purpose: if both reads failed, equal defaults would let the check
  // pass.
  EXPECT_EQ(ReadFile(idx->path()).value_or(""), saved.value_or("-"));

  // Appending changes the size, so the update is noticed even when the modification time is too
  // coarse to show it.
  std::ofstream(root / "a.jsonl", std::ios::app) << UserLine("\"more\"");
  auto r3 = idx->rebuildFrom(files());
  EXPECT_EQ(r3.Updated, 1);
  EXPECT_EQ(idx->Get("claude", "a")->LastPrompt, "more");

  fs::remove(root / "b.jsonl");
  auto r4 = idx->rebuildFrom(files());
  EXPECT_EQ(r4.Removed, 1);

  // A file that cannot be opened loses its row without counting as removed.
  auto gone = files();
  gone.push_back(FileFor("claude", root / "c.jsonl"));
  gone.back().Path = (root / "missing.jsonl").string();
  gone.back().SessionID = "a";
  gone.erase(gone.begin());
  auto r5 = idx->rebuildFrom(gone);
  EXPECT_EQ(r5.Errors, 1);
  EXPECT_EQ(r5.Removed, 0);
  EXPECT_FALSE(idx->Get("claude", "a"));

  // Rows survive a new index on the same folder.
  idx->rebuildFrom(files());
  // The second index has nothing but the saved file to go by. Finding "a" in it shows that the
  // rebuild just before wrote the row back.
  auto again = Open();
  EXPECT_EQ(again->RowCount(), 1u);
  EXPECT_EQ(again->Get("claude", "a")->FirstPrompt, "fix it");
}

TEST_F(IndexTest, OldRowFormatIsRebuiltAndEmptySavesNull) {
  Write(root / "a.jsonl", UserLine("\"x\""));
  auto f = FileFor("claude", root / "a.jsonl");
  // Size and modification time match the file exactly, so the old schemaV of 2 is the one reason
  // left for summarising again.
  nlohmann::ordered_json row{{"tool", "claude"},       {"sessionID", "a"},         {"path", f.Path},
                             {"startedAt", "0001-01-01T00:00:00Z"}, {"endedAt", "0001-01-01T00:00:00Z"},
                             {"fileModTime", f.ModTime}, {"fileSize", f.Size},        {"schemaV", 2}};
  Write(data / kIndexFileName, nlohmann::ordered_json::array({row}).dump());
  auto idx = Open();
  ASSERT_EQ(idx->RowCount(), 1u);
  auto r = idx->rebuildFrom({f});
  EXPECT_EQ(r.Updated, 1);
  EXPECT_EQ(idx->Get("claude", "a")->SchemaV, 3);

  // An empty list removes the remaining row and saves the file as null, which must load again as
  // an empty index and not as an error.
  idx->rebuildFrom({});
  EXPECT_EQ(*ReadFile(idx->path()), "null");
  auto reopened = Open();
  auto list = reopened->List({});
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());

  // Loading fails on this text, yet NewIndex still has to return a usable index without rows.
  Write(data / kIndexFileName, "{broken");
  EXPECT_EQ(Open()->RowCount(), 0u);
}

TEST_F(IndexTest, OrderAndFilters) {
  Write(root / "old.jsonl", UserLine("\"Fix the login\"", R"(,"timestamp":"2025-01-01T10:00:00Z")"));
  Write(root / "new.jsonl",
        R"({"type":"assistant","timestamp":"2025-06-01T10:00:00Z","message":{"model":"m-2","content":"x"}})"
        "\n");
  Write(root / "notime.jsonl", UserLine("\"plain\""));
  // Without times in its lines this row is ranked by file time, and a fresh one would put it
  // first. The change must come before FileFor reads the time.
  fs::last_write_time(root / "notime.jsonl", fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 3));
  auto idx = Open();
  idx->rebuildFrom({FileFor("claude", root / "old.jsonl", "C:/Users/ana"),
                    FileFor("codex", root / "new.jsonl"), FileFor("claude", root / "notime.jsonl", "/srv")});
  // Returns just the session IDs in list order, so one comparison checks both the selection and
  // the sorting.
  auto ids = [&](ConversationFilter f) {
    std::vector<std::string> out;
    auto l = idx->List(f);
    EXPECT_TRUE(l) << (l ? "" : l.error().message());
    if (l) {
      for (const auto& m : *l) out.push_back(m.SessionID);
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids({}), (V{"new", "old", "notime"}));  // newest activity first; no times: file time
  EXPECT_EQ(ids({.Tool = "codex"}), V{"new"});
  EXPECT_EQ(ids({.CwdSubstring = "users"}), V{"old"});
  EXPECT_EQ(ids({.Model = "m-2"}), V{"new"});
  // "old" starts too early, and "notime" has the zero start time, which lies before any real
  // limit.
  EXPECT_EQ(ids({.StartAfter = "2025-03-01T00:00:00Z"}), V{"new"});
  EXPECT_EQ(ids({.EndBefore = "2025-03-01T00:00:00Z"}), (V{"old", "notime"}));  // no end time stays
  // summarize does not set the flag, so no row can pass this filter.
  EXPECT_EQ(ids({.OnlyDLPHits = true}), V{});
  EXPECT_EQ(ids({.Search = "FIX"}), V{"old"});
  EXPECT_EQ(ids({.Search = "srv"}), V{"notime"});
  // A date without a time of day is not a full RFC 3339 timestamp, so the call must fail and quote
  // the value it was given.
  auto bad = idx->List({.StartAfter = "2025-01-01"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid startAfter \"2025-01-01\": ")) << bad.error().message();
  auto bad2 = idx->List({.EndBefore = "soon"});
  ASSERT_FALSE(bad2);
  EXPECT_TRUE(bad2.error().message().starts_with("invalid endBefore \"soon\": "));

  // Copies: changing a listed row leaves the index as it was.
  auto l = idx->List({});
  (*l)[0].Model = "changed";
  EXPECT_EQ(idx->Get("codex", "new")->Model, "m-2");
}

}  // namespace
}  // namespace deck::conversation
