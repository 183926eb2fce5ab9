#include "app/downloads/capture.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/downloads/register.h"
#include "appconfig/settings.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/testutil.h"
#include "deeplink/download_gate.h"

namespace deck::app {
namespace {

namespace fs = std::filesystem;
using V = std::vector<std::string>;
using dlengine::client::CaptureSubmitResult;

class FakeClip : public dlclip::Source {
 public:
  Result<uint32_t> Sequence() override { return 1; }
  Result<std::string> Text() override { return std::string("see https://example.com/now.zip"); }
};

// The engine, the clipboard, the preferences and the page stood in for.
class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() + "/home";
    fs::create_directories(home_);
    env_.emplace(SetEnvLookupForTest(EnvFromMap({{"HOME", home_},
                                                 {"XDG_CONFIG_HOME", home_ + "/.config"},
                                                 {"XDG_DATA_HOME", home_ + "/.local/share"}})));
    setMode("");
    saved_ = dlCaptureHooks();
    auto& d = dlCaptureHooks();
    d.Ensure = [this](const Context&) -> Result<void> {
      std::lock_guard l(mu_);
      ++ensures_;
      if (!ensureErr_.empty()) return Fail(ensureErr_);
      return {};
    };
    d.Submit = [this](const Context&, const dlengine::client::DownloadRequest& r)
        -> Result<std::optional<CaptureSubmitResult>> {
      std::function<void()> during;
      {
        std::lock_guard l(mu_);
        submitted_.push_back(r.URL);
        during = during_;
        if (failing_.contains(r.URL)) return Fail("refused by the engine");
      }
      if (during) during();
      CaptureSubmitResult res;
      res.TransactionIDs = {"tx-" + r.URL.substr(r.URL.rfind('/') + 1)};
      return std::optional(res);
    };
    d.ClipSource = [this] { return clip_; };
    d.LoadPrefs = [this] {
      std::lock_guard l(mu_);
      return prefs_;
    };
    d.SavePrefs = [this](dlengine::Prefs p) -> Result<void> {
      std::lock_guard l(mu_);
      if (saveFails_) return Fail("disk full");
      prefs_ = p;
      return {};
    };
    d.WatchOn = [this] {
      std::lock_guard l(mu_);
      return prefs_.ClipboardWatch;
    };
    d.Publish = [this](const notify::Event& e) {
      std::lock_guard l(mu_);
      notices_.push_back(e);
    };
    d.Emit = [this](const std::string& name, const nlohmann::ordered_json& data) {
      std::lock_guard l(mu_);
      events_.push_back(name + " " + data.dump());
    };
    d.Record = [this](bool before, bool after, const std::optional<Error>& err) {
      std::lock_guard l(mu_);
      audits_.push_back(Sprintf("%v->%v %s", before, after, err ? err->message() : ""));
    };
  }
  void TearDown() override {
    stopDownloadCapture();
    dlCaptureHooks() = saved_;
    env_.reset();
  }
  void setMode(const std::string& mode) {
    auto path = appconfig::SettingsPath();
    ASSERT_TRUE(path.has_value());
    fs::create_directories(fs::path(*path).parent_path());
    std::ofstream(*path, std::ios::trunc) << (mode.empty() ? std::string("{}") : "{\"appMode\":\"" + mode + "\"}");
  }
  V events() {
    std::lock_guard l(mu_);
    return events_;
  }

  testutil::TempDir dir_{"dl-capture"};
  std::string home_;
  std::optional<EnvLookupRestore> env_;
  dlCaptureDeps saved_;
  std::mutex mu_;
  int ensures_ = 0;
  std::string ensureErr_;
  V submitted_;
  std::set<std::string> failing_;
  std::function<void()> during_;
  std::shared_ptr<dlclip::Source> clip_ = std::make_shared<FakeClip>();
  dlengine::Prefs prefs_;
  bool saveFails_ = false;
  std::vector<notify::Event> notices_;
  V events_, audits_;
};

