#include "platform/winreg/winreg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/files.h"
#include "base/testutil.h"

namespace deck::platform::winreg {
namespace {

bool WriteFileForTest(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
  return static_cast<bool>(f);
}

TEST(Hive, ValuesKeysAndCaseInsensitiveNames) {
  testutil::TempDir dir;
  Hive hive(JoinPath(dir.path(), "hkcu.json"));
  EXPECT_TRUE(Is(hive.GetString("Environment", "Path").error(), ErrNotExist()));
  ASSERT_TRUE(hive.SetString("Environment", "Path", "/a:/b"));
  ASSERT_TRUE(hive.SetString("environment", "PATH", "/c"));  // same value, other spelling
  EXPECT_EQ(*hive.GetString("ENVIRONMENT", "path"), "/c");
  EXPECT_EQ(*hive.ValueNames("Environment"), std::vector<std::string>{"Path"});

  Value n;
  n.type = ValueType::kDword;
  n.num = 7;
  ASSERT_TRUE(hive.SetValue("Software/Classes\\kavra\\shell", "Flag", n));
  EXPECT_TRUE(hive.KeyExists("Software\\Classes"));  // parents made with the child
  EXPECT_EQ(hive.GetValue("Software\\Classes\\kavra\\shell", "flag")->num, 7u);
  EXPECT_FALSE(hive.GetString("Software\\Classes\\kavra\\shell", "Flag"));  // not a string
  EXPECT_EQ(*hive.SubKeys("software\\classes"), std::vector<std::string>{"kavra"});

  ASSERT_TRUE(hive.DeleteKey("Software\\Classes"));
  EXPECT_FALSE(hive.KeyExists("Software\\Classes\\kavra"));
  EXPECT_TRUE(hive.KeyExists("Software"));
  ASSERT_TRUE(hive.DeleteValue("Environment", "Path"));
  EXPECT_TRUE(Is(hive.DeleteValue("Environment", "Path").error(), ErrNotExist()));

  struct stat st {};
  ASSERT_EQ(::stat(hive.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds the tools' API keys
}

TEST(Hive, DamagedFileIsAnErrorNotAnEmptyHive) {
  testutil::TempDir dir;
  std::string path = JoinPath(dir.path(), "hkcu.json");
  ASSERT_TRUE(WriteFileForTest(path, "{broken"));
  Hive hive(path);
  EXPECT_FALSE(hive.GetString("Environment", "Path"));
  // A write must not silently replace what it could not read.
  EXPECT_FALSE(hive.SetString("Environment", "X", "1"));
}

TEST(Hive, BinaryAndOtherTypesRoundTripAndEmptyKeysExist) {
  testutil::TempDir dir;
  const std::string path = JoinPath(dir.path(), "hkcu.json");
  Hive hive(path);
  Value bin;
  bin.type = ValueType::kBinary;
  bin.bin = std::string("\x00\xff\x10", 3);
  Value none;
  none.type = ValueType::kRaw;
  none.rawType = 0;
  none.bin = "ab";
  ASSERT_TRUE(hive.SetValue("A\\B", "bin", bin));
  ASSERT_TRUE(hive.SetValue("A\\B", "none", none));
  Hive again(path);  // read back from the file
  auto b = again.GetValue("a\\b", "BIN");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->type, ValueType::kBinary);
  EXPECT_EQ(b->bin, bin.bin);
  auto n = again.GetValue("A\\B", "none");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->type, ValueType::kRaw);
  EXPECT_EQ(n->rawType, 0u);
  EXPECT_EQ(n->bin, "ab");

  ASSERT_TRUE(again.CreateKey("A\\C\\D"));
  EXPECT_TRUE(again.KeyExists("A\\C"));
  EXPECT_EQ(again.ValueNames("A\\C\\D")->size(), 0u);
  ASSERT_TRUE(again.CreateKey("a\\b"));  // existing: values stay
  EXPECT_TRUE(again.GetValue("A\\B", "bin"));
  EXPECT_FALSE(again.CreateKey(""));
}

TEST(ExpandEnvironmentStrings, KnownAndUnknownReferences) {
  auto restore = SetEnvLookupForTest(EnvFromMap({{"HOME", "/h"}, {"A", "x"}}));
  EXPECT_EQ(ExpandEnvironmentStrings("%HOME%/bin:%NOPE%/y:%A%%A%"), "/h/bin:%NOPE%/y:xx");
  EXPECT_EQ(ExpandEnvironmentStrings("100%"), "100%");
}

}  // namespace
}  // namespace deck::platform::winreg
