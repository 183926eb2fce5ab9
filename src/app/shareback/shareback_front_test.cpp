#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/shareback/register.h"
#include "app/teampack/register.h"
#include "appconfig/settings.h"
#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/testutil.h"

namespace deck::app {
namespace {

shareBackEntry entry(Time expires) {
  shareBackEntry e;
  e.expires = expires;
  return e;
}

TEST(ShareBackState, ParksFourAndExpires) {
  shareBackState st;
  const Time t0 = Time::FromUnix(1767225600);
  for (int i = 0; i < 5; ++i) {
    st.put("t" + std::to_string(i), entry(t0 + std::chrono::minutes(10 + i)), t0 + std::chrono::seconds(i));
  }
  EXPECT_EQ(st.size(), 4u);
  EXPECT_FALSE(st.take("t0", t0)) << "the oldest preview made room for the fifth";
  ASSERT_TRUE(st.take("t1", t0));
  EXPECT_FALSE(st.take("t1", t0)) << "one token, one push";
  EXPECT_FALSE(st.take("t2", t0 + std::chrono::minutes(12))) << "expired";

  // A failed push puts the preview back, unless it had expired or the token is in use.
  auto e = st.take("t3", t0);
  ASSERT_TRUE(e);
  st.restore("t3", *e, t0);
  EXPECT_TRUE(st.take("t3", t0));
  st.restore("t3", entry(t0), t0);
  EXPECT_FALSE(st.take("t3", t0));
}

TEST(BundleIdentity, TermsOnceAndNotBlank) {
  auto id = bundleIdentity();
  for (const auto* list : {&id.Hostnames, &id.Usernames}) {
    for (size_t i = 0; i < list->size(); ++i) {
      EXPECT_FALSE((*list)[i].empty());
      for (size_t j = i + 1; j < list->size(); ++j) EXPECT_NE((*list)[i], (*list)[j]);
    }
  }
  EXPECT_FALSE(id.Hostnames.empty());
}

template <class T>
std::optional<Error> errorOf(const Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// The methods over a temporary home with one sub-agent of Claude Code, and
// a git program that cannot be run.
class ShareBackFront : public ::testing::Test {
 protected:
  void SetUp() override {
    savedHome_ = teampackHomeDir;
    savedTools_ = teampackInstalledTools;
    savedDir_ = teampackDir;
    savedGit_ = shareBackGit;
    savedNow_ = shareBackNow;
    const std::string home = tmp_.path() + "/home";
    std::filesystem::create_directories(home + "/.claude/agents");
    std::ofstream(home + "/.claude/agents/helper.md") << "Answer briefly.\n";
    teampackHomeDir = [home]() -> Result<std::string> { return home; };
    teampackInstalledTools = [](App*) { return std::vector<std::string>{"claude"}; };
    teampackDir = [this] { return tmp_.path() + "/teampack"; };
    shareBackGit = [](App*) {
      teampack::source::GitRunner git;
      git.GitBin = "/nonexistent/git";
      return git;
    };
    shareBackNow = [] { return Time::FromUnix(1767225600); };
  }
  void TearDown() override {
    teampackHomeDir = savedHome_;
    teampackInstalledTools = savedTools_;
    teampackDir = savedDir_;
    shareBackGit = savedGit_;
    shareBackNow = savedNow_;
    if (auto path = appconfig::SettingsPath()) std::remove(path->c_str());
  }
  testutil::TempDir tmp_{"shareback-front"};
  decltype(teampackHomeDir) savedHome_;
  decltype(teampackInstalledTools) savedTools_;
  decltype(teampackDir) savedDir_;
  decltype(shareBackGit) savedGit_;
  decltype(shareBackNow) savedNow_;
};

TEST_F(ShareBackFront, PreviewWithoutGitNamesTheBranchAfterUser) {
  auto list = ShareBackCandidates();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["id"], "agent:claude:helper");
  bind::Json draft = {{"repo", "git@host:team/pack.git"}, {"items", {"agent:claude:helper"}}};
  auto view = ShareBackPreview(draft);
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ((*view)["branch"], "deck/share/user/20260101-000000");
  // Git cannot be run: the push fails and the preview stays for another try.
  const std::string token = (*view)["token"];
  for (int i = 0; i < 2; ++i) {
    auto pushed = ShareBackPush(token);
    ASSERT_FALSE(pushed);
    EXPECT_TRUE(pushed.error().message().starts_with("git 操作失败: git clone")) << pushed.error().message();
  }
  EXPECT_EQ(ShareBackPush("nope").error().message(), "预览已失效或不存在(预览只保留 10 分钟)。请重新预览后再推送");
}

TEST_F(ShareBackFront, LockRefusesAllFour) {
  auto path = appconfig::SettingsPath();
  ASSERT_TRUE(path);
  ASSERT_TRUE(MkdirAll(ParentDir(*path)));
  ASSERT_TRUE(atomicfile::WriteFile(*path, R"({"appMode":"enduser"})", 0600));
  const std::vector<std::pair<std::string, std::optional<Error>>> calls = {
      {"ShareBackCandidates", errorOf(ShareBackCandidates())},
      {"ShareBackPreview", errorOf(ShareBackPreview(bind::Json::object()))},
      {"ShareBackPush", errorOf(ShareBackPush("x"))},
      {"ShareBackOpenPR", errorOf(ShareBackOpenPR("https://github.com/a/b"))},
  };
  for (const auto& [name, err] : calls) {
    ASSERT_TRUE(err) << name;
    EXPECT_TRUE(err->Is(errShareBackLocked())) << name << ": " << err->message();
  }
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() + "/teampack")) << "nothing was touched";
}

}  // namespace
}  // namespace deck::app
