#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "deeplink/server.h"
#include "platform/winreg/winreg.h"

namespace deck::deeplink {
namespace {

namespace fs = std::filesystem;

TEST(Register, HiveValuesAndDesktopEntryWrittenOnce) {
  char tmpl[] = "/tmp/deeplink_register_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("APPDATA", (root + "/roam").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
  ::setenv("PATH", (root + "/nobin").c_str(), 1);  // no xdg-mime: the entry alone

  const std::string exe = "/opt/Kavra Deck/kavra-deck";
  ASSERT_TRUE(Register(exe));
  auto hive = platform::winreg::CurrentUser();
  EXPECT_EQ(hive.GetString("Software\\Classes\\deck", "").value(), "URL:Kavra Deck Protocol");
  EXPECT_EQ(hive.GetString("Software\\Classes\\deck", "URL Protocol").value(), "");
  EXPECT_EQ(hive.GetString("Software\\Classes\\deck\\DefaultIcon", "").value(), exe + ",0");
  EXPECT_EQ(hive.GetString("Software\\Classes\\deck\\shell\\open\\command", "").value(), "\"" + exe + "\" \"%1\"");

  const std::string desktop = root + "/data/applications/kavra-deck-url.desktop";
  auto text = ReadFile(desktop).value();
  EXPECT_NE(text.find("\nExec=\"/opt/Kavra Deck/kavra-deck\" %u\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/deck;\n"), std::string::npos);
  EXPECT_NE(text.find("\nNoDisplay=true\n"), std::string::npos);

  // A second start with the same path rewrites nothing.
  struct stat before {}, after {};
  ASSERT_EQ(::stat(desktop.c_str(), &before), 0);
  ASSERT_EQ(::stat(hive.path().c_str(), &after), 0);
  const auto hive_ino = after.st_ino;
  ASSERT_TRUE(Register(exe));
  ASSERT_EQ(::stat(desktop.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(::stat(hive.path().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, hive_ino);

  // Characters the Exec quoting reserves are escaped; a path with a line break is refused.
  ASSERT_TRUE(Register("/opt/a$b\"c%d/kd"));
  EXPECT_NE(ReadFile(desktop).value().find("Exec=\"/opt/a\\\\$b\\\\\"c%%d/kd\" %u"), std::string::npos);
  EXPECT_FALSE(Register("/opt/x\n/kd"));

  ::setenv("PATH", saved_path.c_str(), 1);
  ::unsetenv("APPDATA");
  ::unsetenv("XDG_DATA_HOME");
  fs::remove_all(root);
}

}  // namespace
}  // namespace deck::deeplink
