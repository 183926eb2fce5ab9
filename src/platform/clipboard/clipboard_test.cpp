#include "base/testutil.h"
#include "platform/clipboard/clipboard.h"

// GoogleTest before Xlib, whose macros (None, Bool) would rename its identifiers.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

extern char** environ;

namespace deck::platform::clipboard {
namespace {

// One deck_xclip owning the clipboard while it lives.
class Owner {
 public:
  explicit Owner(std::vector<std::string> args) {
    std::vector<char*> argv;
    std::string bin = DECK_XCLIP;
    argv.push_back(bin.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, bin.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  }
  ~Owner() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = 0;
};

bool pollUntil(const std::function<bool()>& f) {
  for (int i = 0; i < 1500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

class Clip : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    clip_ = Open();
    ASSERT_NE(clip_, nullptr);
  }
  void TearDown() override {
    if (probe_) XCloseDisplay(probe_);
  }
  // Starts an owner and waits until the server names it the owner and the
  // clipboard has counted a change.
  std::unique_ptr<Owner> own(std::vector<std::string> args) {
    if (!probe_) probe_ = XOpenDisplay(nullptr);
    Atom cb = XInternAtom(probe_, "CLIPBOARD", False);
    Window prev = XGetSelectionOwner(probe_, cb);
    uint32_t before = *clip_->Sequence();
    auto o = std::make_unique<Owner>(std::move(args));
    EXPECT_TRUE(pollUntil([&] {
      Window now = XGetSelectionOwner(probe_, cb);
      return now != 0 && now != prev;
    }));
    EXPECT_TRUE(pollUntil([&] { return *clip_->Sequence() > before; }));
    return o;
  }
  std::shared_ptr<Clipboard> clip_;
  Display* probe_ = nullptr;
};

TEST_F(Clip, SequenceTextPrivacyAndFallbacks) {
  auto s = clip_->Sequence();
  ASSERT_TRUE(s.has_value());
  EXPECT_GE(*s, 1u);
  {
    auto o = own({"链接 https://example.com/a.zip，谢谢"});
    EXPECT_EQ(clip_->Text().value_or("?"), "链接 https://example.com/a.zip，谢谢");
  }
  // The owner gone: no owner, no text and no error.
  ASSERT_TRUE(pollUntil([&] { return clip_->Text().value_or("?").empty(); }));
  {
    auto o = own({"https://example.com/secret.zip", "secret"});
    EXPECT_EQ(clip_->Text().value_or("?"), "") << "what password managers mark is private";
  }
  {
    auto o = own({"https://example.com/open.zip", "other"});
    EXPECT_EQ(clip_->Text().value_or("?"), "https://example.com/open.zip");
  }
}

TEST_F(Clip, LargeTextsComeInPiecesAndAreCut) {
  const std::string path = ::testing::TempDir() + "/deck-xclip-big.txt";
  std::string big(1500000, 'a');
  big += "tail";
  std::ofstream(path, std::ios::binary) << big;
  {
    auto o = own({"@" + path});
    auto t = clip_->Text();
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(t->size(), big.size());
    EXPECT_TRUE(t->ends_with("tail"));
  }
  std::string huge(kMaxTextBytes + 5000, 'b');
  huge[10] = '\0';
  std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(kMaxTextBytes + 5000, 'b');
  {
    auto o = own({"@" + path});
    auto t = clip_->Text();
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(t->size(), kMaxTextBytes);
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << huge;
  {
    auto o = own({"@" + path});
    EXPECT_EQ(clip_->Text().value_or("?"), std::string(10, 'b')) << "cut at the NUL";
  }
}

TEST_F(Clip, AnOwnerThatNeverAnswersIsBusy) {
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  Atom cb = XInternAtom(other, "CLIPBOARD", False);
  Window w = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 1, 1, 0, 0, 0);
  uint32_t before = *clip_->Sequence();
  XSetSelectionOwner(other, cb, w, CurrentTime);
  XFlush(other);
  ASSERT_TRUE(pollUntil([&] { return *clip_->Sequence() > before; }));
  auto t = clip_->Text();
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "dlclip: clipboard is busy");
  XCloseDisplay(other);
}

TEST(ClipNoDisplay, NoSource) {
  const char* d = std::getenv("DISPLAY");
  std::string saved = d ? d : "";
  ::unsetenv("DISPLAY");
  EXPECT_EQ(Open(), nullptr);
  if (d) ::setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
}  // namespace deck::platform::clipboard
