#include "conversation/export.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"

namespace deck::conversation {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string Read(const std::string& p) {
  auto t = ReadFile(p);
  return t ? *t : "<unreadable>";
}

uint32_t Mode(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

ConversationMeta Row(std::string session = "s-1") {
  ConversationMeta m;
  m.Tool = "claude";
  m.SessionID = std::move(session);
  m.MessageCount = 4;
  m.TotalTokens = 1234;
  return m;
}

std::vector<Event> Events() {
  std::vector<Event> ev;
  auto line = [&](std::string_view raw) {
    Event e;
    EXPECT_TRUE(parseLine(raw, e)) << raw;
    ev.push_back(std::move(e));
  };
  line(R"({"type":"user","uuid":"u1","timestamp":"2025-03-01T10:00:01+08:00","message":{"role":"user","content":"fix it"}})");
  line(R"({"type":"assistant","uuid":"a1","message":{"role":"assistant","content":[{"type":"tool_use","name":"Bash","input":{"command":"cat secret.txt"}}]}})");
  line(R"({"type":"user","uuid":"u2","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"TOP-SECRET-OUTPUT"}]}})");
  line(R"({"type":"tool_use","uuid":"t2"})");
  line(R"({"type":"tool_result","uuid":"r1","content":"RESULT-TEXT"})");
  line(R"({"type":"system","uuid":"s1","content":"first\nsecond"})");
  line(R"({"type":"response_item","payload":{"output":"CODEX-OUTPUT"}})");
  line(R"({"type":"assistant","uuid":"a2","timestamp":"2025-03-01T02:00:09Z","message":{"role":"assistant","content":"done"}})");
  return ev;
}

