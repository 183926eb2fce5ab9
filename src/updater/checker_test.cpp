/*
 * Runs the update checkers against a fake transport that holds canned answers keyed by full URL,
 * so a request handed to the fake never touches the network. A test fills the answer map, hands
 * the shared transport to a checker, makes the call, then compares the result or error text and
 * often the recorded requests. The answers must be in place before the call: a URL without one
 * gets a 404, so a checker that builds a wrong address shows up as an HTTP failure. The tests for
 * the fallback order and the self-updater put hub and GitHub answers in one transport, which makes
 * the source that won visible from the version returned.
 */
#include "updater/checker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http/client.h"
#include "updater/selfupdater.h"

namespace deck::updater {
namespace {

namespace http = platform::http;
using ::testing::HasSubstr;

// Member order matters, since the tests write answers as {status, body, unreachable}; when the
// last one is left out, as in {200, body}, the source counts as reachable.
struct Answer {
  int status = 200;
  std::string body;
  // Makes RoundTrip return an error instead of a response; status and body are then ignored.
  bool unreachable = false;
};

// Answers each request by its URL; unknown URLs are 404. Records what was asked.
class FakeTransport final : public http::Transport {
 public:
  // Keyed by the exact URL string, so a doubled "/" or another tag is a different key. Tests write
  // it without the lock and must do so before the first request.
  std::map<std::string, Answer> answers;

  Result<std::unique_ptr<http::ClientResponse>> RoundTrip(const http::ClientRequest& req) override {
    // The answer for a URL that has no entry. It is a local copy, so the response below can be
    // built after the lock is released.
    Answer a{404, "{}", false};
    {
      std::lock_guard lock(mu_);
      // Recorded before the lookup, so unknown and unreachable URLs count as requests too; the
      // request counts in the tests rely on this.
      seen_.push_back(req);
      if (auto it = answers.find(req.url); it != answers.end()) a = it->second;
    }
    // A transport failure with the connection-refused cause attached. GitHub and npm checks are
    // expected to turn it into "unknown (offline)", while hub and cloud checks report it as an
    // error.
    if (a.unreachable) return Fail(Error("dial tcp: connection refused", http::ErrConnRefused));
    auto resp = std::make_unique<http::ClientResponse>(http::NewStringBody(a.body));
    resp->status = a.status;
    resp->url = req.url;
    return resp;
  }
  // Returns a copy made under the lock, so a test can walk the list without holding the mutex.
  std::vector<http::ClientRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Guards seen_ and the lookup in answers, so requests may arrive from several threads.
  std::mutex mu_;
  std::vector<http::ClientRequest> seen_;
};

constexpr const char* kHub = "https://hub.example.com";
// What a checker must build from kHub; the tests register the hub's answer under this address.
constexpr const char* kHubLatest = "https://hub.example.com/api/v2/deck/app/releases/latest";
constexpr const char* kGitHub = "https://gh.test";
constexpr const char* kGitHubLatest = "https://gh.test/repos/acme/deck/releases/latest";

// The tag goes into the name, the page address and the notes, so "notes of v1.2.0" shows which tag
// was answered. The assets text is inserted raw and must be a valid JSON array.
std::string Release(const std::string& tag, const std::string& assets = "[]") {
  return R"({"tag_name":")" + tag + R"(","html_url":"https://gh.test/acme/deck/releases/)" + tag +
         R"(","body":"notes of )" + tag + R"(","assets":)" + assets + "}";
}

// The hub's success envelope. Both arguments are pasted in unescaped, so they must not contain
// quotes or backslashes. The checksum and signature fields have no counterpart in UpdateInfo.
std::string HubAnswer(const std::string& version, const std::string& url) {
  return R"({"success":true,"data":{"version":")" + version + R"(","notes":"hub notes","download_url":")" + url +
         R"(","sha256":"ignored","sig_url":"ignored"}})";
}

