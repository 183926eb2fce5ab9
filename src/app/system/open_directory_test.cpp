#include "app/system/open_directory.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/files.h"

namespace deck::app {
namespace {

// The file manager is whatever xdg-open finds on PATH: a fake one here
// records what it was asked to show.
TEST(OpenDirectory, CreatesTheFolderAndStartsTheFileManager) {
  char tmpl[] = "/tmp/opendir-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  const std::string bin = root + "/bin";
  std::filesystem::create_directories(bin);
  {
    std::ofstream script(bin + "/xdg-open");
    script << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << root << "/opened.tmp\"\nmv \"" << root << "/opened.tmp\" \""
           << root << "/opened\"\n";
  }
  std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (bin + ":" + saved).c_str(), 1);

  const std::string target = root + "/a/b";
  auto r = OpenDirectory(target);
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(target));

  std::string opened;
  for (int i = 0; i < 500 && opened.empty(); ++i) {
    if (auto text = ReadFile(root + "/opened")) opened = *text;
    else ::usleep(10000);
  }
  EXPECT_EQ(opened, target);
  std::filesystem::remove_all(root);
}

TEST(OpenDirectory, FolderThatCannotBeMadeIsAnError) {
  char tmpl[] = "/tmp/opendir-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  { std::ofstream(root + "/file") << "x"; }
  EXPECT_FALSE(OpenDirectory(root + "/file/sub").has_value());
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace deck::app
