/*
 * Runs DownloadFile against a test server whose handlers write raw answers to the socket, then
 * checks the returned error, the destination file and the leftovers beside it. Gates keep a
 * connection open without data, so stalls and cancellations happen at a chosen point. FakeEngine
 * takes the delegate's place to show when a download is handed over and when it falls back.
 */
#include "downloader/downloader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "base/testutil.h"
#include "platform/http/client_test_util.h"

namespace deck::downloader {
namespace {

using namespace std::chrono_literals;
namespace ct = platform::http::clienttest;

// A missing file reads as an empty string, so comparing with non-empty text also proves that the
// file exists.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is a temporary, so the data is flushed and the file closed before Put returns. The
// folder must exist already.
void Put(const std::string& path, std::string_view data) { std::ofstream(path, std::ios::binary) << data; }

// Names in the folder other than `keep`: leftovers of a failed download.
std::vector<std::string> Others(const std::string& dir, const std::string& keep) {
  std::vector<std::string> out;
  // Throws if dir is missing. Dot files are listed too, which matters because the temporary files
  // start with a dot.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename() != keep) out.push_back(e.path().filename().string());
  }
  return out;
}

class DownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    // Only the path is set, the folder is not created; tests that need it beforehand call
    // MkdirAll, and the others rely on DownloadFile to make it.
    dir_ = tmp_.path() + "/dl";
    dest_ = dir_ + "/tool.bin";
  }
  // The delegate is a process-wide global, so one left installed would reach the next test.
  void TearDown() override { SetEngineDelegate(nullptr); }

  testutil::TempDir tmp_;
  std::string dir_, dest_;
};