TEST(HubReleaseChecker, ReadsARelease) {
  auto t = std::make_shared<FakeTransport>();
  t->answers[kHubLatest] = {200, HubAnswer("v2.1.0", "https://dl.kavra.ai/deck-2.1.0")};
  // One leading space, two slashes and a trailing space must all go, or the request would miss the
  // registered address.
  HubReleaseChecker hub(" https://hub.example.com// ", t);
  EXPECT_EQ(hub.endpoint(), kHub);
  auto r = hub.CheckUpdate("kavra-deck", "2.0.0");
  ASSERT_TRUE(r) << r.error().message();
  // The leading "v" of "v2.1.0" is dropped.
  EXPECT_EQ(r->latestVersion, "2.1.0");
  EXPECT_TRUE(r->updateAvailable);
  // The host is neither the hub's own nor passed in here, so it is accepted only while
  // OfficialReleaseDomain() covers kavra.ai.
  EXPECT_EQ(r->downloadUrl, "https://dl.kavra.ai/deck-2.1.0");
  EXPECT_EQ(r->releaseNotes, "hub notes");
  auto seen = t->Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].timeout, std::chrono::seconds(5));
  EXPECT_TRUE(seen[0].header.empty());
  // CheckUpdate takes no context, so the request carries no stop token and is bounded by its
  // timeout.
  EXPECT_FALSE(seen[0].cancel.stop_possible());
}

TEST(HubReleaseChecker, RefusesBadAnswers) {
  struct Case {
    Answer answer;
    std::string want;
  };
  // The rows follow an answer from outside to inside: status, JSON syntax, success flag and data,
  // version, download address. The "busy" body with a 503 shows that the status is judged before
  // parsing, and the http row uses an official host so that the scheme alone is the reason for
  // refusal.
  const Case cases[] = {
      {{404, "", false}, "hub release mirror not available (HTTP 404)"},
      {{503, "busy", false}, "hub release mirror returned HTTP 503"},
      {{200, "{not json", false}, "parse hub release response: "},
      {{200, R"({"success":false,"data":{"version":"1.0"}})", false},
       "hub release mirror returned an unsuccessful or incomplete response"},
      {{200, R"({"success":true,"data":null})", false}, "hub release mirror returned an unsuccessful or incomplete response"},
      {{200, R"({"success":true,"data":{"version":""}})", false},
       "hub release mirror returned an unsuccessful or incomplete response"},
      {{200, R"({"success":true,"data":{"version":"1.0"}})", false}, "hub release mirror response missing download_url"},
      {{200, HubAnswer("1.0", "http://dl.kavra.ai/x"), false},
       "hub release mirror returned a disallowed download_url: scheme \"http\" not allowed (must be https)"},
      {{0, "", true}, "hub release mirror request failed: dial tcp: connection refused"},
  };
  for (const auto& c : cases) {
    auto t = std::make_shared<FakeTransport>();
    t->answers[kHubLatest] = c.answer;
    auto r = HubReleaseChecker(kHub, t).CheckUpdate("kavra-deck", "0.1.0");
    ASSERT_FALSE(r) << c.want;
    // A substring match, because the parser's own wording follows the "parse hub release response:
    // " prefix.
    EXPECT_THAT(r.error().message(), HasSubstr(c.want));
  }
  // "  /" trims to nothing. The call must fail before sending, because a null transport stands for
  // the process-wide one.
  EXPECT_EQ(HubReleaseChecker("  /", nullptr).CheckUpdate("kavra-deck", "1").error().message(),
            "hub endpoint not configured");
}

TEST(HubReleaseChecker, ReadsOnlyTheFirstMebibyte) {
  auto t = std::make_shared<FakeTransport>();
  // A valid answer followed by junk past 1 MiB: the junk is never parsed.
  std::string body = HubAnswer("1.1", "https://kavra.ai/d");
  // Pads with spaces, which JSON allows after a value, to exactly 1048576 bytes. The first "g" of
  // the junk is then the first byte past the limit, and reading even one byte more would make the
  // parse fail.
  body += std::string((size_t{1} << 20) - body.size(), ' ');
  body += "garbage";
  t->answers[kHubLatest] = {200, body};
  auto r = HubReleaseChecker(kHub, t).CheckUpdate("kavra-deck", "1.0");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->latestVersion, "1.1");
}

TEST(GitHubChecker, PicksThePlatformAsset) {
  auto t = std::make_shared<FakeTransport>();
  // The checksum file names the right platform but is no program, and the Windows build has the
  // wrong system. The last two both match on amd64, and the first in list order is expected.
  t->answers[kGitHubLatest] = {200, Release("v9.9.9", R"([
      {"name":"deck-linux-amd64.sha256","browser_download_url":"https://gh.test/a.sha256"},
      {"name":"deck-windows-amd64.exe","browser_download_url":"https://gh.test/w.exe"},
      {"name":"deck-linux-amd64","browser_download_url":"https://gh.test/linux"},
      {"name":"deck-linux-x64","browser_download_url":"https://gh.test/second"}])")};
  GitHubChecker gh("acme", "deck", "https://gh.test/", t);
  auto r = gh.CheckUpdate("kavra-deck", "0.1.0");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->latestVersion, "9.9.9");
  EXPECT_TRUE(r->updateAvailable);
  EXPECT_EQ(r->releaseNotes, "notes of v9.9.9");
  // The Linux builds in the list are for amd64, so on an arm64 host there is no matching asset to
  // compare.
  if (HostArch() == "amd64") {
    EXPECT_EQ(r->downloadUrl, "https://gh.test/linux");
  }
  auto seen = t->Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header.Get("Accept"), "application/vnd.github.v3+json");
  EXPECT_EQ(seen[0].timeout, std::chrono::seconds(15));
}

