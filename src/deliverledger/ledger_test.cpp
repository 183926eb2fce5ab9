#include "deliverledger/ledger.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/testutil.h"

namespace deck::deliverledger {
namespace {

TEST(DeliverLedger, RecordsOneEntryPerPathNewestLast) {
  testutil::TempDir tmp("deliverledger");
  const std::string folder = tmp.path() + "/data/kavra-deck";
  auto store = Open(folder);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_TRUE((*store)->List().empty());
  EXPECT_FALSE(Exists(folder + "/deliver-ledger.json")) << "nothing written before a record";

  const Time t1 = Time::FromUnixMilli(1'700'000'000'120);
  ASSERT_TRUE((*store)->Record("/h/a.md", "h1", "pack", "claude", t1));
  ASSERT_TRUE((*store)->Record("/h/A.md", "h2", "pack", "", t1));
  ASSERT_TRUE((*store)->Record("/h/a.md", "h3", "market", "codex", Time()));
  auto list = (*store)->List();
  ASSERT_EQ(list.size(), 2u) << "paths that differ in case are two entries";
  EXPECT_EQ(list[0].Path, "/h/A.md");
  EXPECT_EQ(list[1].Path, "/h/a.md");
  EXPECT_EQ(list[1].Hash, "h3");
  EXPECT_EQ(list[1].Source, "market");
  EXPECT_FALSE(list[1].WrittenAt.IsZero()) << "a zero time means now";

  const std::string path = folder + "/deliver-ledger.json";
  auto doc = nlohmann::ordered_json::parse(*ReadFile(path));
  ASSERT_TRUE(doc.is_array());
  EXPECT_EQ(doc[0].dump(), R"({"path":"/h/A.md","hash":"h2","source":"pack","writtenAt":")" + FormatRFC3339Nano(t1) + "\"}");
  EXPECT_TRUE(FormatRFC3339Nano(t1).find(".12") != std::string::npos) << FormatRFC3339Nano(t1);
  EXPECT_EQ(doc[1]["toolId"], "codex");
  EXPECT_TRUE(ReadFile(path)->starts_with("[\n  {\n    \"path\""));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto again = Open(folder);
  ASSERT_TRUE(again);
  ASSERT_EQ((*again)->List().size(), 2u);
  EXPECT_EQ((*again)->List()[1].WrittenAt.UnixNano(), list[1].WrittenAt.UnixNano()) << "read back to the nanosecond";
}

TEST(DeliverLedger, AFileThatDoesNotDecodeIsSetAsideBeforeItIsReplaced) {
  testutil::TempDir tmp("deliverledger");
  const std::string path = tmp.path() + "/deliver-ledger.json";
  struct Case {
    std::string text;
    size_t kept;
  } cases[] = {
      {"{\"path\": \"x\"}", 0},
      {R"([{"path":"/a","hash":"1","source":"s","writtenAt":"2026-01-01T00:00:00Z"},{"path":7}])", 1},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(tmp.path());
    std::filesystem::create_directories(tmp.path());
    std::ofstream(path) << c.text;
    auto store = Open(tmp.path());
    ASSERT_TRUE(store) << c.text;
    EXPECT_EQ((*store)->List().size(), c.kept) << c.text;
    ASSERT_TRUE((*store)->Record("/b", "2", "s", "", Time()));
    auto copies = atomicfile::CorruptBackups(path);
    ASSERT_TRUE(copies);
    ASSERT_EQ(copies->size(), 1u) << c.text;
    EXPECT_EQ(*ReadFile(copies->front()), c.text);
    ASSERT_TRUE((*store)->Record("/c", "3", "s", "", Time()));
    EXPECT_EQ(atomicfile::CorruptBackups(path)->size(), 1u) << "only the damaged file is copied";
    EXPECT_EQ((*store)->List().size(), c.kept + 2);
  }
}

TEST(DeliverLedger, OpenFailsOnAFileItCannotRead) {
  testutil::TempDir tmp("deliverledger");
  std::filesystem::create_directories(tmp.path() + "/deliver-ledger.json");
  EXPECT_FALSE(Open(tmp.path()));
  std::ofstream(tmp.path() + "/plain") << "x";
  EXPECT_FALSE(Open(tmp.path() + "/plain/sub")) << "the folder cannot be made";
}

TEST(DeliverLedger, AFailedWriteKeepsTheEntryForTheNextRecord) {
  testutil::TempDir tmp("deliverledger");
  auto store = Open(tmp.path());
  ASSERT_TRUE(store);
  std::filesystem::create_directories(tmp.path() + "/deliver-ledger.json");
  EXPECT_FALSE((*store)->Record("/a", "1", "s", "", Time()));
  EXPECT_EQ((*store)->List().size(), 1u);
  std::filesystem::remove(tmp.path() + "/deliver-ledger.json");
  ASSERT_TRUE((*store)->Record("/b", "2", "s", "", Time()));
  EXPECT_EQ(nlohmann::json::parse(*ReadFile(tmp.path() + "/deliver-ledger.json")).size(), 2u);
}

}  // namespace
}  // namespace deck::deliverledger
