/*
 * Drives the version service through a fake transport, a fake installer, a fake clock and a
 * temporary state folder, so that no test depends on a real registry or a real install. A test
 * registers canned answers by URL, calls the service, and then checks both the result and how many
 * requests were made, which is how the caches become visible. The fixture points the default
 * registries and the release-notes base at test hosts through the environment override. A second
 * service built over the same folder starts with empty caches, so what it still knows must have
 * come from the state file.
 */
#include "toolversions/toolversions.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/testutil.h"
#include "toolversions/fakes_test.h"

namespace deck::toolversions {
namespace {
using fakes::FakeInstaller;
using fakes::FakeTransport;

using namespace std::chrono_literals;
namespace http = platform::http;
using Json = nlohmann::ordered_json;

constexpr const char* kMine = "http://mine.test/npm";
constexpr const char* kOfficial = "http://official.test";
constexpr const char* kMirror = "http://mirror.test";
constexpr const char* kNotes = "http://notes.test";

std::string latestDoc(const std::string& v) { return Json{{"version", v}}.dump(); }

// The schema number is a parameter because the service accepts 1 and turns to the RSS feed on 2.
// Items keep the order given, which lets a test hand them over unsorted.
std::string feed(int schema, const std::vector<std::pair<std::string, std::string>>& items) {
  Json j{{"schema", schema}, {"items", Json::array()}};
  for (const auto& [tool, v] : items) {
    j["items"].push_back({{"tool", tool}, {"version", v}, {"hook", "hook " + v}, {"url", "u/" + v}});
  }
  return j.dump();
}

struct VersionService : ::testing::Test {
  testutil::TempDir dir{"toolversions"};
  std::shared_ptr<FakeTransport> net = std::make_shared<FakeTransport>();
  std::shared_ptr<FakeInstaller> inst = std::make_shared<FakeInstaller>();
  FakeClock clock;
  std::string mine = kMine;
  // Held as a member so that the override lasts as long as the fixture and the services it builds.
  // The notes base ends in a slash while the answers are registered with a single one, so the
  // joining of base and path is exercised too.
  EnvLookupRestore env = SetEnvLookupForTest(EnvFromMap({{"KAVRA_NPM_REGISTRY_URL", kOfficial},
                                                         {"KAVRA_CN_MIRROR_URL", kMirror},
                                                         {"KAVRA_RELEASE_NOTES_URL", std::string(kNotes) + "/"}}));
  std::unique_ptr<Service> svc;