TEST(GitHubChecker, WithoutAMatchingAssetGivesTheReleasePage) {
  auto t = std::make_shared<FakeTransport>();
  // The asset fails on the system name, whatever the host's architecture, so the release page is
  // the answer on both. The address is filled in even though the versions are equal.
  t->answers[kGitHubLatest] = {200, Release("1.2.0", R"([{"name":"deck-darwin-arm64.zip","browser_download_url":"x"}])")};
  auto r = GitHubChecker("acme", "deck", kGitHub, t).CheckUpdate("kavra-deck", "1.2.0");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->downloadUrl, "https://gh.test/acme/deck/releases/1.2.0");
  EXPECT_FALSE(r->updateAvailable);
}

TEST(GitHubChecker, Failures) {
  struct Case {
    Answer answer;
    std::string want;
  };
  // 404 has its own wording because it can mean a missing repository or one without releases. The
  // last two bodies are valid JSON of the wrong shape, an array and a numeric tag, and count as
  // parse failures as well.
  const Case cases[] = {
      {{404, "", false}, "更新仓库 acme/deck 不存在或暂未发布 Release（HTTP 404）"},
      {{500, "", false}, "GitHub API returned HTTP 500 for acme/deck"},
      {{200, "[1,2]", false}, "failed to parse GitHub release: "},
      {{200, R"({"tag_name":7})", false}, "failed to parse GitHub release: "},
  };
  for (const auto& c : cases) {
    auto t = std::make_shared<FakeTransport>();
    t->answers[kGitHubLatest] = c.answer;
    auto r = GitHubChecker("acme", "deck", kGitHub, t).CheckUpdate("kavra-deck", "1.0");
    ASSERT_FALSE(r) << c.want;
    EXPECT_THAT(r.error().message(), HasSubstr(c.want));
  }
}

TEST(GitHubChecker, UnreachableIsOfflineNotAnError) {
  auto t = std::make_shared<FakeTransport>();
  t->answers[kGitHubLatest] = {0, "", true};
  auto r = GitHubChecker("acme", "deck", kGitHub, t).CheckUpdate("kavra-deck", "1.0");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->latestVersion, "unknown (offline)");
  EXPECT_FALSE(r->updateAvailable);
  // The caller's version is kept in an offline answer too.
  EXPECT_EQ(r->currentVersion, "1.0");
}

TEST(GitHubChecker, ReleaseNotesTryBothTags) {
  const std::string v_tag = "https://gh.test/repos/acme/deck/releases/tags/v1.2.0";
  const std::string bare_tag = "https://gh.test/repos/acme/deck/releases/tags/1.2.0";
  struct Case {
    std::string name;
    std::map<std::string, Answer> answers;
    std::string notes;   // when it succeeds
    std::string error;   // when it fails
    // Pins when the search stops: 1 if the "v" tag settled the matter, 2 if the bare tag was tried
    // as well.
    size_t requests;
  };
  // A 404 or a 502 on the first tag moves on to the second. They differ at the end: two 404s give
  // empty notes without error, while a 502 followed by a 404 still reports the 502, so a server
  // failure is not mistaken for a release without notes.
  const std::vector<Case> cases = {
      {"v tag found", {{v_tag, {200, Release("v1.2.0")}}}, "notes of v1.2.0", "", 1},
      {"bare tag found", {{bare_tag, {200, Release("1.2.0")}}}, "notes of 1.2.0", "", 2},
      {"neither exists", {}, "", "", 2},
      {"a failure is remembered", {{v_tag, {502, ""}}}, "", "GitHub API returned HTTP 502 for tag v1.2.0", 2},
      {"a later failure wins", {{v_tag, {502, ""}}, {bare_tag, {0, "", true}}}, "", "connection refused", 2},
      {"a bad body stops at once", {{v_tag, {200, "nope"}}}, "", "failed to parse GitHub release: ", 1},
  };
  for (const auto& c : cases) {
    auto t = std::make_shared<FakeTransport>();
    t->answers = c.answers;
    // The spaces and the "v" are stripped first, then "v1.2.0" and "1.2.0" are built from the bare
    // version.
    auto r = GitHubChecker("acme", "deck", kGitHub, t).FetchReleaseNotes(" v1.2.0 ");
    // The empty error text marks success, not empty notes, because the "neither exists" row
    // succeeds with none.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, c.notes) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_THAT(r.error().message(), HasSubstr(c.error)) << c.name;
    }
    auto seen = t->Seen();
    ASSERT_EQ(seen.size(), c.requests) << c.name;
    EXPECT_EQ(seen[0].url, v_tag) << c.name;
    for (const auto& req : seen) EXPECT_EQ(req.header.Get("Accept"), "application/vnd.github.v3+json");
  }
  // " v " leaves nothing once the spaces and the "v" are gone, so it is refused before a request
  // is made.
  EXPECT_EQ(GitHubChecker("acme", "deck", kGitHub, nullptr).FetchReleaseNotes(" v ").error().message(), "empty version");
}