TEST_F(Capture, RefusedBatchesNeverTouchTheEngine) {
  struct Case {
    dlengine::SubmitRequest req;
    std::string want;
  } cases[] = {
      {{}, "没有可提交的链接"},
      {{V(21, "https://a/x")}, "一次最多提交 20 个链接(收到 21 个)"},
      {{{"mailto:a@b"}}, "第 1 个链接不是支持的下载链接(支持 http / https / ftp / magnet / ed2k / thunder)"},
      {{{"https://a/\tb"}}, "第 1 个链接含空白或控制字符"},
      {{{"https:///x"}}, "第 1 个链接格式不对"},
      {{{"https://a/1", "https://a/2"}, "x.bin"}, "文件名只能配合单个链接使用"},
      {{{"https://a/1"}, "CON.txt"}, "这个文件名是系统保留名(如 CON、NUL、COM1),换一个名字"},
      {{{"https://a/1"}, "", "ftp://a/"}, "来源页必须是 http(s) 网址"},
  };
  for (const auto& c : cases) {
    auto r = DlSubmitURLs(c.req);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_EQ(ensures_, 0);
  EXPECT_TRUE(submitted_.empty());
}

TEST_F(Capture, SubmitStartsTheEngineThenCounts) {
  auto r = DlSubmitURLs({{"https://a/1", "https://a/1", "https://a/2"}, "", "https://page.example/", "page"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Accepted, 2);
  EXPECT_EQ(r->TransactionIDs, (V{"tx-1", "tx-2"}));
  EXPECT_EQ(ensures_, 1);
  ensureErr_ = "dl-crashloop: 引擎连续重启失败,已停止自动重启,请手动重启";
  auto e = DlSubmitURLs({{"https://a/3"}});
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), ensureErr_);
  EXPECT_EQ(submitted_.size(), 2u);
}

TEST_F(Capture, SwitchSyncsAuditsAndKeepsTheWatcherOnSaveFailure) {
  ASSERT_TRUE(DlSetClipboardWatch(true).has_value());
  EXPECT_TRUE(dlClipWatcherRunning());
  EXPECT_TRUE(prefs_.ClipboardWatch);
  saveFails_ = true;
  auto r = DlSetClipboardWatch(false);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(dlClipWatcherRunning());
  saveFails_ = false;
  dlOnClipboardHit({"https://a/p"});
  ASSERT_TRUE(DlSetClipboardWatch(false).has_value());
  EXPECT_FALSE(dlClipWatcherRunning());
  EXPECT_TRUE(DlClipboardPending()->empty()) << "turning watching off clears the pending list";
  EXPECT_EQ(audits_, (V{"false->true ", "true->false disk full", "true->false "}));
  // No clipboard (no display): the preference is kept, no watcher runs.
  clip_ = nullptr;
  ASSERT_TRUE(DlSetClipboardWatch(true).has_value());
  EXPECT_TRUE(prefs_.ClipboardWatch);
  EXPECT_FALSE(dlClipWatcherRunning());
  EXPECT_EQ(*DlClipboardLinks(), V{});
  clip_ = std::make_shared<FakeClip>();
  EXPECT_EQ(*DlClipboardLinks(), V{"https://example.com/now.zip"});
}

TEST_F(Capture, HitNoticeAcceptAndDismiss) {
  dlOnClipboardHit({"https://a/1", "https://a/2"});
  dlOnClipboardHit({"https://a/1", "https://a/2", "https://a/3"});
  EXPECT_EQ(*DlClipboardPending(), (V{"https://a/1", "https://a/2", "https://a/3"})) << "a new batch replaces the last";
  EXPECT_EQ(events(), (V{"dl:clipboard:hit {\"count\":2}", "dl:clipboard:hit {\"count\":3}"}));
  ASSERT_EQ(notices_.size(), 2u);
  EXPECT_EQ(notices_[1].Kind, "download_approval");
  EXPECT_EQ(notices_[1].Severity, "info");
  EXPECT_EQ(notices_[1].Tool, "download");
  EXPECT_EQ(notices_[1].Title, "检测到 3 个下载链接");
  EXPECT_TRUE(notices_[1].ID.starts_with("download_approval-clip-"));

  // One link of three fails: all three stay.
  failing_ = {"https://a/2"};
  auto partial = DlClipboardAccept();
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(partial->Failed, 1);
  EXPECT_EQ(DlClipboardPending()->size(), 3u);
  // The engine cannot start: the error, the links still pending.
  ensureErr_ = "dl-timeout: 等待超时";
  EXPECT_FALSE(DlClipboardAccept().has_value());
  EXPECT_EQ(DlClipboardPending()->size(), 3u);
  ensureErr_.clear();
  failing_.clear();
  // A hit during the submission keeps the newer batch.
  during_ = [] { dlOnClipboardHit({"https://a/new"}); };
  ASSERT_TRUE(DlClipboardAccept().has_value());
  EXPECT_EQ(*DlClipboardPending(), V{"https://a/new"});
  during_ = nullptr;
  auto full = DlClipboardAccept();
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->TransactionIDs, V{"tx-new"});
  EXPECT_TRUE(DlClipboardPending()->empty());
  EXPECT_EQ(events().back(), "dl:focus {\"tab\":\"tasks\"}");
  // Nothing pending: zero counts, no engine.
  const int before = ensures_;
  auto none = DlClipboardAccept();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->ToJSON().dump(), R"({"accepted":0,"ignored":0,"failed":0,"transactionIds":[],"taskIds":[]})");
  EXPECT_EQ(ensures_, before);
  dlOnClipboardHit({"https://a/x"});
  ASSERT_TRUE(DlClipboardDismiss().has_value());
  EXPECT_TRUE(DlClipboardPending()->empty());
}