TEST(ExportNameTest, SessionIDBytesOutsideTheSafeSetBecomeUnderscores) {
  testutil::ScopedTZ tz("UTC");
  Time at = *ParseRFC3339("2025-03-01T09:08:07Z");
  const std::pair<std::string, std::string> cases[] = {
      {"x.y:z/w", "claude-x_y_z_w-20250301-090807.md"},
      {"abc-DEF-123", "claude-abc-DEF-123-20250301-090807.md"},
      {"é", "claude-__-20250301-090807.md"},
      {"a b", "claude-a_b-20250301-090807.md"},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(exportFileName("claude", id, at, "md"), want) << id;
}

TEST(RenderMarkdownTest, LayoutAndRedaction) {
  ConversationMeta row = Row();
  row.Cwd = "/home/u/proj";
  row.Model = "claude-x";
  row.StartedAt = *ParseRFC3339("2025-03-01T10:00:01+08:00");
  row.EndedAt = *ParseRFC3339("2025-03-01T02:00:09Z");
  const std::string plain = renderMarkdown(Events(), false, row);
  EXPECT_EQ(plain,
            "# claude session s-1\n\n"
            "- Project: `/home/u/proj`\n"
            "- Model: `claude-x`\n"
            "- Started: 2025-03-01T10:00:01+08:00\n"
            "- Ended:   2025-03-01T02:00:09Z\n"
            "- Messages: 4  \u00b7  Tokens: 1234\n\n"
            "## \U0001F464 User \u00b7 2025-03-01 10:00:01\n\nfix it\n\n"
            "### \U0001F6E0 tool_use \u2192 `Bash` \u00b7 \u2014\n\n"
            "```json\n{\"command\":\"cat secret.txt\"}\n```\n\n"
            "## \U0001F464 User \u00b7 \u2014\n\nTOP-SECRET-OUTPUT\n\n"
            "### \U0001F6E0 tool_use \u2192 `` \u00b7 \u2014\n\n"
            "### \U0001F4E4 tool_result \u00b7 \u2014\n\nRESULT-TEXT\n\n"
            "> _system \u00b7 \u2014_\n>\n> first\nsecond\n\n"
            "## \U0001F916 Assistant \u00b7 2025-03-01 02:00:09\n\ndone\n\n");
  const std::string red = renderMarkdown(Events(), true, Row());
  EXPECT_FALSE(Contains(red, "SECRET")) << red;
  EXPECT_FALSE(Contains(red, "RESULT-TEXT"));
  EXPECT_FALSE(Contains(red, "Started"));
  // Every call says its arguments were redacted, with or without arguments.
  size_t n = 0;
  for (size_t p = red.find("_(arguments redacted)_\n\n"); p != std::string::npos;
       p = red.find("_(arguments redacted)_\n\n", p + 1)) {
    ++n;
  }
  EXPECT_EQ(n, 2u);
  EXPECT_TRUE(Contains(red, "## \U0001F464 User \u00b7 \u2014\n\n_(content redacted)_\n\n"));
  EXPECT_TRUE(Contains(red, "fix it"));
}

TEST(ExportTest, JSONRedactionDropsToolOutputAndRawLines) {
  testutil::TempDir tmp;
  const std::string out = tmp.path() + "/exports";
  auto plain = Export(Events(), "json", out, false, Row(), Now());
  ASSERT_TRUE(plain) << plain.error().message();
  auto p = nlohmann::ordered_json::parse(Read(*plain));
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p.begin().key(), "events");
  EXPECT_EQ(p["meta"]["sessionID"], "s-1");
  EXPECT_EQ(p["events"][0]["raw"]["uuid"], "u1");
  EXPECT_TRUE(Contains(Read(*plain), "CODEX-OUTPUT"));

  auto red = Export(Events(), "json", out, true, Row(), Now());
  ASSERT_TRUE(red) << red.error().message();
  EXPECT_NE(*red, *plain);
  const std::string text = Read(*red);
  for (std::string_view secret : {"SECRET", "RESULT-TEXT", "CODEX-OUTPUT", "cat secret"}) {
    EXPECT_FALSE(Contains(text, secret)) << secret;
  }
  auto r = nlohmann::ordered_json::parse(text);
  for (const auto& e : r["events"]) EXPECT_FALSE(e.contains("raw")) << e.dump();
  EXPECT_EQ(r["events"][1]["toolArgs"], "(redacted)");
  EXPECT_EQ(r["events"][2]["content"], "(redacted)");
  EXPECT_EQ(r["events"][4]["content"], "(redacted)");
  EXPECT_EQ(r["events"][0]["content"], "fix it");
  EXPECT_EQ(Mode(*red), 0600u);
}

TEST(ExportTest, NamesAreNeverReusedAndBadInputFails) {
  testutil::ScopedTZ tz("UTC");
  testutil::TempDir tmp;
  Time at = *ParseRFC3339("2025-03-01T09:08:07Z");
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    auto p = Export(Events(), "", tmp.path(), i == 0, Row("x.y"), at);
    ASSERT_TRUE(p) << p.error().message();
    paths.push_back(fs::path(*p).filename().string());
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"claude-x_y-20250301-090807.md", "claude-x_y-20250301-090807-2.md",
                                              "claude-x_y-20250301-090807-3.md"}));
  // The redacted first file was not replaced by the plain ones after it.
  EXPECT_FALSE(Contains(Read(tmp.path() + "/" + paths[0]), "SECRET"));
  EXPECT_TRUE(Contains(Read(tmp.path() + "/" + paths[1]), "SECRET"));

  auto none = Export(Events(), "json", "", false, Row(), at);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "export: OutputDir is required");
  auto pdf = Export(Events(), "pdf", tmp.path(), false, Row(), at);
  ASSERT_FALSE(pdf);
  EXPECT_EQ(pdf.error().message(), "export: unknown format \"pdf\"");
  Write(fs::path(tmp.path()) / "file", "x");
  auto blocked = Export(Events(), "json", tmp.path() + "/file/sub", false, Row(), at);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(HasPrefix(blocked.error().message(), "export: mkdir output dir: ")) << blocked.error().message();
}

