/*
 * Drives the download gate on a fake clock and checks when links leave at once, when they wait and
 * what the page is told. GateTest swaps nowFunc, afterFunc and goFunc for fakes, feeds its own
 * gate_ through admit() and reads the results from sent_; a held batch leaves only when at() moves
 * the clock to its timer. HandleDownloadTest builds on those fakes but goes through
 * handleDownload, mostly with a sink installed, and reads the emitted events. The three hooks are
 * globals, so TearDown has to put them back before the next test.
 */
#include "deeplink/download_gate.h"

#include <gtest/gtest.h>

#include <vector>

namespace deck::deeplink {
namespace {

using namespace std::chrono_literals;

struct Sent {
  std::vector<std::string> urls;
  std::string fileName, referer;
};

// Fake clock, timers that fire only when the clock is moved, tasks run inline.
class GateTest : public ::testing::Test {
 protected:
  // The stopped flag is shared with the stop operation handed to the gate, so that operation still
  // works after timers_ has grown or been cleared.
  struct Timer {
    GateClock::time_point due;
    std::function<void()> fn;
    std::shared_ptr<bool> stopped;
  };
  void SetUp() override {
    saved_ = {nowFunc, afterFunc, goFunc};
    nowFunc = [this] { return now_; };
    afterFunc = [this](GateClock::duration d, std::function<void()> fn) {
      auto stopped = std::make_shared<bool>(false);
      timers_.push_back({now_ + d, std::move(fn), stopped});
      return std::function<void()>([stopped] { *stopped = true; });
    };
    // Running the task inline means a submission is over when handleDownload returns, so its
    // events can be read straight away.
    goFunc = [](std::function<void()> fn) { fn(); };
  }
  void TearDown() override {
    nowFunc = std::get<0>(saved_);
    afterFunc = std::get<1>(saved_);
    goFunc = std::get<2>(saved_);
  }
  // Moves the clock to `t` after the start, firing the timers due by then.
  void at(GateClock::duration t) {
    now_ = start_ + t;
    for (size_t i = 0; i < timers_.size(); ++i) {
      // A timer is marked stopped before it runs, so it fires once and armed() no longer counts
      // it.
      if (!*timers_[i].stopped && timers_[i].due <= now_) {
        *timers_[i].stopped = true;
        timers_[i].fn();
      }
    }
  }
  // Moves time without firing timers, so what follows is the work of admit() alone.
  void setClock(GateClock::duration t) { now_ = start_ + t; }
  // The bucket key comes from sourceOf, so a test picks its source through the host of the
  // referer.
  void admit(const std::string& url, const std::string& referer, const std::string& name = "") {
    DownloadRequest r{{url}, name, referer};
    gate_.admit(sourceOf(r), submit_, r.URLs, name, referer);
  }
  size_t armed() const {
    size_t n = 0;
    for (const auto& t : timers_) n += *t.stopped ? 0 : 1;
    return n;
  }

