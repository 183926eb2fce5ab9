#include "presence/presence.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "base/testutil.h"

namespace deck::presence {
namespace {

void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
}

std::string recordText(std::string_view product, const Time& hb, int64_t pid = 0, int schema = 1) {
  nlohmann::ordered_json j{{"schema", schema}, {"product", product}, {"pid", pid},
                           {"heartbeatAt", FormatRFC3339Nano(hb)}, {"endpoints", nlohmann::ordered_json::object()},
                           {"provides", {"x.cap"}}};
  return json::Marshal(j);
}

TEST(PIDAlive, OwnProcessInitAndReapedChild) {
  EXPECT_TRUE(PIDAlive(getpid()));
  EXPECT_TRUE(PIDAlive(1));  // another user's process still counts
  EXPECT_FALSE(PIDAlive(0));
  EXPECT_FALSE(PIDAlive(-5));
  EXPECT_FALSE(PIDAlive(int64_t{1} << 40));
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_FALSE(PIDAlive(child));
}

TEST(IsLive, HeartbeatWindowPidAndZeroTime) {
  const Time t = Time::FromUnix(1700000000, 5);
  const PIDTest dead = [](int64_t) { return false; };
  const PIDTest alive = [](int64_t) { return true; };
  struct Case {
    const char* name;
    Time hb;
    int64_t pid;
    PIDTest test;
    Time now;
    bool want;
  };
  const Case cases[] = {
      {"exactly 45 s, no pid", t, 0, dead, t + std::chrono::seconds(45), true},
      {"exactly 45 s, running", t, 42, alive, t + std::chrono::seconds(45), true},
      {"45 s + 1 ns, no pid", t, 0, alive, t + std::chrono::seconds(45) + std::chrono::nanoseconds(1), false},
      {"45 s + 1 ns, running", t, 42, alive, t + std::chrono::seconds(45) + std::chrono::nanoseconds(1), false},
      {"future heartbeat", t + std::chrono::hours(1), 0, dead, t, true},
      {"pid 0 needs no test", t, 0, nullptr, t, true},
      {"negative pid", t, -3, dead, t, true},
      {"pid without a test", t, 42, nullptr, t, true},
      {"process gone", t, 42, dead, t, false},
      {"zero heartbeat", Time(), 0, alive, t, false},
  };
  for (const auto& c : cases) {
    Record r;
    r.HeartbeatAt = c.hb;
    r.PID = c.pid;
    EXPECT_EQ(IsLive(c.now, c.test, r), c.want) << c.name;
  }
}

TEST(ValidProduct, Bytes) {
  EXPECT_TRUE(validProduct("deck"));
  EXPECT_TRUE(validProduct("local-models_2"));
  EXPECT_TRUE(validProduct(std::string(64, 'a')));
  EXPECT_FALSE(validProduct(std::string(65, 'a')));
  for (const char* bad : {"", "Deck", "a.b", "a b", "数据", "a/b"}) EXPECT_FALSE(validProduct(bad)) << bad;
}

TEST(WriteRemove, FileModeKeysInOrderAndInvalidIds) {
  testutil::TempDir tmp;
  const std::string dir = tmp.path() + "/presence";
  Record r;
  r.Product = "deck";
  r.Version = "v1";
  r.PID = 77;
  r.DeviceID = "abc";
  r.StartedAt = Time::FromUnix(1700000000, 120000000);
  r.HeartbeatAt = Time::FromUnix(1700000015);
  r.Provides = {"llm.gateway"};
  r.Deeplink = "deck://";
  ASSERT_TRUE(Write(dir, r));
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/deck.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto text = ReadFile(dir + "/deck.json");
  ASSERT_TRUE(text);
  auto doc = json::Unmarshal(*text);
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "product", "version", "pid", "device_id", "startedAt",
                                            "heartbeatAt", "endpoints", "provides", "resources", "deeplink"}));
  EXPECT_EQ((*doc)["schema"], 1);
  EXPECT_EQ((*doc)["startedAt"], FormatRFC3339Nano(r.StartedAt));
  EXPECT_NE(text->find("\n  \"product\""), std::string::npos);  // two-space indentation

  auto back = recordFromJSON(*doc);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->StartedAt, r.StartedAt);
  EXPECT_EQ(back->DeviceID, "abc");

  r.Product = "Bad";
  auto bad = Write(dir, r);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "presence: invalid product id Bad");
  EXPECT_FALSE(Exists(dir + "/Bad.json"));

  EXPECT_TRUE(Remove(dir, "deck"));
  EXPECT_FALSE(Exists(dir + "/deck.json"));
  EXPECT_TRUE(Remove(dir, "deck"));  // already gone
  writeFile(dir + "/Bad.json", "{}");
  EXPECT_TRUE(Remove(dir, "Bad"));
  EXPECT_TRUE(Exists(dir + "/Bad.json"));
}