  void SetUp() override {
    // The recovery notices live outside the service, and the damaged-state test expects exactly
    // one, so they are cleared before each test.
    atomicfile::ResetNotes();
    svc = make();
  }
  // Services made here share the folder, network, installer and clock, but not their in-memory
  // caches. The callbacks capture the fixture, so a service must not outlive it.
  std::unique_ptr<Service> make() {
    Options o;
    o.installer = inst;
    o.stateDir = dir.path();
    // Read at call time, not copied: a test can assign `mine` after the service was built and the
    // next lookup sees the new registry.
    o.registry = [this] { return mine; };
    // Only codex has sessions, so a 2 in a report also shows that the tool id reached the
    // callback.
    o.runningSessions = [](const std::string& t) { return t == "codex" ? 2 : 0; };
    o.http = http::Client(net);
    o.now = &clock;
    // Fixed answers replace the installer's own lookups, which would otherwise depend on the
    // machine running the tests.
    o.classifyOrigin = [](std::string_view) { return std::string("npm"); };
    o.installCopies = [](std::string_view, std::string_view) { return std::vector<std::string>{"/other/codex"}; };
    return std::make_unique<Service>(std::move(o));
  }
  void installCodex(const std::string& v) {
    inst->tools["codex"] = installer::ToolStatus{"codex", true, v, "", false, "/bin/codex"};
  }
  std::string stateText() {
    std::ifstream f(dir.path() + "/toolversions.json");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
};

// The refresh flag is set on purpose: even a forced report must send no request for a tool without
// a package. Empty lists must serialize as [] and not as null.
TEST_F(VersionService, UnsupportedToolAsksNothing) {
  auto r = svc->report(Context(), "opencode", true);
  EXPECT_FALSE(r.supported);
  EXPECT_FALSE(r.installed);
  EXPECT_EQ(r.behind, -1);
  Json j = r;
  EXPECT_EQ(j["notes"], Json::array());
  EXPECT_EQ(j["changes"], Json::array());
  EXPECT_TRUE(net->urls.empty());
}

TEST_F(VersionService, ReportOfInstalledCodexWithNotesAndCaches) {
  installCodex("1.0.2");
  inst->plan.Cmd = "npm";
  inst->plan.CanPin = true;
  net->Set(std::string(kMine) + "/@openai/codex/latest", {200, latestDoc("1.0.4")});
  // The items are out of order and include versions outside the range. From 1.0.2 to 1.0.4 only
  // 1.0.4 and 1.0.3 remain: 1.0.5 is beyond the latest, 1.0.2 is already installed, and 9.9.9
  // belongs to another feed key. Two remaining notes give a `behind` of 2.
  net->Set(std::string(kNotes) + "/api/releases.json",
           {200, feed(1, {{"codex", "1.0.3"}, {"codex", "1.0.5"}, {"codex", "1.0.2"}, {"codex", "1.0.4"},
                          {"claude-code", "9.9.9"}})});
  auto r = svc->report(Context(), "codex", false);
  EXPECT_TRUE(r.supported);
  EXPECT_TRUE(r.installed);
  EXPECT_EQ(r.current, "1.0.2");
  EXPECT_EQ(r.latest, "1.0.4");
  EXPECT_EQ(r.notesSource, "fendle");
  ASSERT_EQ(r.notes.size(), 2u);
  EXPECT_EQ(r.notes[0].version, "1.0.4");
  EXPECT_EQ(r.notes[1].version, "1.0.3");
  EXPECT_EQ(r.behind, 2);
  EXPECT_TRUE(r.updateAvailable);
  EXPECT_TRUE(r.canUpdate);
  EXPECT_TRUE(r.canPinVersion);
  EXPECT_EQ(r.origin, "npm");
  EXPECT_EQ(r.copies, std::vector<std::string>{"/other/codex"});
  EXPECT_EQ(r.runningSessions, 2);
  for (const auto& ua : net->agents) EXPECT_EQ(ua, "kavra-deck");

  // Both caches answer the next view; the refresh flag and age renew them.
  const size_t before = net->urls.size();
  svc->report(Context(), "codex", false);
  EXPECT_EQ(net->urls.size(), before);
  svc->report(Context(), "codex", true);
  EXPECT_EQ(net->Count(kMine), 2u);
  EXPECT_EQ(net->Count(kNotes), 2u);
  // The two caches age differently. After 31 minutes the latest version is asked for again, taking
  // the count from 2 to 3, while the notes are still served from memory and stay at 2.
  clock.Advance(31min);
  svc->report(Context(), "codex", false);
  EXPECT_EQ(net->Count(kMine), 3u);
  EXPECT_EQ(net->Count(kNotes), 2u);
}

// An installed tool whose version reads "unknown" counts as having no current version. No distance
// can be computed, so `behind` stays -1 and no update is offered. The notes shrink to the newest
// one not above the target: 1.0.5 is passed over and 1.0.4 is kept.
TEST_F(VersionService, UnknownVersionAndMissingCurrent) {
  inst->tools["codex"] = installer::ToolStatus{"codex", true, "unknown", "", false, "/bin/codex"};
  net->Set(std::string(kMine) + "/@openai/codex/latest", {200, latestDoc("1.0.4")});
  net->Set(std::string(kNotes) + "/api/releases.json",
           {200, feed(1, {{"codex", "1.0.5"}, {"codex", "1.0.4"}, {"codex", "1.0.3"}})});
  auto r = svc->report(Context(), "codex", false);
  EXPECT_EQ(r.current, "");
  EXPECT_EQ(r.behind, -1);
  EXPECT_FALSE(r.updateAvailable);
  ASSERT_EQ(r.notes.size(), 1u);
  EXPECT_EQ(r.notes[0].version, "1.0.4");
}

// An answer with status 200 is still refused when its schema is 2, and the RSS feed takes over
// under its own source name. The item covers trimming, the decoded ampersand, the split into
// version and tag, and the title's summary serving as hook when the description is empty.
TEST_F(VersionService, SchemaTwoFallsBackToTheRssFeed) {
  installCodex("0.45.0");
  net->Set(std::string(kMine) + "/@openai/codex/latest", {200, latestDoc("0.46.0")});
  net->Set(std::string(kNotes) + "/api/releases.json", {200, feed(2, {{"codex", "0.46.0"}})});
  net->Set(std::string(kNotes) + "/feed.xml", {200, R"(<?xml version="1.0"?><rss version="2.0"><channel>
<item><title> codex v0.46.0 — Faster &amp; safer </title><link>https://x.test/r/openai-codex-v0-46</link>
<pubDate>Tue, 07 Oct 2025 10:00:00 GMT</pubDate><description></description></item>
</channel></rss>)"});
  auto r = svc->report(Context(), "codex", false);
  EXPECT_EQ(r.notesSource, "fendle-feed");
  ASSERT_EQ(r.notes.size(), 1u);
  EXPECT_EQ(r.notes[0].version, "0.46.0");
  EXPECT_EQ(r.notes[0].tag, "v0.46.0");
  EXPECT_EQ(r.notes[0].hook, "Faster & safer");
  EXPECT_EQ(r.notes[0].publishedAt, "2025-10-07");
  EXPECT_EQ(r.behind, 1);
}

// The refused rows each break one condition for an item to be kept. The second row also shows that
// upper case and an absent "v" are accepted, and that a description takes precedence over the
// summary in the title.
TEST(ToolVersionsFeed, ItemsByTitleAndLink) {
  struct Case {
    std::string title, link, description;
    bool kept;
  } cases[] = {
      {"codex v0.46.0 — Sum", "https://x/openai-codex-release", "", true},
      {"Codex 0.46.0 — Sum", "https://x/openai-codex-release", "<![CDATA[Desc <b>]]>", true},
      {"codex v0.46.0 — Sum", "https://x/openai/codex/release", "", false},   // link lacks -codex-
      {"codex v0.46.0 - Sum", "https://x/openai-codex-release", "", false},   // no em dash
      {"codex latest — Sum", "https://x/openai-codex-release", "", false},    // no version
      {"aider 0.46.0 — Sum", "https://x/openai-aider-release", "", false},    // no feed key
  };
  for (const auto& c : cases) {
    auto got = parseFeed("<rss><channel><item><title>" + c.title + "</title><link>" + c.link +
                         "</link><description>" + c.description + "</description></item></channel></rss>");
    ASSERT_TRUE(got) << c.title;
    EXPECT_EQ(got->count("codex") == 1, c.kept) << c.title << " " << c.link;
    if (c.kept) {
      EXPECT_EQ((*got)["codex"][0].hook, c.description.empty() ? "Sum" : "Desc <b>");
    }
  }
  // JSON handed to the XML parser must give an error with the "feed: " prefix, not an empty
  // result.
  auto bad = parseFeed("{\"schema\":1}");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("feed: ")) << bad.error().message();
}

// The date is taken as written, with no shift to UTC: 23:59:59 PST on 29 February stays 29
// February. A numeric offset does not fit the format, and a day the calendar lacks, such as 30
// February, gives an empty string.
TEST(ToolVersionsFeed, Rfc1123Dates) {
  EXPECT_EQ(rfc1123Date("Tue, 07 Oct 2025 10:00:00 GMT"), "2025-10-07");
  EXPECT_EQ(rfc1123Date("Sat, 29 Feb 2020 23:59:59 PST"), "2020-02-29");
  EXPECT_EQ(rfc1123Date("Tue, 07 Oct 2025 10:00:00 +0000"), "");
  EXPECT_EQ(rfc1123Date("2025-10-07"), "");
  EXPECT_EQ(rfc1123Date("Fri, 30 Feb 2021 10:00:00 GMT"), "");
}

TEST(ToolVersionsNotes, SortAndBetween) {
  auto notes = [](std::vector<std::string> vs) {
    std::vector<Note> out;
    for (size_t i = 0; i < vs.size(); ++i) {
      Note n;
      n.version = vs[i];
      // The hook records the original position, so that after sorting the test can tell which of
      // two equal versions survived.
      n.hook = "h" + std::to_string(i);
      out.push_back(n);
    }
    return out;
  };
  // 1.0.10 must sort above 1.0.4, which a plain text comparison would get wrong.
  auto list = notes({"1.0.2", "1.0.10", "1.0.4", "1.0.4", "1.0.3"});
  sortNotes(list);
  std::vector<std::string> order;
  for (const auto& n : list) order.push_back(n.version);
  EXPECT_EQ(order, (std::vector<std::string>{"1.0.10", "1.0.4", "1.0.3", "1.0.2"}));
  EXPECT_EQ(list[1].hook, "h2");  // the first of the two 1.0.4 notes stays

  // An empty target sets no upper limit, so from 1.0.3 both 1.0.10 and 1.0.4 are returned. With
  // current equal to target the range is empty.
  struct Case {
    std::string current, target;
    std::vector<std::string> want;
  } cases[] = {
      {"1.0.2", "1.0.4", {"1.0.4", "1.0.3"}},
      {"", "1.0.4", {"1.0.4"}},
      {"1.0.3", "", {"1.0.10", "1.0.4"}},
      {"1.0.10", "1.0.10", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& n : between(list, c.current, c.target)) got.push_back(n.version);
    EXPECT_EQ(got, c.want) << c.current << ".." << c.target;
  }
}

TEST_F(VersionService, LatestWalksTheRegistriesAndCachesFailures) {
  // Both kinds of failure move the walk on: an error status from the first registry, then a 200
  // without a version from the second. The third answers, and the earlier errors are dropped.
  net->Set(std::string(kMine) + "/openclaw/latest", {500, ""});
  net->Set(std::string(kOfficial) + "/openclaw/latest", {200, "{}"});
  net->Set(std::string(kMirror) + "/openclaw/latest", {200, latestDoc("2.0.0")});
  auto got = svc->latestVersion(Context(), "openclaw", false);
  EXPECT_EQ(got.version, "2.0.0");
  EXPECT_EQ(got.error, "");

  // The configured registry equal to the official one is asked once; a
  // failure names the last error and is cached like an answer.
  mine = std::string(kOfficial) + "/";
  // The mirror has no answer for this package, so its "connection refused" comes after the 503 and
  // is the error reported. The trailing slash on `mine` must not make the official registry look
  // like a second one.
  net->Set(std::string(kOfficial) + "/@google/gemini-cli/latest", {503, ""});
  auto failed = svc->latestVersion(Context(), "@google/gemini-cli", false);
  EXPECT_EQ(failed.version, "");
  EXPECT_EQ(failed.error, "无法连接包仓库获取最新版本:connection refused");
  EXPECT_EQ(net->Count(std::string(kOfficial) + "/@google"), 1u);
  svc->latestVersion(Context(), "@google/gemini-cli", false);
  EXPECT_EQ(net->Count(std::string(kOfficial) + "/@google"), 1u);
}

TEST_F(VersionService, OversizedAnswerAndLongErrorsAreCut) {
  mine = "";
  // One byte above 8 MiB, so the body is refused for its size. The mirror's 404 follows and
  // becomes the reported error.
  net->Set(std::string(kOfficial) + "/openclaw/latest", {200, std::string((8u << 20) + 1, ' ')});
  net->Set(std::string(kMirror) + "/openclaw/latest", {404, ""});
  EXPECT_EQ(svc->latestVersion(Context(), "openclaw", false).error, "无法连接包仓库获取最新版本:HTTP 404");
  net->Set(std::string(kMirror) + "/openclaw/latest", {200, std::string((8u << 20) + 1, ' ')});
  // The refresh flag is needed here, since the failure above is cached and would be returned
  // again.
  EXPECT_EQ(svc->latestVersion(Context(), "openclaw", true).error, "无法连接包仓库获取最新版本:response too large");

  const std::string longText(300, 'x');
  const std::string cut = cutError(longText);
  EXPECT_EQ(cut, std::string(120, 'x') + "…");
  // A cut inside a three-byte character keeps the character whole or drops it.
  const std::string cjk = cutError(std::string(119, 'a') + "版本");
  // 119 single-byte letters plus a three-byte character make 122 bytes, so a cut at 120 would
  // leave one byte of that character. The cut moves back to 119.
  EXPECT_EQ(cjk, std::string(119, 'a') + "…");
}

TEST_F(VersionService, NotesFailureServesTheStaleCache) {
  net->Set(std::string(kNotes) + "/api/releases.json", {200, feed(1, {{"codex", "1.0.1"}})});
  EXPECT_EQ(svc->radarNotes(Context(), false).source, "fendle");
  // With no answers left, the forced refresh below fails. The earlier notes are returned without
  // an error, whereas the new service further down has nothing to fall back on and must report
  // one.
  net->answers.clear();
  auto stale = svc->radarNotes(Context(), true);
  EXPECT_EQ(stale.source, "fendle");
  EXPECT_EQ(stale.error, "");
  EXPECT_EQ(stale.byKey["codex"].size(), 1u);

  auto fresh = make();
  auto none = fresh->radarNotes(Context(), false);
  EXPECT_EQ(none.source, "");
  EXPECT_EQ(none.error, "更新说明暂时拿不到(不影响更新):connection refused");
}

TEST_F(VersionService, SkipIsSavedAndHidesOnlyThatVersion) {
  installCodex("1.0.2");
  net->Set(std::string(kMine) + "/@openai/codex/latest", {200, latestDoc("1.0.4")});
  ASSERT_TRUE(svc->skip("codex", "1.0.4"));
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() + "/toolversions.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto saved = Json::parse(stateText());
  EXPECT_EQ(saved["skipped"]["codex"], "1.0.4");
  EXPECT_NE(stateText().find("\n  \"skipped\""), std::string::npos);

  // A new service proves that the skip was read back from disk.
  auto again = make();
  auto r = again->report(Context(), "codex", false);
  EXPECT_EQ(r.skipped, "1.0.4");
  EXPECT_FALSE(r.updateAvailable);
  // The skip is tied to 1.0.4, so 1.0.5 is offered again. The refresh flag gets past the cached
  // 1.0.4.
  net->Set(std::string(kMine) + "/@openai/codex/latest", {200, latestDoc("1.0.5")});
  EXPECT_TRUE(again->report(Context(), "codex", true).updateAvailable);
  ASSERT_TRUE(again->skip("codex", ""));
  EXPECT_FALSE(Json::parse(stateText())["skipped"].contains("codex"));
}

// The older "previous" entry is used only for a tool without a history: codex gets one change from
// 0.9.0, while gemini keeps its recorded change and ignores 1.1.0.
TEST_F(VersionService, LegacyPreviousBecomesOneHistoryEntry) {
  {
    std::ofstream f(dir.path() + "/toolversions.json");
    f << R"({"previous":{"codex":"0.9.0","gemini":"1.1.0"},"history":{"gemini":[{"from":"1.0.0","to":"1.1.0",)"
         R"("at":"2025-01-02T03:04:05Z","source":"external"}]},"pending":{"codex":{"x":1}}})";
  }
  auto r = svc->report(Context(), "codex", false);
  ASSERT_EQ(r.changes.size(), 1u);
  EXPECT_EQ(r.changes[0].from, "0.9.0");
  EXPECT_EQ(r.changes[0].source, "deck");
  EXPECT_EQ(r.previousVersion, "0.9.0");
  EXPECT_EQ(svc->report(Context(), "gemini", false).previousVersion, "1.0.0");

  // Skipping a version for an unrelated tool forces a save. The rewritten file drops "previous",
  // keeps the converted history and carries the pending entry through unchanged, even though its
  // content is no report.
  ASSERT_TRUE(svc->skip("claude", "2.0.0"));
  auto saved = Json::parse(stateText());
  EXPECT_FALSE(saved.contains("previous"));
  EXPECT_EQ(saved["history"]["codex"][0]["source"], "deck");
  EXPECT_EQ(saved["history"]["gemini"][0]["source"], "external");
  EXPECT_EQ(saved["pending"]["codex"]["x"], 1);
}

// Truncated JSON must not block the service: it starts with empty state, and the notice names the
// copy. The later save writes a valid new file, while the copy still holds the original bytes.
TEST_F(VersionService, DamagedStateIsSetAsideWithANotice) {
  const std::string path = dir.path() + "/toolversions.json";
  {
    std::ofstream f(path);
    f << "{\"skipped\": {\"codex\": ";
  }
  auto r = svc->report(Context(), "codex", false);
  EXPECT_EQ(r.skipped, "");
  auto copies = atomicfile::CorruptBackups(path);
  ASSERT_TRUE(copies);
  ASSERT_EQ(copies->size(), 1u);
  auto notes = atomicfile::Recovered();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Path, path);
  EXPECT_NE(notes[0].Why.find((*copies)[0]), std::string::npos);
  ASSERT_TRUE(svc->skip("codex", "1.0.0"));
  EXPECT_EQ(Json::parse(stateText())["skipped"]["codex"], "1.0.0");
  std::ifstream kept((*copies)[0]);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "{\"skipped\": {\"codex\": ");
}

TEST_F(VersionService, SummariesCoverTheFourToolsWithoutFetchingNotes) {
  installCodex("1.0.2");
  net->Set(std::string(kMine) + "/@openai/codex/latest", {200, latestDoc("1.0.4")});
  auto all = svc->summaries(Context());
  ASSERT_EQ(all.size(), 4u);
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].tool, versionedTools()[i]);
  // Index 1 is codex in the fixed tool order. Its update is found from the registry alone, and
  // since no notes are fetched `behind` stays -1.
  EXPECT_TRUE(all[1].updateAvailable);
  EXPECT_TRUE(all[1].notes.empty());
  EXPECT_EQ(all[1].behind, -1);
  EXPECT_EQ(net->Count(kNotes), 0u);
}

}  // namespace
}  // namespace deck::toolversions