  std::tuple<decltype(nowFunc), decltype(afterFunc), decltype(goFunc)> saved_;
  GateClock::time_point start_ = GateClock::time_point{} + 1000h;
  // Copies start_, which therefore has to be declared first.
  GateClock::time_point now_ = start_;
  std::vector<Timer> timers_;
  downloadCoalescer gate_;
  std::vector<Sent> sent_;
  SubmitFn submit_ = [this](const std::vector<std::string>& u, const std::string& f, const std::string& r) {
    sent_.push_back({u, f, r});
  };
};

// Stamps fall at 0, 1, 2, 3 and 4 s. At 5 s all five are still inside the ten second window, so
// the sixth link is held until 0 + 10 = 10 s.
TEST_F(GateTest, SixthLinkFromOneHostWaitsForTheFirstStamp) {
  for (int i = 0; i < 5; ++i) {
    at(std::chrono::seconds(i));
    // The capitals and port here and the plain host below give the same key, site.example, so all
    // links count against one source.
    admit("https://f.example/" + std::to_string(i), "https://Site.example:8443/page");
  }
  ASSERT_EQ(sent_.size(), 5u);
  at(5s);
  admit("https://f.example/5", "https://site.example/page", "six.zip");
  EXPECT_EQ(sent_.size(), 5u);
  // A slot frees at 10 s, yet a link arriving then joins the held batch.
  setClock(10s - 1ms);
  admit("https://f.example/6", "https://site.example/page");
  // Address 5 is already held, so the batch keeps it once.
  admit("https://f.example/5", "https://site.example/page");
  EXPECT_EQ(sent_.size(), 5u);
  // Further held links join the batch without arming a second timer.
  EXPECT_EQ(armed(), 1u);
  at(10s - 1ms);
  EXPECT_EQ(sent_.size(), 5u);
  at(10s);
  ASSERT_EQ(sent_.size(), 6u);
  EXPECT_EQ(sent_[5].urls, (std::vector<std::string>{"https://f.example/5", "https://f.example/6"}));
  EXPECT_EQ(sent_[5].fileName, "");  // a held request's name is dropped
  EXPECT_EQ(sent_[5].referer, "https://site.example/page");
}

// Each host sends one link, far below its own five, but ten stamps between 0 and 900 ms fill the
// global limit, so the eleventh host has to wait.
TEST_F(GateTest, EleventhHostGoesThroughTheSharedBucket) {
  for (int i = 0; i < 10; ++i) {
    at(std::chrono::milliseconds(100 * i));
    admit("https://f.example/" + std::to_string(i), "https://h" + std::to_string(i) + ".example/");
  }
  ASSERT_EQ(sent_.size(), 10u);
  at(2s);
  admit("https://f.example/10", "https://h10.example/");
  EXPECT_EQ(sent_.size(), 10u);
  at(10s - 1ms);
  EXPECT_EQ(sent_.size(), 10u);
  at(10s);  // the oldest global stamp is 10 s old
  ASSERT_EQ(sent_.size(), 11u);
  EXPECT_EQ(sent_[10].urls, std::vector<std::string>{"https://f.example/10"});
  // The flushed batch counts toward the global limit (host 0's freed slot
  // went to it) and stamps the shared bucket: a link held there now waits
  // for that stamp.
  at(10s + 50ms);
  admit("https://f.example/11", "https://h11.example/");
  EXPECT_EQ(sent_.size(), 11u);
  // The global stamps of 100 to 900 ms left the window by 10.9 s, yet the link still waits: the
  // shared bucket's stamp of 10 s leaves at 10 + 10 = 20 s.
  at(20s - 1ms);
  EXPECT_EQ(sent_.size(), 11u);
  at(20s);
  ASSERT_EQ(sent_.size(), 12u);
  EXPECT_EQ(sent_[11].urls, std::vector<std::string>{"https://f.example/11"});
}

// Five links go at once and one is held, then 30 more from the same host join it. The limit of 20
// keeps the held address plus 0 to 18; 19 to 29 are dropped. A batch carries one referer, so two
// different ones leave it empty.
TEST_F(GateTest, HeldRefererMergingAndLimit) {
  struct Case {
    std::string name, secondReferer, want;
  } cases[] = {
      {"same referer kept", "https://a.example/x", "https://a.example/x"},
      {"different referer cleared", "https://a.example/y", ""},
  };
  for (const auto& c : cases) {
    gate_.reset();
    sent_.clear();
    timers_.clear();
    for (int i = 0; i < 5; ++i) admit("https://f.example/now" + std::to_string(i), "https://a.example/x");
    admit("https://f.example/held", "https://a.example/x");
    DownloadRequest big{{}, "", c.secondReferer};
    for (int i = 0; i < 30; ++i) big.URLs.push_back("https://f.example/" + std::to_string(i));
    gate_.admit(sourceOf(big), submit_, big.URLs, "", big.Referer);
    at(10s);
    ASSERT_EQ(sent_.size(), 6u) << c.name;
    EXPECT_EQ(sent_[5].referer, c.want) << c.name;
    ASSERT_EQ(sent_[5].urls.size(), 20u) << c.name;
    EXPECT_EQ(sent_[5].urls[0], "https://f.example/held") << c.name;
    EXPECT_EQ(sent_[5].urls[19], "https://f.example/18") << c.name;
    // The next round stamps at the old start + 10 s and its timer is due at + 20 s. Without this
    // shift at(10s) would leave the clock at + 10 s and the batch would stay held.
    start_ += 1h;
  }
}

TEST_F(GateTest, ResetDropsHeldBatchesAndStopsTimers) {
  for (int i = 0; i < 6; ++i) admit("https://f.example/" + std::to_string(i), "https://a.example/");
  EXPECT_EQ(armed(), 1u);
  gate_.reset();
  EXPECT_EQ(armed(), 0u);
  EXPECT_EQ(gate_.bucketCount(), 0u);
  gate_.flush("a.example", submit_);  // a late timer finds nothing
  EXPECT_EQ(sent_.size(), 5u);
}

TEST_F(GateTest, ManySourcesShareOneBucketPastTheLimit) {
  // 256 idle sources, each submitted long ago.
  for (int i = 0; i < 256; ++i) {
    // Ten sources per step of 11 s: the stamps of one step are out of the window before the next,
    // so the global limit holds nothing back. The last six sources come at 11 * 25 = 275 s.
    at(std::chrono::seconds(11 * (i / 10)));
    admit("https://f.example/" + std::to_string(i), "https://s" + std::to_string(i) + ".example/");
  }
  ASSERT_EQ(sent_.size(), 256u);
  EXPECT_EQ(gate_.bucketCount(), 256u);
  // A new source sweeps the idle ones away and gets its own bucket.
  at(std::chrono::seconds(11 * 26 + 11));
  admit("https://f.example/new", "https://fresh.example/");
  EXPECT_EQ(sent_.size(), 257u);
  EXPECT_EQ(gate_.bucketCount(), 1u);
}

// User info, port and IPv6 brackets are not part of the key. Referers without a usable host share
// the key "-".
TEST(SourceOf, RefererHost) {
  struct Case {
    std::string referer, want;
  } cases[] = {
      {"https://Example.COM:8443/a?b", "example.com"}, {"http://user:pw@host.example/x", "host.example"},
      {"http://[::1]:8080/", "::1"},                   {"", "-"},
      {"not a url", "-"},                              {"https:///path", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(sourceOf(DownloadRequest{{}, "", c.referer}), c.want) << c.referer;
}

class HandleDownloadTest : public GateTest {
 protected:
  void SetUp() override {
    GateTest::SetUp();
    ResetDownloadGate();
    ui_.emit = [this](const std::string& ev, const Json& data) { events_.emplace_back(ev, data); };
  }
  void TearDown() override {
    // The sinks capture locals of the test body by reference, so the sink is removed first. The
    // gate is emptied while the fakes are still installed.
    SetDownloadSink(std::nullopt);
    ResetDownloadGate();
    GateTest::TearDown();
  }
  windowUI ui_;
  std::vector<std::pair<std::string, Json>> events_;
  DownloadRequest two_{{"https://f.example/a", "https://f.example/b"}, "", ""};
};

// A refusal by Allowed reaches the page without Submit being called. The second error wraps
// ErrDownloadLocked under a longer message: the code becomes "locked" and the page still gets the
// whole message.
TEST_F(HandleDownloadTest, RefusedBeforeTheGate) {
  handleDownload(ui_, &two_);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].first, "deeplink:download");
  EXPECT_EQ(events_[0].second.dump(),
            R"({"count":2,"ok":false,"code":"not-ready","message":"下载中心还没准备好,请稍等几秒再点一次链接。"})");

  struct Case {
    Error err;
    std::string code;
  } cases[] = {{Error("center starting"), "not-ready"},
               {Error("mode check: " + ErrDownloadLocked().message(), ErrDownloadLocked()), "locked"}};
  for (const auto& c : cases) {
    events_.clear();
    bool submitted = false;
    SetDownloadSink(DownloadSink{[&]() -> Result<void> { return Fail(c.err); },
                                 [&](GateClock::time_point, const DownloadRequest&) -> Result<DownloadOutcome> {
                                   submitted = true;
                                   return DownloadOutcome{};
                                 }});
    handleDownload(ui_, &two_);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].second["code"], c.code);
    EXPECT_EQ(events_[0].second["message"], c.err.message());
    EXPECT_FALSE(submitted);
  }
  events_.clear();
  // Neither a request without addresses nor a null one produces an event.
  DownloadRequest none;
  handleDownload(ui_, &none);
  handleDownload(ui_, nullptr);
  EXPECT_TRUE(events_.empty());
}

