/*
 * Checks how BuildPlan sorts a tool's routes into ordered steps and ordered skips for a given
 * environment. The table cases start from the same full tool on windows/amd64, change the
 * environment or the tool, and compare both lists. The other tests ask evaluate about single
 * routes, compare the reason texts that the table leaves out, and check plan lookups and the JSON
 * form. Nothing is really probed: the Env fields are set by hand, "no" rules routes out, and a
 * field left at its default rules out none.
 */
#include "installplan/plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace deck::installplan {
namespace {

using ::testing::ElementsAre;

// A tool with every route: vendor artifact with a mirror, winget, npm, Bun
// and a manual page.
ToolSpec FullSpec() {
  ToolSpec spec;
  spec.Tool = "claude";
  NativeSpec native;
  // An empty list is enough for the mirror route to be planned. What counts is that the function
  // is set: the case that assigns nullptr expects mirror:no-mirror.
  native.MirrorSources = [](const Artifact&, const Deps&) { return std::vector<MirrorSource>{}; };
  spec.Native = native;
  spec.WingetID = "Vendor.Tool";
  spec.NpmPackage = "@vendor/tool";
  spec.Bun = true;
  spec.ManualURL = "https://example.invalid/install";
  return spec;
}

// Sets the platform only. The probe fields keep their defaults, which the first table case expects
// to leave all six routes as steps.
Env Windows() {
  Env env;
  env.GOOS = "windows";
  env.GOARCH = "amd64";
  return env;
}

// Flattens the skips so that one vector comparison covers route, code and order. The reason text
// is dropped here and compared in separate tests.
std::vector<std::string> SkipCodes(const Plan& p) {
  std::vector<std::string> out;
  for (const auto& s : p.Skipped) out.push_back(s.ID + ":" + s.Code);
  return out;
}

// The change function edits the case's own Env and ToolSpec before the plan is built. It is a
// plain function pointer, so the lambdas in the table cannot capture anything.
struct PlanCase {
  const char* name;
  void (*change)(Env&, ToolSpec&);
  std::vector<std::string> steps;
  std::vector<std::string> skipped;  // id:code, in order
};

// A new case has to place all six routes, each in one of its two lists, because the test also
// checks that the sizes add up to 6. Both lists keep the order native, mirror, winget, npm, bun,
// manual.
const PlanCase kPlanCases[] = {
    {"nothing probed: every route the tool has is a step",
     [](Env&, ToolSpec&) {},
     {"native", "mirror", "winget", "npm", "bun", "manual"},
     {}},
    {"a tool with no route: six skips",
     [](Env&, ToolSpec& s) { s = ToolSpec{.Tool = "x"}; },
     {},
     {"native:no-native", "mirror:no-mirror", "winget:no-winget-id", "npm:no-npm-package", "bun:no-bun",
      "manual:no-manual"}},
    {"other platforms only",
     [](Env&, ToolSpec& s) { s.Native->Platforms = {"darwin/arm64", "linux/amd64"}; },
     {"winget", "npm", "bun", "manual"},
     {"native:platform", "mirror:platform"}},
    {"platform differing only in letter case does not fit",
     [](Env&, ToolSpec& s) { s.Native->Platforms = {"Windows/amd64"}; },
     {"winget", "npm", "bun", "manual"},
     {"native:platform", "mirror:platform"}},
    {"platform listed fits",
     [](Env&, ToolSpec& s) { s.Native->Platforms = {"linux/amd64", "windows/amd64"}; },
     {"native", "mirror", "winget", "npm", "bun", "manual"},
     {}},
    {"no official checksum: mirror is never a step, even with its blob reachable",
     [](Env& e, ToolSpec&) {
       // The metadata is what supplies the checksum, so losing it removes the mirror as well as
       // native. In the next case only OfficialBlob is down, and the mirror stays.
       e.OfficialMeta = "no";
       e.MirrorBlob = "yes";
     },
     {"winget", "npm", "bun", "manual"},
     {"native:official-unreachable", "mirror:no-official-hash"}},
    {"download server down: mirror still a step",
     [](Env& e, ToolSpec&) { e.OfficialBlob = "no"; },
     {"mirror", "winget", "npm", "bun", "manual"},
     {"native:official-unreachable"}},
    {"mirror down",
     [](Env& e, ToolSpec&) { e.MirrorBlob = "no"; },
     {"native", "winget", "npm", "bun", "manual"},
     {"mirror:mirror-unreachable"}},
    {"native without mirror sources",
     [](Env&, ToolSpec& s) { s.Native->MirrorSources = nullptr; },
     {"native", "winget", "npm", "bun", "manual"},
     {"mirror:no-mirror"}},
    {"not windows, whatever the winget id",
     [](Env& e, ToolSpec&) { e.GOOS = "linux"; },
     {"native", "mirror", "npm", "bun", "manual"},
     {"winget:not-windows"}},
    {"winget missing",
     [](Env& e, ToolSpec&) { e.Winget = "no"; },
     {"native", "mirror", "npm", "bun", "manual"},
     {"winget:winget-missing"}},
    {"registry down skips npm and bun, even with bun present",
     [](Env& e, ToolSpec&) {
       // The bun route needs the same registry, so a Bun that is already present does not save it
       // and it gets npm's code.
       e.NpmRegistry = "no";
       e.BunPresent = true;
     },
     {"native", "mirror", "winget", "manual"},
     {"npm:npm-unreachable", "bun:npm-unreachable"}},
    {"no node and none to download",
     [](Env& e, ToolSpec&) { e.NodeDist = "no"; },
     {"native", "mirror", "winget", "manual"},
     {"npm:node-unavailable", "bun:node-unavailable"}},
    {"node downloadable keeps npm",
     [](Env& e, ToolSpec&) { e.NodeDist = "yes"; },
     {"native", "mirror", "winget", "npm", "bun", "manual"},
     {}},
    {"node present although its download is down",
     [](Env& e, ToolSpec&) {
       // A Node that is present outweighs a failed download probe. In the case two above, NodeDist
       // is also "no" but NodePresent is false, and both npm and bun drop out.
       e.NodePresent = true;
       e.NodeDist = "no";
     },
     {"native", "mirror", "winget", "npm", "bun", "manual"},
     {}},
    {"no bun and none to download",
     [](Env& e, ToolSpec&) { e.BunDist = "no"; },
     {"native", "mirror", "winget", "npm", "manual"},
     {"bun:bun-unavailable"}},
    {"bun present although its download is down",
     [](Env& e, ToolSpec&) {
       // The same rule as for Node, but narrower: without BunPresent, a BunDist of "no" costs only
       // the bun route and npm stays.
       e.BunPresent = true;
       e.BunDist = "no";
     },
     {"native", "mirror", "winget", "npm", "bun", "manual"},
     {}},
    {"probes that answered yes rule nothing out",
     [](Env& e, ToolSpec&) {
       // Sets all seven probe fields at once. NodePresent and BunPresent stay false, so npm and
       // bun rest on their downloads here.
       e.OfficialMeta = e.OfficialBlob = e.MirrorBlob = e.Winget = e.NpmRegistry = e.NodeDist = e.BunDist = "yes";
     },
     {"native", "mirror", "winget", "npm", "bun", "manual"},
     {}},
};

// Env and spec are rebuilt in every round, so no case sees another's changes. The trace puts the
// case name into a failure message, which the shared EXPECT lines could not tell by themselves.
TEST(BuildPlan, Table) {
  for (const auto& c : kPlanCases) {
    SCOPED_TRACE(c.name);
    Env env = Windows();
    ToolSpec spec = FullSpec();
    c.change(env, spec);
    Plan p = BuildPlan(env, spec);
    EXPECT_EQ(p.IDs(), c.steps);
    EXPECT_EQ(SkipCodes(p), c.skipped);
    // Compared with the spec after the change, since the case with no route replaces the whole
    // tool and names it "x".
    EXPECT_EQ(p.Tool, spec.Tool);
    EXPECT_EQ(p.Env, env);
    // No route may vanish or appear twice: with the registry down, for example, there are 4 steps
    // and 2 skips.
    EXPECT_EQ(p.Steps.size() + p.Skipped.size(), 6u);
  }
}

TEST(BuildPlan, UnknownIdIsSkipped) {
  auto decided = evaluate("legacy", Windows(), FullSpec());
  // Has to be an ASSERT: if evaluate returned the other alternative, the std::get below would
  // throw.
  ASSERT_TRUE(std::holds_alternative<Skip>(decided));
  const Skip& s = std::get<Skip>(decided);
  EXPECT_EQ(s.ID, "legacy");
  EXPECT_EQ(s.Code, "unknown");
  EXPECT_EQ(s.Reason, (Text{"未知通道", "Unknown channel"}));
}

// One code can stand for several causes, so only the text shows the user which one applied.
TEST(BuildPlan, ReasonsTellTheSameCodeApart) {
  Env env = Windows();
  env.OfficialMeta = "no";
  auto meta = std::get<Skip>(evaluate("native", env, FullSpec()));
  // Cleared again so that the second call has the blob probe as its only cause.
  env.OfficialMeta = "";
  env.OfficialBlob = "no";
  auto blob = std::get<Skip>(evaluate("native", env, FullSpec()));
  EXPECT_EQ(meta.Code, blob.Code);
  EXPECT_EQ(meta.Reason, (Text{"现在连不上官方的版本信息", "The official version info is unreachable right now"}));
  EXPECT_EQ(blob.Reason,
            (Text{"现在连不上官方的下载服务器", "The official download server is unreachable right now"}));

  ToolSpec other = FullSpec();
  // The platform mismatch hits both routes, and each has to word it for what it delivers: an
  // installer or a mirrored file.
  other.Native->Platforms = {"linux/arm64"};
  auto native = std::get<Skip>(evaluate("native", Windows(), other));
  auto mirror = std::get<Skip>(evaluate("mirror", Windows(), other));
  EXPECT_EQ(native.Reason.EN, "The official installer does not support this OS or architecture");
  EXPECT_EQ(mirror.Reason.EN, "The mirrored file does not fit this OS or architecture");
}

// The PATH remark needs both WritesUserPath and a Windows GOOS, so each condition is also taken
// away on its own below. Full texts are compared, which means that rewording a reason breaks this
// test.
TEST(BuildPlan, PathSuffixOnlyOnWindowsForInstallersThatWriteIt) {
  ToolSpec spec = FullSpec();
  spec.Native->WritesUserPath = true;
  Plan p = BuildPlan(Windows(), spec);
  // Guards the fixed indexes below: only with all six steps is 0 native, 1 mirror and 3 npm.
  ASSERT_EQ(p.Steps.size(), 6u);
  EXPECT_EQ(p.Steps[0].Reason.ZH,
            "官方安装程序：下载后校验官方校验值再运行，装完自带自动更新；会把命令所在目录加入你的用户 PATH，取消或卸载时一并撤销");
  EXPECT_EQ(p.Steps[1].Reason.EN,
            "Same file from the China mirror, still checked against the official checksum; it adds the command "
            "folder to your user PATH, which is undone on cancel or uninstall");
  // The flag sits in the native spec, so the npm reason must not change with it.
  EXPECT_EQ(p.Steps[3].Reason.EN, "Install from the npm registry (through the configured mirror)");

  Env linux_env = Windows();
  linux_env.GOOS = "linux";
  Plan l = BuildPlan(linux_env, spec);
  EXPECT_EQ(l.Steps[0].Reason.EN,
            "Official installer: downloaded, checked against the official checksum, then run; it updates itself");

  spec.Native->WritesUserPath = false;
  EXPECT_EQ(BuildPlan(Windows(), spec).Steps[1].Reason.ZH, "国内镜像直接下载同一个文件，仍用官方校验值核对");
}

// Has looks at steps alone. Without its URL "manual" becomes a skip, and "legacy" is not in the
// plan at all; both give false.
TEST(Plan, HasAndIDs) {
  Plan with = BuildPlan(Windows(), FullSpec());
  EXPECT_TRUE(with.Has("manual"));
  EXPECT_TRUE(with.Has("native"));
  ToolSpec spec = FullSpec();
  spec.ManualURL.clear();
  Plan without = BuildPlan(Windows(), spec);
  EXPECT_FALSE(without.Has("manual"));
  EXPECT_FALSE(without.Has("legacy"));
  EXPECT_THAT(without.IDs(), ElementsAre("native", "mirror", "winget", "npm", "bun"));
}

TEST(Plan, JSONWritesEveryEnvKeyAndNullLists) {
  Env env = Windows();
  env.NodePresent = true;
  // A tool without routes yields no steps and six skips, which exercises the empty form of one
  // list and the filled form of the other.
  Plan p = BuildPlan(env, ToolSpec{.Tool = "x"});
  nlohmann::ordered_json j = p;
  EXPECT_EQ(json::Marshal(j["env"], {.indent = ""}),
            R"({"goos":"windows","goarch":"amd64","officialMeta":"","officialBlob":"","mirrorBlob":"","winget":"",)"
            R"("npmRegistry":"","nodePresent":true,"nodeDist":"","bunPresent":false,"bunDist":""})");
  // An empty list is written as null, not as [], so a reader has to accept null for both keys.
  EXPECT_TRUE(j["steps"].is_null());
  ASSERT_EQ(j["skipped"].size(), 6u);
  EXPECT_EQ(json::Marshal(j["skipped"][0], {.indent = ""}),
            R"({"id":"native","code":"no-native","reason":{"zh":"这个工具没有官方安装程序","en":"This tool has no official installer"}})");

  // The mirror image of the plan above: now the skipped list is the empty one.
  Plan all = BuildPlan(env, FullSpec());
  nlohmann::ordered_json k = all;
  EXPECT_TRUE(k["skipped"].is_null());
  EXPECT_EQ(k["steps"].size(), 6u);
  EXPECT_EQ(k["steps"][5]["id"], "manual");
}

}  // namespace
}  // namespace deck::installplan