TEST_F(Capture, EndUserModeLocksAllButDismissAndStopsTheWatcher) {
  prefs_.ClipboardWatch = true;
  startDownloadCapture(Context());
  for (int i = 0; i < 500 && !dlClipWatcherRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(dlClipWatcherRunning());
  dlOnClipboardHit({"https://a/1"});
  setMode("enduser");
  const std::string locked = "dl-locked: 下载中心在该模式下不可用";
  EXPECT_EQ(DlSubmitURLs({{"https://a/1"}}).error().message(), locked);
  EXPECT_EQ(DlSetClipboardWatch(false).error().message(), locked);
  EXPECT_EQ(DlClipboardLinks().error().message(), locked);
  EXPECT_EQ(DlClipboardPending().error().message(), locked);
  EXPECT_EQ(DlClipboardAccept().error().message(), locked);
  EXPECT_TRUE(DlClipboardDismiss().has_value());
  // The capture loop's next pass (within 3 s) stops the watcher.
  for (int i = 0; i < 1000 && dlClipWatcherRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(dlClipWatcherRunning());
  const size_t seen = events().size();
  dlOnClipboardHit({"https://a/2"});
  EXPECT_EQ(events().size(), seen) << "a hit in the end-user mode is dropped";
  auto sink = deeplink::currentDownloadSink();
  ASSERT_TRUE(sink && sink->Allowed);
  auto allowed = sink->Allowed();
  ASSERT_FALSE(allowed.has_value());
  EXPECT_TRUE(allowed.error().Is(deeplink::ErrDownloadLocked()));
  stopDownloadCapture();
  EXPECT_FALSE(deeplink::currentDownloadSink());
}

TEST_F(Capture, DeepLinkSinkSubmitsThroughTheCheck) {
  startDownloadCapture(Context());
  startDownloadCapture(Context());  // one loop
  auto sink = deeplink::currentDownloadSink();
  ASSERT_TRUE(sink && sink->Submit);
  EXPECT_TRUE(sink->Allowed().has_value());
  auto out = sink->Submit(deeplink::GateClock::now() + std::chrono::seconds(30),
                          deeplink::DownloadRequest{{"https://a/d1", "https://a/d2"}, "", "https://page.example/"});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->Accepted, 2);
  EXPECT_EQ(submitted_, (V{"https://a/d1", "https://a/d2"}));
  auto bad = sink->Submit(deeplink::GateClock::now() + std::chrono::seconds(30),
                          deeplink::DownloadRequest{{"https://a/d1", "https://a/d2"}, "one.bin", ""});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "文件名只能配合单个链接使用");
}

TEST(ClipboardNotice, TextsByLanguageAndCount) {
  EXPECT_EQ(clipboardNoticeText("en", 1).first, "Download link detected");
  EXPECT_EQ(clipboardNoticeText("en", 1).second,
            "You just copied a download link. Open the download center to add it. You will be asked to confirm first.");
  EXPECT_EQ(clipboardNoticeText("en", 20).first, "20 download links detected");
  EXPECT_EQ(clipboardNoticeText("en", 2).second,
            "You just copied several download links. Open the download center to add them. You will be asked to "
            "confirm first.");
  EXPECT_EQ(clipboardNoticeText("zh", 1).first, "检测到下载链接");
  EXPECT_EQ(clipboardNoticeText("zh", 1).second, "你刚复制了一个下载链接。打开下载中心就能加入下载,加入前还会让你确认。");
  EXPECT_EQ(clipboardNoticeText("fr", 20).first, "检测到 20 个下载链接");
  EXPECT_EQ(clipboardNoticeText("zh", 3).second, "你刚复制了几个下载链接。打开下载中心就能加入下载,加入前还会让你确认。");
}

}  // namespace
}  // namespace deck::app