// The order of the program's check: hub and GitHub answers in every pairing.
TEST(CheckUpdateWithFallback, HubThenGitHub) {
  // The current version is 1.0.0 throughout, so 3.0.0 is an update and 1.0.0 is none.
  const std::string hub_new = HubAnswer("3.0.0", "https://kavra.ai/hub-3");
  const std::string hub_same = HubAnswer("1.0.0", "https://kavra.ai/hub-1");
  struct Case {
    std::string name;
    std::optional<Answer> hub;  // nullopt: no hub at all
    Answer github;
    std::string latest;  // of the result, or the error text
    bool fails = false;
  };
  // An offline GitHub counts as an answer, so with the hub down the result is "unknown (offline)"
  // and not an error. The hub's "no update" is returned only when GitHub fails. When both fail,
  // the message carries both causes.
  const std::vector<Case> cases = {
      {"hub has an update", Answer{200, hub_new}, {200, Release("v2.0.0")}, "3.0.0"},
      {"hub has none, GitHub has one", Answer{200, hub_same}, {200, Release("v2.0.0")}, "2.0.0"},
      {"hub http address refused, GitHub stands", Answer{200, HubAnswer("3.0.0", "http://kavra.ai/x")},
       {200, Release("v2.0.0")}, "2.0.0"},
      {"hub down, GitHub offline", Answer{0, "", true}, {0, "", true}, "unknown (offline)"},
      {"GitHub failed, hub answered", Answer{200, hub_same}, {500, ""}, "1.0.0"},
      {"both failed", Answer{503, ""}, {500, ""},
       "update check failed: hub mirror unavailable (hub release mirror returned HTTP 503) and GitHub unavailable "
       "(GitHub API returned HTTP 500 for acme/deck)",
       true},
      {"no hub, GitHub failed", std::nullopt, {500, ""},
       "update check failed via GitHub: GitHub API returned HTTP 500 for acme/deck", true},
  };
  for (const auto& c : cases) {
    auto t = std::make_shared<FakeTransport>();
    if (c.hub) t->answers[kHubLatest] = *c.hub;
    t->answers[kGitHubLatest] = c.github;
    HubReleaseChecker hub(kHub, t);
    GitHubChecker gh("acme", "deck", kGitHub, t);
    // The hub checker exists in every round; a null pointer is what tells the function there is no
    // hub.
    auto r = checkUpdateWithFallback("kavra-deck", "1.0.0", c.hub ? &hub : nullptr, gh);
    if (c.fails) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.latest) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->latestVersion, c.latest) << c.name;
    }
  }
}