TEST(ReadAll, SkipsWhatIsNotAValidRecord) {
  testutil::TempDir tmp;
  const std::string dir = tmp.path();
  const Time now = Time::FromUnix(1700000000);
  writeFile(dir + "/orvek.json", recordText("orvek", now));
  writeFile(dir + "/Upper.json", recordText("Upper", now));  // id with an upper-case letter
  writeFile(dir + "/misnamed.json", recordText("brenn", now));
  writeFile(dir + "/old.json", recordText("old", now, 0, 2));  // another schema
  writeFile(dir + "/broken.json", "{\"schema\":1,");
  writeFile(dir + "/wrongtype.json", R"({"schema":1,"product":"wrongtype","pid":"7"})");
  writeFile(dir + "/notes.txt", recordText("notes", now));
  std::filesystem::create_directories(dir + "/sub.json");
  // Padding inside the JSON text brings a record to an exact size.
  auto padded = [&](std::string_view product, std::size_t size) {
    std::string text = recordText(product, now);
    text.insert(text.size() - 1, std::string(size - text.size(), ' '));
    return text;
  };
  writeFile(dir + "/fits.json", padded("fits", 65536));
  writeFile(dir + "/toolarge.json", padded("toolarge", 65537));
  writeFile(dir + "/brenn.json", recordText("brenn", now - std::chrono::seconds(60)));

  auto entries = ReadAll(dir, now, [](int64_t) { return true; });
  std::vector<std::string> got;
  for (const auto& e : entries) got.push_back(e.record.Product + (e.Alive ? "+" : "-"));
  EXPECT_EQ(got, (std::vector<std::string>{"brenn-", "fits+", "orvek+"}));
  EXPECT_TRUE(ReadAll(dir + "/missing", now).empty());
}

TEST(DeviceID, CreatedOnceTrimmedAndBlankFails) {
  testutil::TempDir tmp;
  const std::string root = tmp.path() + "/.kavra";
  auto id = DeviceID(root);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*ReadFile(root + "/device_id"), *id + "\n");
  struct stat st {};
  ASSERT_EQ(::stat((root + "/device_id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(*DeviceID(root), *id);
  // No temporary file stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root), {}), 1);

  writeFile(root + "/device_id", "  \n cafe \n\n");
  EXPECT_EQ(*DeviceID(root), "cafe");

  writeFile(root + "/device_id", " \n\t");
  EXPECT_FALSE(DeviceID(root));
  EXPECT_EQ(DeviceID("").error().message(), "presence: no home directory");
}

TEST(DeviceID, TwoProcessesCreatingAtOnceAgree) {
  for (int round = 0; round < 5; ++round) {
    testutil::TempDir tmp;
    const std::string root = tmp.path() + "/.kavra";
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    pid_t kids[2];
    for (int i = 0; i < 2; ++i) {
      kids[i] = fork();
      if (kids[i] == 0) {
        ::close(gate[1]);
        char c;
        (void)::read(gate[0], &c, 1);  // both start when the gate closes
        auto id = DeviceID(root);
        std::ofstream(tmp.path() + "/out" + std::to_string(i)) << (id ? *id : "ERR");
        _exit(id ? 0 : 1);
      }
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t k : kids) {
      int status = 0;
      ASSERT_EQ(waitpid(k, &status, 0), k);
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    const std::string a = *ReadFile(tmp.path() + "/out0"), b = *ReadFile(tmp.path() + "/out1");
    EXPECT_EQ(a, b);
    EXPECT_EQ(*ReadFile(root + "/device_id"), a + "\n");
  }
}

TEST(Publisher, BeatsRefreshesAndRemovesAtStop) {
  testutil::TempDir tmp;
  const std::string dir = tmp.path() + "/presence";
  Record r;
  r.Product = "deck";
  r.Provides = {"llm.gateway"};
  std::atomic<int> refreshes{0};
  Publisher pub(dir, r,
                [&](Record& rec) {
                  ++refreshes;
                  rec.Endpoints.REST = refreshes > 1 ? "http://localhost:1" : "";
                },
                std::chrono::milliseconds(20));
  ASSERT_TRUE(pub.Start());
  ASSERT_TRUE(pub.Start());  // no second task
  auto first = ReadAll(dir, Now());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].record.PID, getpid());
  EXPECT_TRUE(first[0].Alive);
  EXPECT_FALSE(first[0].record.StartedAt.IsZero());
  EXPECT_TRUE(testutil::PollUntil([&] {
    auto now = ReadAll(dir, Now());
    return now.size() == 1 && now[0].record.Endpoints.REST == "http://localhost:1";
  }));
  EXPECT_EQ(pub.Current().StartedAt, first[0].record.StartedAt);
  pub.Stop();
  EXPECT_FALSE(Exists(dir + "/deck.json"));
  const int after = refreshes;
  pub.Stop();  // stopped already: nothing
  EXPECT_EQ(refreshes, after);
  // Started again, it publishes again.
  ASSERT_TRUE(pub.Start());
  EXPECT_TRUE(Exists(dir + "/deck.json"));
  pub.Stop();
  EXPECT_FALSE(Exists(dir + "/deck.json"));

  Publisher never(dir, r, {});
  never.Stop();
}

TEST(Publisher, FirstWriteErrorIsReturnedAndTheTaskRetries) {
  testutil::TempDir tmp;
  const std::string dir = tmp.path() + "/presence";
  writeFile(dir, "a file in the folder's place");
  Record r;
  r.Product = "deck";
  Publisher pub(dir, r, {}, std::chrono::milliseconds(20));
  EXPECT_FALSE(pub.Start());
  std::filesystem::remove(dir);
  EXPECT_TRUE(testutil::PollUntil([&] { return Exists(dir + "/deck.json"); }));
  pub.Stop();
  EXPECT_FALSE(Exists(dir + "/deck.json"));
}

}  // namespace
}  // namespace deck::presence
