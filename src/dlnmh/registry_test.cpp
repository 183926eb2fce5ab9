#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/testutil.h"
#include "dlnmh/dlnmh.h"

namespace deck::dlnmh {
namespace {

const std::string kChromeKey = "Software\\Google\\Chrome\\NativeMessagingHosts\\com.ravozizu.nmh";
const std::string kChromeHosts = "Software\\Google\\Chrome\\NativeMessagingHosts";

class LinuxRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    reg_ = NewLinuxRegistry(linuxFolders(cfg(), home(), etc(), usr()));
  }
  std::string cfg() const { return tmp_.path() + "/home/.config"; }
  std::string home() const { return tmp_.path() + "/home"; }
  std::string etc() const { return tmp_.path() + "/etc"; }
  std::string usr() const { return tmp_.path() + "/usr"; }
  std::string chromeDir() const { return cfg() + "/google-chrome/NativeMessagingHosts"; }
  std::string chromeFile() const { return chromeDir() + "/com.ravozizu.nmh.json"; }
  void write(const std::string& path, const std::string& text) {
    ASSERT_TRUE(MkdirAll(ParentDir(path), 0755).has_value());
    ASSERT_TRUE(atomicfile::WriteFile(path, text, 0644).has_value());
  }

  testutil::TempDir tmp_;
  std::unique_ptr<Registry> reg_;
};

TEST_F(LinuxRegistryTest, TheKeyIsALinkItsValueWhereItPoints) {
  auto v = reg_->ReadDefault(RootCurrentUser, kChromeKey);
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(v->KeyExists);
  // The browser's folder is its key; keys above it have no folder of their own: they exist.
  EXPECT_FALSE(reg_->ReadDefault(RootCurrentUser, "Software\\Google\\Chrome")->KeyExists);
  EXPECT_TRUE(reg_->ReadDefault(RootCurrentUser, "Software\\Google")->KeyExists);
  EXPECT_FALSE(reg_->ReadDefault(RootCurrentUser, kChromeHosts)->KeyExists);

  ASSERT_TRUE(reg_->WriteDefault(kChromeKey, "/deck/nmh/com.ravozizu.nmh.json", false).has_value());
  EXPECT_TRUE(reg_->ReadDefault(RootCurrentUser, kChromeHosts)->KeyExists);
  v = reg_->ReadDefault(RootCurrentUser, kChromeKey);
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->KeyExists);
  EXPECT_TRUE(v->ValueExists);
  EXPECT_EQ(v->Value, "/deck/nmh/com.ravozizu.nmh.json");
  // A link of ours is replaced.
  ASSERT_TRUE(reg_->WriteDefault(kChromeKey, "/deck/nmh2/com.ravozizu.nmh.json", false).has_value());
  EXPECT_EQ(reg_->ReadDefault(RootCurrentUser, kChromeKey)->Value, "/deck/nmh2/com.ravozizu.nmh.json");
  EXPECT_EQ(ListDir(chromeDir())->size(), 1u);  // no temporary link left behind
}

TEST_F(LinuxRegistryTest, ARegularFileIsTheBrowsersOwnAndNeverReplaced) {
  write(chromeFile(), R"({"name":"com.ravozizu.nmh","path":"/opt/ravozizu/relay"})");
  auto v = reg_->ReadDefault(RootCurrentUser, kChromeKey);
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->ValueExists);
  EXPECT_EQ(v->Value, chromeFile());
  auto w = reg_->WriteDefault(kChromeKey, "/deck/m.json", false);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "dlnmh: refusing to replace the browser's own manifest \"" + chromeFile() + "\"");
  EXPECT_TRUE(reg_->DeleteDefault(kChromeKey).has_value());
  EXPECT_TRUE(reg_->DeleteKey(kChromeKey).has_value());
  EXPECT_TRUE(Lstat(chromeFile())->IsRegular());  // still there
  EXPECT_EQ(ReadFile(chromeFile()).value_or(""), R"({"name":"com.ravozizu.nmh","path":"/opt/ravozizu/relay"})");
}