TEST(SelfUpdater, AsksTheHubOnlyWhenTheEndpointNamesOne) {
  auto t = std::make_shared<FakeTransport>();
  t->answers[kHubLatest] = {200, HubAnswer("5.0.0", "https://hub.example.com:8443/deck-5")};
  t->answers[kGitHubLatest] = {200, Release("v2.0.0")};
  // The transport goes in twice, for the GitHub checker and for the updater's hub requests, so
  // that one list records both.
  SelfUpdater su(std::make_unique<GitHubChecker>("acme", "deck", kGitHub, t), "1.0.0", t);
  EXPECT_EQ(su.GetCurrentVersion(), "1.0.0");
  std::string endpoint = "  ";
  // The callback holds a reference to the local string, so changing the string changes what the
  // next check sees; the string must outlive those checks.
  su.EnableHubMirror([&endpoint] { return endpoint; });
  auto r = su.CheckUpdate();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "kavra-deck");
  EXPECT_EQ(r->latestVersion, "2.0.0");
  // One request means that an endpoint of spaces was treated as no hub, and not asked and then
  // skipped.
  EXPECT_EQ(t->Seen().size(), 1u);

  // Read afresh: the hub's own host on another port is an allowed download address.
  endpoint = "https://hub.example.com/";
  r = su.CheckUpdate();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->latestVersion, "5.0.0");
  EXPECT_EQ(r->downloadUrl, "https://hub.example.com:8443/deck-5");
}

TEST(NpmChecker, ChecksEachTool) {
  auto t = std::make_shared<FakeTransport>();
  // The scope's "@" and "/" stay unescaped in the path, so these keys must match it literally.
  t->answers["https://npm.test/@anthropic-ai/claude-code/latest"] = {200, R"({"version":"2.0.1"})"};
  t->answers["https://npm.test/@openai/codex/latest"] = {200, R"({"version":"v0.9.0"})"};
  t->answers["https://npm.test/@google/gemini-cli/latest"] = {500, ""};
  t->answers["https://npm.test/openclaw/latest"] = {0, "", true};
  NpmChecker npm("https://npm.test/", t);
  // openclaw is left out of the installed versions on purpose: it must still be checked and
  // reported, with an empty current version.
  auto all = npm.CheckAllTools({{"claude", "2.0.0"}, {"codex", "0.9.0"}, {"gemini", "1.0.0"}});
  // Must come first, because operator[] below would quietly add an empty entry for a missing tool.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all["claude"].name, "claude");
  EXPECT_EQ(all["claude"].latestVersion, "2.0.1");
  EXPECT_TRUE(all["claude"].updateAvailable);
  EXPECT_EQ(all["codex"].latestVersion, "v0.9.0");  // npm versions are kept as written
  EXPECT_FALSE(all["codex"].updateAvailable);
  // A reached registry that answers 500 gives "unknown"; an unreachable one, as for openclaw,
  // gives "unknown (offline)".
  EXPECT_EQ(all["gemini"].latestVersion, "unknown");
  EXPECT_EQ(all["gemini"].currentVersion, "1.0.0");
  EXPECT_EQ(all["openclaw"].latestVersion, "unknown (offline)");
  EXPECT_EQ(all["openclaw"].currentVersion, "");
  EXPECT_FALSE(all["openclaw"].updateAvailable);

  // Asked directly, the same 500 is an error; CheckAllTools is what turns it into "unknown".
  auto bad = npm.CheckUpdate("@google/gemini-cli", "1.0.0");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "npm registry returned HTTP 500 for package @google/gemini-cli");
}

TEST(CloudVersionChecker, SuccessNeedsTheFlagAndData) {
  const std::string url = "https://hub.example.com/api/v2/deck/tools/versions";
  struct Case {
    Answer answer;
    std::string error;  // empty: success
    size_t count = 0;
  };
  // An empty data object is a success with no versions, whereas a missing one is a failure even
  // when the flag is true. Data sent with a false flag is refused as well.
  const Case cases[] = {
      {{200, R"({"success":true,"data":{"claude":"2.0.0","codex":"0.9.0"}})"}, "", 2},
      {{200, R"({"success":true,"data":{}})"}, "", 0},
      {{200, R"({"success":false,"data":{"claude":"2.0.0"}})"}, "cloud endpoint returned unsuccessful response"},
      {{200, R"({"success":true})"}, "cloud endpoint returned unsuccessful response"},
      {{502, ""}, "cloud endpoint returned HTTP 502"},
      {{200, "<html>"}, "parse response: "},
      {{0, "", true}, "cloud version request failed: "},
  };
  for (const auto& c : cases) {
    auto t = std::make_shared<FakeTransport>();
    t->answers[url] = c.answer;
    CloudVersionChecker cloud("https://hub.example.com/", std::chrono::seconds(10), t);
    auto r = cloud.FetchAllVersions(Context());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->size(), c.count);
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_THAT(r.error().message(), HasSubstr(c.error));
    }
  }
  EXPECT_EQ(CloudVersionChecker("", std::chrono::seconds(10)).FetchAllVersions(Context()).error().message(),
            "cloud endpoint not configured");
  // The caller's cancellation reaches the request.
  std::stop_source stop;
  // Stopped before the call. The fake ignores the stop token and would answer 404, so the "context
  // canceled" text has to come from the code around the transport.
  stop.request_stop();
  auto t = std::make_shared<FakeTransport>();
  auto r = CloudVersionChecker(kHub, std::chrono::seconds(10), t).FetchAllVersions(Context(stop.get_token()));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("context canceled"));
}

