#include "bundle/remove.h"

#include <gtest/gtest.h>

#include <set>

#include "base/files.h"
#include "base/testutil.h"

namespace deck::bundle {
namespace {

// Libraries with the ids they hold; a deletion of an id in `broken` fails.
struct FakeLibraries {
  std::set<std::string> mcp, prompts, presets;
  std::set<std::string> broken;
  std::vector<std::string> calls;

  ImportDeleters deleters() {
    auto erase = [this](std::set<std::string>& lib, std::string key, const char* missing) -> Result<void> {
      calls.push_back(key);
      if (broken.contains(key)) return Fail("failed to delete prompt: permission denied");
      if (!lib.erase(key)) return Fail(std::string(missing) + key);
      return {};
    };
    return ImportDeleters{
        [this, erase](std::string_view id) { return erase(mcp, std::string(id), "preset not found: "); },
        [this, erase](std::string_view id) { return erase(prompts, std::string(id), "prompt not found: "); },
        [this, erase](std::string_view tool, std::string_view id) -> Result<void> {
          calls.push_back(std::string(tool) + "/" + std::string(id));
          if (!presets.erase(std::string(tool) + "/" + std::string(id))) return Fail(ErrNotExist());
          return {};
        },
    };
  }
};

ImportedRef ref(std::string type, std::string name, std::string local = "", std::string tool = "") {
  return ImportedRef{std::move(type), std::move(name), std::move(local), std::move(tool)};
}

std::vector<std::string> names(const std::vector<ImportedRef>& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) out.push_back(r.Name);
  return out;
}

TEST(RemoveImport, SortsReferencesAndForgetsTheRecord) {
  testutil::TempDir dir;
  ProvenanceStore store(dir.path() + "/bundle-imports.json");
  ImportRecord rec;
  rec.BundleName = "kit";
  rec.Items = {ref("config-preset", "cfg", "c1", "claude"), ref("mcp", "db", "m1"), ref("skill", "Review", "review"),
               ref("permissions", "rules"), ref("prompt", "no id"), ref("artifact", "art", "a1"),
               ref("artifact", "ws", "a2", "workstation")};
  auto added = store.Add(Now(), rec);
  ASSERT_TRUE(added);

  FakeLibraries libs;
  libs.presets = {"claude/c1", "workstation/a2"};  // the MCP preset was deleted by hand
  auto got = RemoveImport(store, added->ID, libs.deleters());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(names(got->Removed), (std::vector<std::string>{"cfg", "db", "ws"}));
  EXPECT_EQ(names(got->Manual), (std::vector<std::string>{"Review", "rules", "no id", "art"}));
  EXPECT_TRUE(got->Failed.empty());
  EXPECT_TRUE(libs.presets.empty());
  EXPECT_EQ(libs.calls, (std::vector<std::string>{"claude/c1", "m1", "workstation/a2"}));
  EXPECT_TRUE(store.List()->empty());

  auto again = RemoveImport(store, added->ID, libs.deleters());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "import record not found: file does not exist");
}

TEST(RemoveImport, AFailureKeepsTheRecordForASecondTry) {
  testutil::TempDir dir;
  ProvenanceStore store(dir.path() + "/bundle-imports.json");
  ImportRecord rec;
  rec.BundleName = "kit";
  rec.Items = {ref("prompt", "Greeting", "p1"), ref("mcp", "db", "m1")};
  auto added = store.Add(Now(), rec);
  ASSERT_TRUE(added);

  FakeLibraries libs;
  libs.prompts = {"p1"};
  libs.mcp = {"m1"};
  libs.broken = {"p1"};
  auto first = RemoveImport(store, added->ID, libs.deleters());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Failed, (std::vector<std::string>{"prompt \"Greeting\": failed to delete prompt: permission denied"}));
  EXPECT_EQ(names(first->Removed), (std::vector<std::string>{"db"}));
  ASSERT_TRUE(store.Get(added->ID));

  libs.broken.clear();
  auto second = RemoveImport(store, added->ID, libs.deleters());
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->Failed.empty());
  EXPECT_EQ(names(second->Removed), (std::vector<std::string>{"Greeting", "db"}));  // db is gone either way
  EXPECT_FALSE(store.Get(added->ID));
}

}  // namespace
}  // namespace deck::bundle
