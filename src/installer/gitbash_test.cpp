/*
 * Runs the Git search against invented Windows machines, so it needs neither Windows nor Git.
 * FakeMachine turns a set of files, some variables and an optional git path into the three
 * functions LocateGit expects. The tests then check the system guard, the candidate order and the
 * choice between configured and detected paths.
 */
#include "installer/gitbash.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace deck::installer {
namespace {

// A machine of files and variables.
struct FakeMachine {
  std::set<std::string> files;
  std::map<std::string, std::string> env;
  std::string git_on_path;

  GitLocation locate(std::string_view goos = "windows") const {
    return LocateGit(
        goos,
        [this](std::string_view) -> Result<std::string> {
          // An empty git_on_path stands for a failed path search, which leaves OnPath false.
          if (git_on_path.empty()) return Fail(Error("not found"));
          return git_on_path;
        },
        [this](std::string_view p) { return files.count(std::string(p)) > 0; },
        [this](std::string_view n) {
          auto it = env.find(std::string(n));
          return it == env.end() ? std::string() : it->second;
        });
  }
};

TEST(GitBash, OffWindowsNothingIsFound) {
  // The same machine would yield a bash.exe under "windows"; only the system name makes the result
  // empty.
  FakeMachine m{{"C:\\Program Files\\Git\\bin\\bash.exe"}, {{"ProgramFiles", "C:\\Program Files"}}, "C:\\x\\cmd\\git.exe"};
  auto loc = m.locate("linux");
  EXPECT_EQ(loc.BashPath, "");
  EXPECT_EQ(loc.GitPath, "");
  EXPECT_FALSE(loc.OnPath);
  EXPECT_EQ(DetectGitBash().BashPath, "");  // this build is not Windows
}

TEST(GitBash, SearchOrder) {
  // Both folders hold bash.exe, and the one beside the git on the path must win over ProgramFiles.
  FakeMachine path_first{{"D:\\PortableGit\\bin\\bash.exe", "C:\\Program Files\\Git\\bin\\bash.exe"},
                         {{"ProgramFiles", "C:\\Program Files"}},
                         "D:\\PortableGit\\cmd\\git.exe"};
  auto a = path_first.locate();
  EXPECT_EQ(a.BashPath, "D:\\PortableGit\\bin\\bash.exe");
  EXPECT_EQ(a.Root, "D:\\PortableGit");
  EXPECT_EQ(a.GitPath, "D:\\PortableGit\\cmd\\git.exe");
  EXPECT_TRUE(a.OnPath);

  // The relative ProgramFiles value is ignored, and the search goes on to the scoop folder. As no
  // git is on the path, GitPath must come from cmd\git.exe under the root that was found.
  FakeMachine scoop{{"C:\\Users\\u\\scoop\\apps\\git\\current\\bin\\bash.exe",
                     "C:\\Users\\u\\scoop\\apps\\git\\current\\cmd\\git.exe"},
                    {{"USERPROFILE", "C:\\Users\\u"}, {"ProgramFiles", "relative\\dir"}}, ""};
  auto b = scoop.locate();
  EXPECT_EQ(b.BashPath, "C:\\Users\\u\\scoop\\apps\\git\\current\\bin\\bash.exe");
  EXPECT_EQ(b.GitPath, "C:\\Users\\u\\scoop\\apps\\git\\current\\cmd\\git.exe");
  EXPECT_FALSE(b.OnPath);

  // Both variables name C:\PF, and no file exists there.
  FakeMachine none{{}, {{"ProgramFiles", "C:\\PF"}, {"ProgramW6432", "C:\\PF"}}, ""};
  EXPECT_EQ(none.locate().BashPath, "");
}

TEST(GitBash, TheSettingKeepsAnExistingConfiguredPath) {
  auto exists = [](std::string_view p) { return p == "C:\\mine\\bash.exe"; };
  // Suppression is on, yet the configured path is returned because it exists.
  auto s = GitBashPathSetting("C:\\Git\\bin\\bash.exe", true, "C:\\mine\\bash.exe", exists);
  EXPECT_TRUE(s.set);
  EXPECT_EQ(s.value, "C:\\mine\\bash.exe");
  // A configured path that is gone counts as none, and nothing was detected to replace it.
  EXPECT_FALSE(GitBashPathSetting("", false, "C:\\gone\\bash.exe", exists).set);
  EXPECT_FALSE(GitBashPathSetting("C:\\Git\\bin\\bash.exe", true, "", exists).set);
  auto d = GitBashPathSetting("C:\\Git\\bin\\bash.exe", false, "C:\\gone", exists);
  EXPECT_EQ(d.value, "C:\\Git\\bin\\bash.exe");
}

}  // namespace
}  // namespace deck::installer