SessionFile Parent(const fs::path& p) {
  SessionFile f;
  f.Tool = "claude";
  f.SessionID = p.stem().string();
  f.Path = p.string();
  return f;
}

constexpr std::string_view kParent =
    "{\"uuid\":\"one\",\"sessionId\":\"par\"}\n"
    "\n"
    "not json\n"
    "{\"uuid\":\"two\"}\r\n"
    "{\"uuid\":\"three\"}";

TEST(ForkTest, CopiesUpToTheForkPoint) {
  testutil::TempDir tmp;
  fs::path parent = fs::path(tmp.path()) / "par.jsonl";
  Write(parent, kParent);
  struct Case {
    std::string point;
    std::string want;
    int kept;
  };
  const Case cases[] = {
      {"one", "{\"uuid\":\"one\",\"sessionId\":\"par\"}\n", 1},
      {"two", "{\"uuid\":\"one\",\"sessionId\":\"par\"}\n\nnot json\n{\"uuid\":\"two\"}\r\n", 4},
      {"three", std::string(kParent) + "\n", 5},
  };
  Time at = *ParseRFC3339("2025-03-01T09:08:07.5Z");
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& c : cases) {
    auto r = Fork(Parent(parent), c.point, at);
    ASSERT_TRUE(r) << c.point << ": " << r.error().message();
    EXPECT_TRUE(std::regex_match(r->NewSessionID, v4)) << r->NewSessionID;
    EXPECT_EQ(r->NewPath, (fs::path(tmp.path()) / (r->NewSessionID + ".jsonl")).string());
    EXPECT_EQ(r->ParentPath, parent.string());
    EXPECT_EQ(r->ForkPointUUID, c.point);
    EXPECT_EQ(r->MessagesKept, c.kept) << c.point;
    EXPECT_EQ(Read(r->NewPath), c.want) << c.point;
    EXPECT_EQ(Mode(r->NewPath), 0600u);
    const std::string side = (fs::path(tmp.path()) / (r->NewSessionID + ".kavra.json")).string();
    EXPECT_EQ(sidecarPath(r->NewPath), side);
    EXPECT_EQ(Mode(side), 0600u);
    auto s = readForkSidecar(r->NewPath);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->ParentSessionID, "par");
    EXPECT_EQ(s->ForkPointUUID, c.point);
    EXPECT_TRUE(s->ForkedAt.Equal(at));
  }
  EXPECT_EQ(Read(parent.string()), kParent);
}

TEST(ForkTest, FailuresLeaveNoChild) {
  testutil::TempDir tmp;
  fs::path parent = fs::path(tmp.path()) / "par.jsonl";
  Write(parent, kParent);
  auto missing = Fork(Parent(parent), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "fork: messageUUID \"nope\" not found in parent");
  auto empty = Fork(Parent(parent), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "fork: forkPointUUID required");
  auto gone = Fork(Parent(fs::path(tmp.path()) / "gone.jsonl"), "one");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(HasPrefix(gone.error().message(), "fork: open parent: ")) << gone.error().message();
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

TEST(ForkSidecarTest, PathsAndBadFiles) {
  EXPECT_EQ(sidecarPath("/a/1b2c.jsonl"), "/a/1b2c.kavra.json");
  EXPECT_EQ(sidecarPath("/a.b/noext"), "/a.b/noext.kavra.json");
  testutil::TempDir tmp;
  const std::string t = tmp.path() + "/c.jsonl";
  EXPECT_FALSE(readForkSidecar(t));
  for (std::string_view bad : {"[1]", "{\"parentSessionID\":3}", "{\"forkedAt\":\"yesterday\"}", "{"}) {
    Write(tmp.path() + "/c.kavra.json", bad);
    EXPECT_FALSE(readForkSidecar(t)) << bad;
  }
}

}  // namespace
}  // namespace deck::conversation
