#include "localstack/store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/testutil.h"

namespace deck::localstack {
namespace {

Time at(int64_t sec, int64_t nsec = 0) { return Time::FromUnix(sec, nsec); }

std::string fileOf(const Store& s) { return ReadFile(s.Path()).value_or("<missing>"); }

TEST(Store, OneObjectPerFolder) {
  testutil::TempDir tmp;
  auto a = NewStore(tmp.path() + "/localstack");
  auto b = NewStore(tmp.path() + "/localstack/");
  auto c = NewStore(tmp.path() + "/other");
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), c.get());
  EXPECT_EQ(a->Dir(), tmp.path() + "/localstack");
  EXPECT_EQ(a->Path(), tmp.path() + "/localstack/localstack-state.json");
}

TEST(Store, FileLayoutModesAndOrder) {
  testutil::TempDir tmp;
  auto s = NewStore(tmp.path() + "/data/localstack");
  EXPECT_EQ(fileOf(*s), "<missing>");
  EXPECT_TRUE(s->Snapshot().Created.empty());
  ASSERT_TRUE(s->RecordWeightsSource("qwen3-4b-q4km", "/mnt/w/Qwen3-4B.gguf"));
  ASSERT_TRUE(s->RecordVerified("deck-qwen3-4b", at(1760000000, 250000000)));
  ASSERT_TRUE(s->RecordVerified("deck-a", at(1760000001)));
  ASSERT_TRUE(s->RecordCreated("deck-qwen3-4b", "ollama", at(1759990000, 120000000)));
  ASSERT_TRUE(s->update([](State& st) { st.Backups.push_back("b-1"); }));
  EXPECT_EQ(fileOf(*s), R"({
  "created": [
    {
      "tag": "deck-qwen3-4b",
      "runtime": "ollama",
      "at": "2025-10-09T06:06:40.12Z"
    }
  ],
  "verified": {
    "deck-a": "2025-10-09T08:53:21Z",
    "deck-qwen3-4b": "2025-10-09T08:53:20.25Z"
  },
  "backups": [
    "b-1"
  ],
  "weights": {
    "qwen3-4b-q4km": "/mnt/w/Qwen3-4B.gguf"
  }
}
)");
  struct stat st {};
  ASSERT_EQ(::stat(s->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(s->Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(Store, CreatedVerifiedAndWeights) {
  testutil::TempDir tmp;
  auto s = NewStore(tmp.path());
  ASSERT_TRUE(s->RecordCreated("deck-x", "ollama", at(100)));
  ASSERT_TRUE(s->RecordCreated("deck-y", "ollama", at(150)));
  ASSERT_TRUE(s->RecordCreated("deck-x", "lmstudio", at(200)));
  State st = s->Snapshot();
  ASSERT_EQ(st.Created.size(), 2u);
  EXPECT_EQ(st.Created[0].Tag, "deck-x");
  EXPECT_EQ(st.Created[0].Runtime, "lmstudio");
  EXPECT_EQ(st.Created[0].At, at(200));
  EXPECT_TRUE(s->WasCreated("deck-x"));
  EXPECT_FALSE(s->WasCreated("deck-z"));

  ASSERT_TRUE(s->RecordVerified("deck-x", at(300)));
  ASSERT_TRUE(s->RecordWeightsSource("model-x", "/w/x.gguf"));
  EXPECT_TRUE(s->IsVerified("deck-x"));
  ASSERT_TRUE(s->ForgetCreated("deck-x"));
  EXPECT_FALSE(s->WasCreated("deck-x"));
  EXPECT_FALSE(s->IsVerified("deck-x"));
  EXPECT_TRUE(s->WasCreated("deck-y"));
  // The picked file of the model stays.
  EXPECT_EQ(s->WeightsSource("model-x"), "/w/x.gguf");
  EXPECT_EQ(s->WeightsSource("model-y"), "");
}

TEST(Store, DamagedFileIsSetAsideThenReadAsEmpty) {
  testutil::TempDir tmp;
  atomicfile::ResetNotes();
  auto s = NewStore(tmp.path());
  ASSERT_TRUE(atomicfile::WriteFile(s->Path(), "{", 0600));
  EXPECT_TRUE(s->Snapshot().Created.empty());
  auto copies = atomicfile::CorruptBackups(s->Path());
  ASSERT_TRUE(copies);
  ASSERT_EQ(copies->size(), 1u);
  EXPECT_EQ(ReadFile((*copies)[0]).value_or(""), "{");
  bool noted = false;
  for (const auto& n : atomicfile::Recovered()) noted = noted || n.Path == s->Path();
  EXPECT_TRUE(noted);

  ASSERT_TRUE(s->RecordVerified("deck-a", at(1760000000)));
  EXPECT_EQ(fileOf(*s), "{\n  \"verified\": {\n    \"deck-a\": \"2025-10-09T08:53:20Z\"\n  }\n}\n");
  // Reading the damaged file again made no second copy.
  EXPECT_EQ(atomicfile::CorruptBackups(s->Path())->size(), 1u);
}

TEST(Store, DamagedFileThatCannotBeSetAsideIsNotOverwritten) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  testutil::TempDir tmp;
  auto s = NewStore(tmp.path() + "/ro");
  ASSERT_TRUE(MkdirAll(s->Dir(), 0755));
  ASSERT_TRUE(atomicfile::WriteFile(s->Path(), "not json", 0600));
  ASSERT_EQ(::chmod(s->Dir().c_str(), 0555), 0);
  auto r = s->RecordVerified("deck-a", at(1));
  ::chmod(s->Dir().c_str(), 0755);
  EXPECT_FALSE(r);
  EXPECT_EQ(fileOf(*s), "not json");
}

TEST(Store, UnreadableFileIsNotOverwritten) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  testutil::TempDir tmp;
  auto s = NewStore(tmp.path() + "/unreadable");
  ASSERT_TRUE(s->RecordVerified("deck-a", at(1)));
  ASSERT_EQ(::chmod(s->Path().c_str(), 0), 0);
  EXPECT_TRUE(s->Snapshot().Verified.empty());
  EXPECT_FALSE(s->RecordVerified("deck-b", at(2)));
  ::chmod(s->Path().c_str(), 0600);
  EXPECT_EQ(s->Snapshot().Verified.size(), 1u);
}

TEST(Store, ConcurrentWritersKeepEveryChange) {
  testutil::TempDir tmp;
  auto s = NewStore(tmp.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) (void)s->RecordVerified("deck-" + std::to_string(t * 10 + i), at(i));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(s->Snapshot().Verified.size(), 40u);
}

}  // namespace
}  // namespace deck::localstack