// One focus event is expected in each case and a second one when ok is true. The JSON is compared
// as text, so the order of keys and the absence of zero counts matter too.
TEST_F(HandleDownloadTest, SubmitOutcomes) {
  struct Case {
    std::string name;
    Result<DownloadOutcome> result;
    std::string want;
    int focus;
  } cases[] = {
      {"error", Fail("queue full"), R"({"count":2,"ok":false,"failed":2,"code":"submit","message":"queue full"})", 1},
      {"duplicates", DownloadOutcome{0, 2, 0, ""},
       R"({"count":0,"ok":false,"ignored":2,"code":"duplicate","message":"这些链接已经在待确认里了。"})", 1},
      {"all failed", DownloadOutcome{0, 1, 1, "bad host"},
       R"({"count":2,"ok":false,"ignored":1,"failed":1,"code":"submit","message":"bad host"})", 1},
      {"partly", DownloadOutcome{1, 0, 1, "bad host"}, R"({"count":1,"ok":true,"failed":1,"message":"bad host"})", 2},
      {"all", DownloadOutcome{2, 0, 0, ""}, R"({"count":2,"ok":true})", 2},
      {"nothing", DownloadOutcome{0, 0, 0, ""}, R"({"count":0,"ok":true})", 2},
  };
  for (const auto& c : cases) {
    events_.clear();
    // The clock stands still here, so stamps of earlier rounds would stay in the window and a
    // later round would be held instead of submitted.
    ResetDownloadGate();
    DownloadRequest seen;
    SetDownloadSink(DownloadSink{nullptr, [&](GateClock::time_point, const DownloadRequest& b) {
                                   seen = b;
                                   return c.result;
                                 }});
    handleDownload(ui_, &two_);
    EXPECT_EQ(seen, two_) << c.name;
    int focus = 0;
    std::string got;
    for (const auto& [ev, data] : events_) {
      if (ev == "dl:focus") {
        ++focus;
        EXPECT_EQ(data.dump(), R"({"tab":"tasks"})");
      }
      if (ev == "deeplink:download") got = data.dump();
    }
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(focus, c.focus) << c.name;
  }
}

// The task is kept back and the sink removed before it runs. It must look the sink up at that
// moment: the old one is not called and no "deeplink:download" event follows.
TEST_F(HandleDownloadTest, SinkGoneBeforeTheSubmissionRuns) {
  std::vector<std::function<void()>> tasks;
  goFunc = [&](std::function<void()> fn) { tasks.push_back(std::move(fn)); };
  bool submitted = false;
  SetDownloadSink(DownloadSink{nullptr, [&](GateClock::time_point, const DownloadRequest&) {
                                 submitted = true;
                                 return Result<DownloadOutcome>(DownloadOutcome{1, 0, 0, ""});
                               }});
  handleDownload(ui_, &two_);
  SetDownloadSink(std::nullopt);
  ASSERT_EQ(tasks.size(), 1u);
  tasks[0]();
  EXPECT_FALSE(submitted);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].first, "dl:focus");
}

}  // namespace
}  // namespace deck::deeplink
