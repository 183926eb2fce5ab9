/*
 * Checks the mirror's target lists, its decision rules and the combined probe run. The first test
 * compares exact URLs built from environment overrides, the second feeds hand-made probes to
 * DecideMirror, and the third probes a local server that plays the mirror while the official
 * sources point at a local port where no answer is expected. Each override lasts until its
 * EnvLookupRestore leaves scope.
 */
#include "installer/mirror.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/files.h"
#include "platform/http/client_test_util.h"

namespace deck::installer {
namespace {

namespace ct = platform::http::clienttest;

using Ids = std::vector<std::string>;

// The remaining fields stay blank because DecideMirror reads only ID and OK.
std::vector<SourceProbe> probes(bool npm, bool node, bool bun) {
  return {{"npm", "", npm, 0, ""}, {"node", "", node, 0, ""}, {"bun", "", bun, 0, ""}};
}

TEST(MirrorTargets, OfficialAndMirrorAskTheSameFilesOfThePinnedReleases) {
  // The bases end in two, no and one slash on purpose: the expected URLs below must come out with
  // single slashes whichever way a base was written.
  EnvLookupRestore env = SetEnvLookupForTest(EnvFromMap({{"KAVRA_NPM_REGISTRY_URL", "http://127.0.0.1:7/reg//"},
                                                         {"KAVRA_NODE_DIST_URL", "http://127.0.0.1:8"},
                                                         {"KAVRA_BUN_DIST_URL", "http://127.0.0.1:9/"},
                                                         {"KAVRA_CN_MIRROR_URL", "http://127.0.0.1:6/"}}));
  const auto official = OfficialProbeTargets();
  ASSERT_EQ(official.size(), 3u);
  EXPECT_EQ(official[0].ID, "npm");
  EXPECT_EQ(official[0].URL, "http://127.0.0.1:7/reg/");
  EXPECT_EQ(official[1].ID, "node");
  EXPECT_EQ(official[1].URL, "http://127.0.0.1:8/dist/v24.21.0/SHASUMS256.txt");
  EXPECT_EQ(official[2].ID, "bun");
  EXPECT_EQ(official[2].URL, "http://127.0.0.1:9/oven-sh/bun/releases/download/bun-v1.4.2/SHASUMS256.txt");

  // The registry root has no trailing slash, as stored settings are compared with it; only the
  // probe target adds one.
  EXPECT_EQ(cnNpmRegistry(), "http://127.0.0.1:6");
  const auto mirror = MirrorProbeTargets();
  ASSERT_EQ(mirror.size(), 3u);
  EXPECT_EQ(mirror[0].URL, "http://127.0.0.1:6/");
  EXPECT_EQ(mirror[1].URL, "http://127.0.0.1:6/-/binary/node/v24.21.0/SHASUMS256.txt");
  EXPECT_EQ(mirror[2].URL, "http://127.0.0.1:6/-/binary/bun/bun-v1.4.2/SHASUMS256.txt");
  EXPECT_EQ((Ids{mirror[0].ID, mirror[1].ID, mirror[2].ID}), (Ids{"npm", "node", "bun"}));
}

TEST(DecideMirror, ChangesOnlyFailedSourcesWhoseMirrorAnswers) {
  struct Case {
    const char* name;
    std::vector<SourceProbe> official, mirror;
    bool npm, node, bun;
    Ids failed, unfixable;
  };
  // The expected ID lists are alphabetical, since DecideMirror sorts them: bun comes before node
  // and npm although the probes run npm, node, bun.
  const Case cases[] = {
      {"all official up", probes(true, true, true), probes(false, false, false), false, false, false, {}, {}},
      {"all down, mirror up", probes(false, false, false), probes(true, true, true), true, true, true,
       {"bun", "node", "npm"}, {}},
      {"node and bun down, only bun mirror", probes(true, false, false), probes(true, false, true), false, false, true,
       {"bun", "node"}, {"node"}},
      {"all down, mirror down", probes(false, false, false), probes(false, false, false), false, false, false,
       {"bun", "node", "npm"}, {"bun", "node", "npm"}},
      {"mirror probe missing an id", probes(false, true, true), {{"node", "", true, 0, ""}}, false, false, false,
       {"npm"}, {"npm"}},
  };
  for (const Case& c : cases) {
    const MirrorDecision d = DecideMirror(c.official, c.mirror);
    EXPECT_EQ(d.npm, c.npm) << c.name;
    EXPECT_EQ(d.node, c.node) << c.name;
    EXPECT_EQ(d.bun, c.bun) << c.name;
    EXPECT_EQ(d.failed, c.failed) << c.name;
    EXPECT_EQ(d.unfixable, c.unfixable) << c.name;
  }
}

TEST(MirrorProbeAll, SixTargetsInOneRunSplitIntoOfficialAndMirror) {
  ct::TestServer mirror([](int fd, const ct::Request& req) {
    // Only the Bun path is refused, so the one server gives both outcomes: npm and node can be
    // changed over, bun cannot.
    if (req.path.find("/-/binary/bun/") == 0) return ct::WriteAll(fd, ct::Response(403, "Forbidden", {}, ""));
    return ct::WriteAll(fd, ct::Response(206, "Partial Content", {}, std::string(2048, 'x')));
  });
  EnvLookupRestore env = SetEnvLookupForTest(EnvFromMap({{"KAVRA_NPM_REGISTRY_URL", "http://127.0.0.1:1"},
                                                         {"KAVRA_NODE_DIST_URL", "http://127.0.0.1:1"},
                                                         {"KAVRA_BUN_DIST_URL", "http://127.0.0.1:1"},
                                                         {"KAVRA_CN_MIRROR_URL", mirror.Url("")}}));
  const MirrorProbes got = defaultMirrorProbeAll(Context());
  ASSERT_EQ(got.official.size(), 3u);
  ASSERT_EQ(got.mirror.size(), 3u);
  for (const SourceProbe& p : got.official) {
    EXPECT_FALSE(p.OK) << p.ID;
    EXPECT_FALSE(p.Err.empty()) << p.ID;
  }
  EXPECT_TRUE(got.mirror[0].OK);
  EXPECT_TRUE(got.mirror[1].OK);
  EXPECT_FALSE(got.mirror[2].OK);
  // The error carries the reason phrase of the status line, not the number 403.
  EXPECT_EQ(got.mirror[2].Err, "HTTP Forbidden");

  Ids paths;
  for (const auto& r : mirror.requests()) paths.push_back(r.path);
  // Sorted because the order in which the probes arrive is not under test. The exact list also
  // shows that each mirror target was asked once and that no official one reached this server.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (Ids{"/", "/-/binary/bun/bun-v1.4.2/SHASUMS256.txt", "/-/binary/node/v24.21.0/SHASUMS256.txt"}));

  // All three official sources failed, so the mirror's answers alone decide: two change over and
  // bun stays unfixable.
  const MirrorDecision d = DecideMirror(got.official, got.mirror);
  EXPECT_TRUE(d.npm && d.node && !d.bun);
  EXPECT_EQ(d.unfixable, Ids{"bun"});
}

}  // namespace
}  // namespace deck::installer
