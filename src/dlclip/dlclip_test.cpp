#include "dlclip/dlclip.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <stdexcept>

#include "base/fmt.h"

namespace deck::dlclip {
namespace {

using V = std::vector<std::string>;

TEST(ExtractLinks, Cases) {
  std::string many;
  for (int i = 0; i < 25; ++i) many += Sprintf("https://a.example/%d ", i);
  V first20;
  for (int i = 0; i < 20; ++i) first20.push_back(Sprintf("https://a.example/%d", i));
  const std::string big = "https://a.example/" + std::string(8193 - 18, 'x');
  const std::string edge = "https://a.example/" + std::string(8192 - 18, 'x');
  struct Case {
    std::string name, text;
    V want;
  } cases[] = {
      {"full-width comma", "链接 https://example.com/a.zip，谢谢", {"https://example.com/a.zip"}},
      {"Chinese full stop", "下载https://example.com/b.zip。", {"https://example.com/b.zip"}},
      {"brackets and full stop", "(see https://example.com/c.zip).", {"https://example.com/c.zip"}},
      {"label and colon glued on", "地址:https://example.com/d?x=1", {"https://example.com/d?x=1"}},
      {"capitals found, case kept", "HTTPS://Example.COM/E.zip", {"HTTPS://Example.COM/E.zip"}},
      {"scheme alone", "http:// https://", {}},
      {"web link without host", "https:///x", {}},
      {"magnet without xt", "magnet:?dn=name", {}},
      {"magnet with XT in capitals", "MAGNET:?XT=urn:btih:abc", {"MAGNET:?XT=urn:btih:abc"}},
      {"ed2k whole", "ed2k://|file|a.zip|1|ABC|/).", {"ed2k://|file|a.zip|1|ABC|/)."}},
      {"thunder whole", "thunder://QUFodHRw]]", {"thunder://QUFodHRw]]"}},
      {"magnet before ftp", "xmagnet:?xt=1ftp://h/f", {"magnet:?xt=1ftp://h/f"}},
      {"ftp before magnet", "ftp://h/magnet:?xt=1", {"ftp://h/magnet:?xt=1"}},
      {"comment line", "  # https://example.com/skip\nhttps://example.com/keep", {"https://example.com/keep"}},
      {"same link twice", "https://a/x\r\nhttps://a/x https://a/y", {"https://a/x", "https://a/y"}},
      {"Unicode white space splits", "https://a/x\u3000https://a/y\u00a0https://a/z", {"https://a/x", "https://a/y", "https://a/z"}},
      {"25 links give the first 20", many, first20},
      {"8193 bytes dropped", big + " https://a/ok", {"https://a/ok"}},
      {"8192 bytes kept", edge, {edge}},
      {"nothing", "hello world", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractLinks(c.text), c.want) << c.name;
}

TEST(ExtractLinks, LooksAtTheFirstMebibyteOnly) {
  std::string text(kMaxScanBytes - 5, ' ');
  text += "https://a/in https://a/out";
  EXPECT_EQ(ExtractLinks(text), V{});
  text = std::string(kMaxScanBytes - 20, ' ') + "https://a/in https://a/out";
  EXPECT_EQ(ExtractLinks(text), V{"https://a/in"});
}

// A clipboard the test sets by hand.
class FakeSource : public Source {
 public:
  std::mutex mu;
  uint32_t seq = 1;
  std::string text;
  int failReads = 0;  // the next reads that fail
  int reads = 0;
  bool throwOnSequence = false;
  int seqCalls = 0;
  int calls() {
    std::lock_guard l(mu);
    return seqCalls;
  }
  void Copy(std::string t) {
    std::lock_guard l(mu);
    text = std::move(t);
    ++seq;
  }
  Result<uint32_t> Sequence() override {
    std::lock_guard l(mu);
    ++seqCalls;
    if (throwOnSequence) throw std::runtime_error("boom");
    return seq;
  }
  Result<std::string> Text() override {
    std::lock_guard l(mu);
    ++reads;
    if (failReads > 0) {
      --failReads;
      return Fail("dlclip: clipboard is busy");
    }
    return text;
  }
};

struct Rig {
  std::shared_ptr<FakeSource> src = std::make_shared<FakeSource>();
  std::mutex mu;
  std::vector<V> hits;
  Clock::time_point now = Clock::time_point(std::chrono::hours(1000));
  std::shared_ptr<Watcher> w;
  Rig() {
    Options o;
    o.Source = src;
    o.OnHit = [this](const V& links) {
      std::lock_guard l(mu);
      hits.push_back(links);
    };
    o.Now = [this] { return now; };
    w = Watcher::New(o);
  }
  std::vector<V> Hits() {
    std::lock_guard l(mu);
    return hits;
  }
};

TEST(Watcher, BaselineDedupeWindowAndNoRenewal) {
  Rig r;
  r.src->Copy("https://a/start");
  r.w->Poll();  // the baseline
  EXPECT_TRUE(r.Hits().empty());
  r.w->Poll();
  EXPECT_TRUE(r.Hits().empty()) << "the content present at the start is never reported";
  r.src->Copy("链接 https://example.com/a.zip，谢谢");
  r.w->Poll();
  EXPECT_EQ(r.Hits(), (std::vector<V>{{"https://example.com/a.zip"}}));
  r.now += std::chrono::minutes(20);
  r.src->Copy("https://example.com/a.zip");
  r.w->Poll();
  EXPECT_EQ(r.Hits().size(), 1u) << "within 30 minutes";
  // The second copy did not renew the time: 30 minutes after the first report it counts again.
  r.now += std::chrono::minutes(10);
  r.src->Copy("https://example.com/a.zip https://a/start");
  r.w->Poll();
  EXPECT_EQ(r.Hits().back(), (V{"https://example.com/a.zip", "https://a/start"}));
}

TEST(Watcher, FiveFailedReadsGiveTheContentUp) {
  Rig r;
  r.w->Poll();
  r.src->Copy("https://a/one");
  r.src->failReads = 4;
  for (int i = 0; i < 4; ++i) r.w->Poll();
  EXPECT_TRUE(r.Hits().empty());
  r.w->Poll();  // the fifth read succeeds: reported
  EXPECT_EQ(r.Hits(), (std::vector<V>{{"https://a/one"}}));

  r.src->Copy("https://a/two");
  r.src->failReads = 5;
  for (int i = 0; i < 5; ++i) r.w->Poll();
  const int reads = r.src->reads;
  r.w->Poll();
  EXPECT_EQ(r.src->reads, reads) << "given up after the fifth failure: not read again";
  EXPECT_EQ(r.Hits().size(), 1u);

  // A success in between resets the count.
  r.src->Copy("https://a/three");
  r.src->failReads = 4;
  for (int i = 0; i < 5; ++i) r.w->Poll();
  r.src->Copy("https://a/four");
  r.src->failReads = 4;
  for (int i = 0; i < 4; ++i) r.w->Poll();
  EXPECT_EQ(r.Hits().size(), 2u);
  r.w->Poll();
  EXPECT_EQ(r.Hits().back(), V{"https://a/four"});
}

TEST(Watcher, EvictsTheOldestBeyond1024) {
  Rig r;
  r.w->Poll();
  for (int i = 0; i <= 1024; ++i) {  // each link a second later than the one before
    r.now += std::chrono::seconds(1);
    r.src->Copy(Sprintf("https://a/%d", i));
    r.w->Poll();
    ASSERT_LE(r.w->seenCount(), kSeenCapacity);
  }
  EXPECT_EQ(r.Hits().size(), 1025u);
  EXPECT_EQ(r.w->seenCount(), kSeenCapacity);
  // Link 0 went first: it counts as new again, and its return pushes out link 1, not link 2.
  r.now += std::chrono::seconds(1);
  r.src->Copy("https://a/0");
  r.w->Poll();
  EXPECT_EQ(r.Hits().back(), V{"https://a/0"});
  r.src->Copy("https://a/2");
  r.w->Poll();
  EXPECT_EQ(r.Hits().size(), 1026u);
  r.src->Copy("https://a/1");
  r.w->Poll();
  EXPECT_EQ(r.Hits().back(), V{"https://a/1"});
  EXPECT_EQ(r.w->seenCount(), kSeenCapacity);
}

TEST(Watcher, LoopStartStopAndPanicGuard) {
  Rig r;
  Options o;
  o.Source = r.src;
  auto noHit = Watcher::New(o);
  noHit->Start(Context());
  noHit->Stop();  // nothing was started

  r.w->Start(Context());
  r.w->Start(Context());  // one loop
  auto poll = [](auto pred) {
    for (int i = 0; i < 3000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pred();
  };
  // The baseline is taken at once; a copy is reported by a later tick.
  ASSERT_TRUE(poll([&] { return r.src->calls() >= 1; }));
  r.src->Copy("https://a/loop");
  ASSERT_TRUE(poll([&] { return r.Hits().size() == 1; }));
  {
    std::lock_guard l(r.src->mu);
    r.src->throwOnSequence = true;
  }
  const int before = r.src->calls();
  ASSERT_TRUE(poll([&] { return r.src->calls() >= before + 2; })) << "a throwing poll and the next one";
  {
    std::lock_guard l(r.src->mu);
    r.src->throwOnSequence = false;
  }
  r.src->Copy("https://a/after-panic");
  ASSERT_TRUE(poll([&] { return r.Hits().size() == 2; })) << "the loop goes on after a throw";
  EXPECT_EQ(r.w->seenCount(), 2u);
  r.w->Stop();
  EXPECT_EQ(r.w->seenCount(), 0u) << "a stop forgets what was reported";
  r.w->Stop();

  // A new start reports a link it had reported before, but not what is on the clipboard now.
  r.src->Copy("https://a/loop");
  const int calls = r.src->calls();
  r.w->Start(Context());
  ASSERT_TRUE(poll([&] { return r.src->calls() > calls; }));
  r.src->Copy("https://a/loop https://a/now");
  ASSERT_TRUE(poll([&] { return r.Hits().size() == 3; }));
  EXPECT_EQ(r.Hits().back(), (V{"https://a/loop", "https://a/now"}));
  r.w->Stop();

  // The caller's context ends the loop too; a start is ignored until Stop.
  std::stop_source parent;
  r.w->Start(Context(parent.get_token()));
  parent.request_stop();
  r.w->Start(Context());
  r.w->Stop();
}

TEST(ReadLinks, OneOffRead) {
  auto src = std::make_shared<FakeSource>();
  src->text = "https://a/x https://a/x";
  EXPECT_EQ(ReadLinks(src), V{"https://a/x"});
  EXPECT_EQ(ReadLinks(src), V{"https://a/x"}) << "reported links come again";
  src->failReads = 1;
  EXPECT_EQ(ReadLinks(src), V{});
  EXPECT_EQ(ReadLinks(nullptr), V{});
}

}  // namespace
}  // namespace deck::dlclip