TEST(ValidateMirrorDownloadURL, AllowList) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: allowed
  };
  // The scheme is compared without regard to case, but the hub's host is compared as written. A
  // name below the official domain needs a dot in front of it: "dl.kavra.ai" passes, while
  // "evilkavra.ai" merely ends in the same letters. The port plays no part.
  const Case cases[] = {
      {"https://kavra.ai/deck", nullptr},
      {"HTTPS://dl.kavra.ai/deck", nullptr},
      {"https://hub.example.com:9443/deck", nullptr},  // the hub's own host, another port
      {"http://kavra.ai/deck", "scheme \"http\" not allowed (must be https)"},
      {"https://evilkavra.ai/deck", "host \"evilkavra.ai\" is neither the mirror host nor an official release host"},
      {"https://kavra.ai.evil.com/deck",
       "host \"kavra.ai.evil.com\" is neither the mirror host nor an official release host"},
      {"https://HUB.example.com/deck", "host \"HUB.example.com\" is neither the mirror host nor an official release host"},
      {"https:///deck", "missing host"},
      {"https://kavra.ai/%zz", "unparseable URL: "},
  };
  for (const auto& c : cases) {
    // The official domain is passed in, so these rows do not depend on the build setting.
    auto r = validateMirrorDownloadURL(c.url, "https://hub.example.com", "kavra.ai");
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.url << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_THAT(r.error().message(), HasSubstr(c.error)) << c.url;
    }
  }
  // A hub endpoint without a host allows only the official domain.
  EXPECT_FALSE(validateMirrorDownloadURL("https://hub.example.com/x", "not a url", "kavra.ai"));
}

TEST(MatchesPlatformAsset, AsksForTheRealPlatform) {
  struct Case {
    const char* name;
    const char* os;
    const char* arch;
    bool want;
  };
  // Letter case is ignored, and "x64" and "aarch64" stand for amd64 and arm64. System and
  // architecture must both match, and the excluded endings win over a name that fits otherwise.
  const Case cases[] = {
      {"kavra-deck-linux-amd64", "linux", "amd64", true},
      {"Kavra-Deck-LINUX-X64.tar.gz", "linux", "amd64", true},
      {"kavra-deck-linux-amd64.sha256", "linux", "amd64", false},
      {"kavra-deck-linux-amd64.sig", "linux", "amd64", false},
      {"kavra-deck-linux-amd64.asc", "linux", "amd64", false},
      {"kavra-deck-linux-amd64.txt", "linux", "amd64", false},
      {"kavra-deck-windows-amd64.exe", "linux", "amd64", false},
      {"kavra-deck-linux-arm64", "linux", "amd64", false},
      {"kavra-deck-linux-arm64", "linux", "arm64", true},
      {"kavra-deck-linux-aarch64", "linux", "arm64", true},
      {"kavra-deck-linux-amd64", "linux", "arm64", false},
      {"Kavra-Deck-WINDOWS-AMD64.exe", "windows", "amd64", true},
      {"kavra-deck-linux-x64", "windows", "amd64", false},
  };
  for (const auto& c : cases) EXPECT_EQ(matchesPlatformAsset(c.name, c.os, c.arch), c.want) << c.name << " " << c.arch;
}

TEST(UpdateInfo, JSONLeavesOutEmptyAddressAndNotes) {
  UpdateInfo info{"claude", "1.0", "1.1", true, "", ""};
  // Comparing the whole text also pins the key order, which ordered_json keeps as inserted.
  EXPECT_EQ(ToJSON(info).dump(), R"({"name":"claude","currentVersion":"1.0","latestVersion":"1.1","updateAvailable":true})");
  info.downloadUrl = "https://x";
  info.releaseNotes = "n";
  EXPECT_EQ(ToJSON(info)["downloadUrl"], "https://x");
  EXPECT_EQ(ToJSON(info)["releaseNotes"], "n");
  // An empty version on either side means no update, even though the other side is present.
  EXPECT_FALSE(updateAvailable("2.0", ""));
  EXPECT_FALSE(updateAvailable("", "1.0"));
}

}  // namespace
}  // namespace deck::updater