TEST_F(DownloaderTest, WritesTheBodyAndReportsProgress) {
  // Larger than the 65536-byte read buffer, so the body takes at least four reads, yet far below
  // the engine threshold.
  const std::string body(200000, 'x');
  ct::TestServer server([&](int fd, const ct::Request&) { return ct::WriteAll(fd, ct::Response(200, "OK", {}, body)); });
  std::vector<std::pair<int64_t, int>> calls;
  Options opts;
  opts.ProgressFn = [&](int64_t done, int64_t total, int pct) {
    EXPECT_EQ(total, 200000);
    calls.emplace_back(done, pct);
  };
  ASSERT_TRUE(DownloadFile(Context(), server.Url("/tool.bin?sig=abc"), dest_, opts));
  EXPECT_EQ(Slurp(dest_), body);
  ASSERT_FALSE(calls.empty());
  // The last report covers the whole body: 200000 * 100 / 200000 = 100.
  EXPECT_EQ(calls.back(), (std::pair<int64_t, int>{200000, 100}));
  EXPECT_TRUE(Others(dir_, "tool.bin").empty());
  // Shows that the mode was widened from the 0600 that mkostemp gives.
  EXPECT_EQ(std::filesystem::status(dest_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
}

TEST_F(DownloaderTest, NotFoundKeepsTheOldFile) {
  ct::TestServer server([](int fd, const ct::Request&) { return ct::WriteAll(fd, ct::Response(404, "Not Found", {}, "no")); });
  ASSERT_TRUE(MkdirAll(dir_));
  Put(dest_, "old version");
  auto r = DownloadFile(Context(), server.Url("/tool.bin?token=secret"), dest_);
  ASSERT_FALSE(r);
  // The expected text has no query: the token from the request must not appear in the message.
  EXPECT_EQ(r.error().message(), "下载返回 HTTP 404 (" + server.Url("/tool.bin") + ")");
  EXPECT_EQ(Slurp(dest_), "old version");
  EXPECT_TRUE(Others(dir_, "tool.bin").empty());

  // Without an old file nothing is left behind either.
  std::filesystem::remove(dest_);
  // The status is checked before the temporary file is created, so nothing needs cleaning up here.
  ASSERT_FALSE(DownloadFile(Context(), server.Url("/tool.bin"), dest_));
  EXPECT_FALSE(Exists(dest_));
}

TEST_F(DownloaderTest, StallCutsTheDownloadAndKeepsTheOldFile) {
  // Declared before the server, so it outlives the handlers that wait on it.
  ct::Gate release;
  ct::TestServer server([&](int fd, const ct::Request& req) {
    // The two paths stall at different points: "/silent" while openGet waits for the headers,
    // "/body" in Read after 7 of the 100 announced bytes.
    if (req.path == "/silent") {
      release.Wait();  // no answer at all
      return false;
    }
    ct::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    release.Wait();  // then nothing more
    return false;
  });
  ASSERT_TRUE(MkdirAll(dir_));
  Put(dest_, "old version");
  Options opts;
  // Replaces the 60-second default, and the message must quote this value.
  opts.StallTimeout = 300ms;
  for (std::string path : {"/body", "/silent"}) {
    SCOPED_TRACE(path);
    auto r = DownloadFile(Context(), server.Url(path), dest_, opts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "下载停滞：300ms 内没有收到任何数据 (" + server.Url(path) + ")");
    EXPECT_EQ(Slurp(dest_), "old version");
    EXPECT_TRUE(Others(dir_, "tool.bin").empty());
  }
  // Opened only after both rounds, so that the timer and not a closed connection ended each
  // download.
  release.Open();
}

TEST_F(DownloaderTest, BrokenAndCancelledTransfersLeaveNothing) {
  ct::Gate release, started;
  ct::TestServer server([&](int fd, const ct::Request& req) {
    ct::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    // Ends the body after 7 of 100 bytes. That must come back as a read error, not be committed as
    // a complete file.
    if (req.path == "/cut") {  // the connection closes early
      ::shutdown(fd, SHUT_RDWR);
      return false;
    }
    // Not reached for "/cut", so the gate opens only once the "/hang" request has been answered.
    started.Open();
    release.Wait();
    return false;
  });
  ASSERT_TRUE(MkdirAll(dir_));
  Put(dest_, "old version");

  auto cut = DownloadFile(Context(), server.Url("/cut"), dest_);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().message().starts_with("read error: ")) << cut.error().message();
  EXPECT_EQ(Slurp(dest_), "old version");

  std::stop_source caller;
  // Cancels from a second thread, because DownloadFile blocks this one. Waiting for started places
  // the cancellation after the server has sent its partial body.
  std::thread canceller([&] {
    if (started.Wait()) caller.request_stop();
  });
  auto cancelled = DownloadFile(Context(caller.get_token()), server.Url("/hang"), dest_);
  canceller.join();
  release.Open();
  ASSERT_FALSE(cancelled);
  // Not a stall: the caller gave up first.
  EXPECT_EQ(cancelled.error().message().find("下载停滞"), std::string::npos) << cancelled.error().message();
  EXPECT_EQ(Slurp(dest_), "old version");
  EXPECT_TRUE(Others(dir_, "tool.bin").empty());
}

TEST_F(DownloaderTest, ZeroOrMissingTotalGivesPercentZero) {
  ct::TestServer server([](int fd, const ct::Request&) {
    // Chunked coding carries no Content-Length, so the total is reported as -1 and the percentage
    // stays 0.
    ct::WriteAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + ct::Chunk("abc") + "0\r\n\r\n");
    return false;
  });
  std::vector<std::tuple<int64_t, int64_t, int>> calls;
  Options opts;
  opts.ProgressFn = [&](int64_t d, int64_t t, int p) { calls.emplace_back(d, t, p); };
  ASSERT_TRUE(DownloadFile(Context(), server.Url("/c"), dest_, opts));
  // One chunk gives one report; the zero-length read that ends the body gives none.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::tuple<int64_t, int64_t, int>{3, -1, 0}));
}

// Counts the calls it gets and can be told to refuse or fail, which lets a test tell "not asked"
// from "asked but failed".
class FakeEngine : public EngineDelegate {
 public:
  Result<void> Fetch(const Context&, const std::string& url, const std::string& dest,
                     const std::function<void(int64_t, int64_t)>& progress,
                     const std::function<void(const std::string&)>& notice) override {
    fetches++;
    fetchedUrl = url;
    if (notice) notice("task-1");
    // Fails after the notice but before any progress or file, so the fallback starts with dest
    // untouched.
    if (fail) return Fail(Error("engine broke"));
    if (progress) progress(50, 100);
    std::ofstream(dest) << "from engine";
    return {};
  }
  bool Ready() override {
    readies++;
    return ready;
  }
  bool ready = true, fail = false;
  std::atomic<int> fetches{0}, readies{0};
  std::string fetchedUrl;
};