TEST_F(LinuxRegistryTest, DeletingRemovesTheLinkAndTheFolderOnlyWhenEmpty) {
  ASSERT_TRUE(reg_->WriteDefault(kChromeKey, "/deck/m.json", false).has_value());
  write(chromeDir() + "/org.other.host.json", "{}");
  ASSERT_TRUE(reg_->DeleteKey(kChromeKey).has_value());
  EXPECT_FALSE(Lstat(chromeFile()).has_value());
  auto d = reg_->DeleteKey(kChromeHosts);
  ASSERT_FALSE(d.has_value());  // another host's manifest keeps the folder
  EXPECT_TRUE(dirExists(chromeDir()));
  ASSERT_EQ(::unlink((chromeDir() + "/org.other.host.json").c_str()), 0);
  ASSERT_TRUE(reg_->DeleteKey(kChromeHosts).has_value());
  EXPECT_FALSE(Exists(chromeDir()));
  // The browser's own folder goes only while it is empty.
  write(cfg() + "/google-chrome/Default/Preferences", "{}");
  EXPECT_FALSE(reg_->DeleteKey("Software\\Google\\Chrome").has_value());
  EXPECT_TRUE(dirExists(cfg() + "/google-chrome/Default"));
  ASSERT_EQ(::unlink((cfg() + "/google-chrome/Default/Preferences").c_str()), 0);
  ASSERT_EQ(::rmdir((cfg() + "/google-chrome/Default").c_str()), 0);
  EXPECT_TRUE(reg_->DeleteKey("Software\\Google\\Chrome").has_value());
  EXPECT_FALSE(Exists(cfg() + "/google-chrome"));
  EXPECT_TRUE(reg_->DeleteKey("Software\\Google").has_value());
  EXPECT_TRUE(reg_->DeleteKey(kChromeHosts).has_value());  // missing: success
  EXPECT_FALSE(reg_->DeleteKey("Software").has_value());
  EXPECT_FALSE(reg_->WriteDefault("Software\\Other\\com.ravozizu.nmh", "/x", false).has_value());
}

TEST_F(LinuxRegistryTest, MachineFoldersAndPolicies) {
  const std::string ffKey = "Software\\Mozilla\\NativeMessagingHosts\\com.ravozizu.nmh";
  EXPECT_FALSE(reg_->ReadDefault(RootLocalMachine, ffKey)->KeyExists);
  write(usr() + "/lib64/mozilla/native-messaging-hosts/com.ravozizu.nmh.json", "{}");
  auto v = reg_->ReadDefault(RootLocalMachine, ffKey);
  EXPECT_TRUE(v->ValueExists);
  EXPECT_EQ(v->Value, usr() + "/lib64/mozilla/native-messaging-hosts/com.ravozizu.nmh.json");
  EXPECT_FALSE(reg_->ReadDefault(RootLocalMachine32, ffKey)->KeyExists);

  write(etc() + "/opt/chrome/policies/managed/a.json",
        R"({"NativeMessagingUserLevelHosts": false, "NativeMessagingBlocklist": ["*"]})");
  write(etc() + "/opt/chrome/policies/managed/b.json", R"({"NativeMessagingAllowlist": [" com.ravozizu.nmh "]})");
  auto d = reg_->ReadDWord(RootLocalMachine, "Software\\Policies\\Google\\Chrome", "NativeMessagingUserLevelHosts");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, std::make_pair(0u, true));
  EXPECT_FALSE(reg_->ReadDWord(RootCurrentUser, "Software\\Policies\\Google\\Chrome", "NativeMessagingUserLevelHosts")
                   ->second);
  EXPECT_EQ(*reg_->ReadValueStrings(RootLocalMachine, "Software\\Policies\\Google\\Chrome\\NativeMessagingBlocklist"),
            std::vector<std::string>{"*"});
  EXPECT_EQ(*reg_->ReadValueStrings(RootLocalMachine, "Software\\Policies\\Google\\Chrome\\NativeMessagingAllowlist"),
            std::vector<std::string>{" com.ravozizu.nmh "});
  EXPECT_TRUE(reg_->ReadValueStrings(RootLocalMachine, "Software\\Policies\\Microsoft\\Edge\\NativeMessagingBlocklist")
                  ->empty());
}

TEST(ProcessLister, ReadsCommAndExe) {
  testutil::TempDir tmp;
  ASSERT_TRUE(MkdirAll(tmp.path() + "/42").has_value());
  ASSERT_TRUE(MkdirAll(tmp.path() + "/self").has_value());
  ASSERT_TRUE(atomicfile::WriteFile(tmp.path() + "/42/comm", "RavoZizu\n", 0644).has_value());
  ASSERT_EQ(::symlink("/opt/ravozizu/RavoZizu", (tmp.path() + "/42/exe").c_str()), 0);
  auto l = NewProcessLister(tmp.path())->List();
  ASSERT_TRUE(l.has_value());
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].Name, "RavoZizu");
  EXPECT_EQ((*l)[0].Path, "/opt/ravozizu/RavoZizu");
  auto real = NewProcessLister()->List();
  ASSERT_TRUE(real.has_value());
  EXPECT_FALSE(real->empty());
}

}  // namespace
}  // namespace deck::dlnmh