TEST_F(DownloaderTest, LargeBodiesGoToTheEngine) {
  // 104857600 bytes, above the threshold of 67108864. Only the header claims this size; the
  // handler sends three bytes.
  const std::string big = std::to_string((int64_t{100} << 20));
  ct::Gate release;
  std::atomic<int> requests{0};
  ct::TestServer server([&](int fd, const ct::Request&) {
    // The first request gets the oversized announcement and later ones a small complete body, so
    // the file's content tells which route was taken.
    if (requests++ == 0) {
      ct::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + big + "\r\n\r\nxyz");
      // The wait is bounded, so the handler ends by itself although the gate opens only at the end
      // of the test.
      release.Wait(2s);  // closed unread by the client
      return false;
    }
    return ct::WriteAll(fd, ct::Response(200, "OK", {}, "direct body"));
  });
  auto engine = std::make_shared<FakeEngine>();
  SetEngineDelegate(engine);
  // Needed because the engine route returns before DownloadFile creates the folder, and FakeEngine
  // writes straight to dest.
  ASSERT_TRUE(MkdirAll(dir_));
  std::vector<std::string> notices;
  std::vector<int> percents;
  Options opts;
  opts.OnEngine = [&](const std::string& n) { notices.push_back(n); };
  opts.ProgressFn = [&](int64_t, int64_t, int p) { percents.push_back(p); };

  ASSERT_TRUE(DownloadFile(Context(), server.Url("/big"), dest_, opts));
  EXPECT_EQ(Slurp(dest_), "from engine");
  EXPECT_EQ(engine->fetches, 1);
  EXPECT_EQ(notices, std::vector<std::string>{"task-1"});
  // The engine reports 50 of 100 without a percentage; the wrapper in tryEngine works it out.
  EXPECT_EQ(percents, std::vector<int>{50});
  // A successful hand-over makes no second request from here.
  EXPECT_EQ(requests, 1);

  // A failing engine: the URL is fetched again and downloaded here.
  requests = 0;
  engine->fail = true;
  ASSERT_TRUE(DownloadFile(Context(), server.Url("/big"), dest_, opts));
  EXPECT_EQ(Slurp(dest_), "direct body");
  // One request that learns the size, and one after the engine has failed.
  EXPECT_EQ(requests, 2);
  release.Open();
}

TEST_F(DownloaderTest, SmallOrUnannouncedBodiesNeverAskTheEngine) {
  ct::TestServer server([](int fd, const ct::Request& req) {
    if (req.path == "/chunked") {
      ct::WriteAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + ct::Chunk("abc") + "0\r\n\r\n");
      ::shutdown(fd, SHUT_RDWR);
      return false;
    }
    return ct::WriteAll(fd, ct::Response(200, "OK", {}, "small"));
  });
  auto engine = std::make_shared<FakeEngine>();
  SetEngineDelegate(engine);
  ASSERT_TRUE(DownloadFile(Context(), server.Url("/chunked"), dest_));
  ASSERT_TRUE(DownloadFile(Context(), server.Url("/small"), dest_));
  // Lengths of -1 and 5 are ruled out before the delegate is looked up, so not even Ready is
  // called.
  EXPECT_EQ(engine->readies, 0);
  EXPECT_EQ(Slurp(dest_), "small");
}

TEST(ShortURL, Forms) {
  // User info, query and fragment are dropped; scheme, host and path remain.
  EXPECT_EQ(shortURL("https://u:p@example.test/a/b?sig=1#x"), "https://example.test/a/b");
  const std::string junk = "::" + std::string(120, 'z');
  // The input is 122 bytes of ASCII, so the cut falls exactly at 96.
  EXPECT_EQ(shortURL(junk), junk.substr(0, 96) + "…");
  EXPECT_EQ(shortURL("not a url"), "not a url");
}

TEST(GetCacheDir, UnderTheLocalDataFolder) {
  testutil::TempDir tmp;
  // LOCALAPPDATA wins over the fallback below the home directory. HOME is given as well, because
  // GetCacheDir resolves the home directory first.
  auto env = SetEnvLookupForTest(EnvFromMap({{"HOME", tmp.path()}, {"LOCALAPPDATA", tmp.path() + "/local"}}));
  auto dir = GetCacheDir();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, tmp.path() + "/local/kavra-deck/cache");
  // The call must create the folder, not just return its name.
  EXPECT_TRUE(std::filesystem::is_directory(*dir));
}

}  // namespace
}  // namespace deck::downloader
