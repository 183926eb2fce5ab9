#include "hotkey/hotkey.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <set>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/testutil.h"

namespace deck::hotkey {
namespace {

namespace phk = platform::hotkey;
using ::testing::HasSubstr;

std::string Canon(const std::vector<uint32_t>& mods, uint32_t key) { return chordKey(Chord{mods, key, ""}); }

// A back-end that keeps its chords in memory; tests press them and mark
// chords as held by some other program.
class FakeBackend : public phk::Backend {
 public:
  class Key : public phk::Hotkey {
   public:
    Key(FakeBackend* b, std::string chord) : b_(b), chord_(std::move(chord)) {}
    bool WaitKeydown(std::stop_token stop) override {
      std::unique_lock lock(mu_);
      cv_.wait(lock, stop, [&] { return presses_ > 0 || ended_; });
      if (stop.stop_requested()) return false;
      if (presses_ > 0) {
        --presses_;
        return true;
      }
      return false;
    }
    void Unregister() override {
      {
        std::lock_guard lock(mu_);
        if (ended_) return;
        ended_ = true;
      }
      cv_.notify_all();
      std::lock_guard lock(b_->mu);
      b_->held.erase(chord_);
    }
    void Press() {
      {
        std::lock_guard lock(mu_);
        ++presses_;
      }
      cv_.notify_all();
    }

   private:
    FakeBackend* b_;
    std::string chord_;
    std::mutex mu_;
    std::condition_variable_any cv_;
    int presses_ = 0;
    bool ended_ = false;
  };

  Result<std::shared_ptr<phk::Hotkey>> Register(const std::vector<uint32_t>& mods, uint32_t key) override {
    std::lock_guard lock(mu);
    const std::string c = Canon(mods, key);
    if (foreign.contains(c) || held.contains(c)) return Fail(Errorf("%w: fake", phk::ErrTaken()));
    auto k = std::make_shared<Key>(this, c);
    held[c] = k;
    return std::shared_ptr<phk::Hotkey>(k);
  }

  bool Press(const std::string& shortcut) {
    auto c = parseShortcut(shortcut);
    if (!c) return false;
    std::shared_ptr<Key> k;
    {
      std::lock_guard lock(mu);
      auto it = held.find(chordKey(*c));
      if (it == held.end()) return false;
      k = it->second.lock();
    }
    if (!k) return false;
    k->Press();
    return true;
  }
  bool Holds(const std::string& shortcut) {
    auto c = parseShortcut(shortcut);
    std::lock_guard lock(mu);
    return c && held.contains(chordKey(*c));
  }

  std::mutex mu;
  std::map<std::string, std::weak_ptr<Key>> held;
  std::set<std::string> foreign;
};

// Collects triggered identifiers; waits with a bound.
struct Triggers {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ids;
  Manager::Trigger fn() {
    return [this](const std::string& id) {
      std::lock_guard lock(mu);
      ids.push_back(id);
      cv.notify_all();
    };
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return ids.size() >= n; });
  }
};

struct Fixture {
  testutil::TempDir dir{"hotkey"};
  FakeBackend backend;
  Triggers triggers;
  std::unique_ptr<Manager> m = Manager::New(dir.path(), triggers.fn(), &backend);
  std::string path() const { return dir.path() + "/hotkey.json"; }
  void Write(std::string_view text) const { ASSERT_TRUE(atomicfile::WriteFile(path(), text, 0600)); }
  std::string Read() const { return ReadFile(path()).value_or("<missing>"); }
};

const BindError* AsBind(const Result<void>& r) { return r ? nullptr : r.error().As<BindError>(); }

TEST(ParseShortcut, SpellingsOfOneChordAgree) {
  EXPECT_TRUE(SameChord("ctrl+shift+p", "Shift + Control + P"));
  EXPECT_TRUE(SameChord("Ctrl+Shift+P", "ctrl+ctrl+shift++p"));
  EXPECT_FALSE(SameChord("Ctrl+Shift+P", "Ctrl+P"));
  EXPECT_FALSE(SameChord("", ""));
  auto c = parseShortcut("CommandOrControl+Shift+L");
  ASSERT_TRUE(c);
  EXPECT_EQ(chordKey(*c), "2+4+76");
  EXPECT_EQ(chordKey(*parseShortcut("Win+Alt+F12")), "1+8+123");
  EXPECT_EQ(chordKey(*parseShortcut("Option+Super+Del")), "1+8+46");
}

TEST(ParseShortcut, Refusals) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"Ctrl+Shift", "hotkey: invalid key or modifier: no non-modifier key found in \"Ctrl+Shift\""},
      {"Ctrl+A+B", "hotkey: invalid key or modifier: multiple non-modifier keys in \"Ctrl+A+B\""},
      {" Ctrl+Foo ", "hotkey: invalid key or modifier: unknown token \"Foo\" in shortcut \"Ctrl+Foo\""},
      {"Ctrl+F13", "hotkey: invalid key or modifier: unknown token \"F13\" in shortcut \"Ctrl+F13\""},
  };
  for (const auto& c : cases) {
    auto r = parseShortcut(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(r.error().Is(ErrInvalidShortcut()));
  }
  auto empty = parseShortcut("   ");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(ErrHotkeyDisabled()));
}

TEST(ValidateShortcut, ModifierRule) {
  const std::string need_mod = "全局热键至少要带一个修饰键(Ctrl / Alt / Shift),否则会吞掉正常打字";
  struct Case {
    std::string text;
    bool ok;
    std::string msg;
  } cases[] = {
      {"F5", true, ""},         {"  ", true, ""},          {"Alt+Q", true, ""},
      {"P", false, need_mod},   {"Space", false, need_mod}, {"Enter", false, need_mod},
      {"Ctrl+Foo", false, "无法识别的组合键 Ctrl+Foo"},
  };
  for (const auto& c : cases) {
    auto r = ValidateShortcut(c.text);
    EXPECT_EQ(bool(r), c.ok) << c.text;
    if (c.ok) continue;
    const BindError* b = AsBind(r);
    ASSERT_NE(b, nullptr) << c.text;
    EXPECT_EQ(b->Kind, "invalid-shortcut");
    EXPECT_EQ(b->Msg, c.msg);
  }
  auto bad = ValidateShortcut("Ctrl+Foo");
  EXPECT_TRUE(bad.error().Is(ErrInvalidShortcut()));
  EXPECT_THAT(bad.error().message(), HasSubstr("invalid-shortcut: 无法识别的组合键 Ctrl+Foo: hotkey: invalid key"));
}

TEST(Conflict, OtherHolderInOrderAndNeverSelf) {
  Bindings b = DefaultBindings();
  b["zzz"] = "ctrl+shift+w";
  EXPECT_EQ(Conflict(b, "quickSwitch", "Shift+Ctrl+W"), "showWindow");
  EXPECT_EQ(Conflict(b, "showWindow", "Ctrl+Shift+W"), "zzz");
  EXPECT_EQ(Conflict(b, "quickSwitch", " "), "");
  EXPECT_EQ(Conflict(b, "quickSwitch", "Alt+Q"), "");
}

TEST(Manager, StartLoadsFileKeepsUnknownIdsAndRegistersBoundChords) {
  Fixture f;
  f.Write(R"({"quickSwitch":"Alt+Q","extra":"Ctrl+Alt+E"})");
  auto failures = f.m->Start(deck::Context());
  EXPECT_TRUE(failures.empty());
  auto b = f.m->GetBindings();
  Bindings want = DefaultBindings();
  want["quickSwitch"] = "Alt+Q";
  want["extra"] = "Ctrl+Alt+E";
  EXPECT_EQ(b, want);
  for (std::string s : {"Alt+Q", "Ctrl+Alt+E", "Ctrl+Shift+W", "Ctrl+Shift+L"}) EXPECT_TRUE(f.backend.Holds(s)) << s;
  EXPECT_FALSE(f.backend.Holds("Ctrl+Shift+P"));

  ASSERT_TRUE(f.backend.Press("alt+q"));
  ASSERT_TRUE(f.backend.Press("Ctrl+Alt+E"));
  ASSERT_TRUE(f.triggers.WaitFor(2));
  std::multiset<std::string> got(f.triggers.ids.begin(), f.triggers.ids.end());
  EXPECT_EQ(got, (std::multiset<std::string>{"quickSwitch", "extra"}));

  f.m->Stop();
  EXPECT_TRUE(f.backend.held.empty());
  EXPECT_TRUE(f.m->Start(deck::Context()).empty());
  EXPECT_TRUE(f.backend.Holds("Alt+Q"));
}

TEST(Manager, ChordHeldElsewhereIsReportedAndTheRestRegister) {
  Fixture f;
  f.backend.foreign.insert(chordKey(*parseShortcut("Ctrl+Shift+W")));
  auto failures = f.m->Start(deck::Context());
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].Binding, "showWindow");
  EXPECT_EQ(failures[0].Shortcut, "Ctrl+Shift+W");
  EXPECT_TRUE(failures[0].Err.Is(phk::ErrTaken()));
  EXPECT_THAT(failures[0].Error(), HasSubstr("hotkey: failed to register \"showWindow\" (Ctrl+Shift+W): "));
  EXPECT_TRUE(f.backend.Holds("Ctrl+Shift+P"));
  EXPECT_TRUE(f.backend.Holds("Ctrl+Shift+L"));
  EXPECT_TRUE(f.m->Start(deck::Context()).empty());  // already running
}

TEST(Manager, DamagedFileKeepsABadCopyAndUsesDefaults) {
  for (std::string text : {"{not json", "[1,2]", R"({"quickSwitch": 5})"}) {
    Fixture f;
    f.Write(text);
    ::testing::internal::CaptureStderr();
    f.m->Start(deck::Context());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("hotkey: corrupt hotkey.json, falling back to defaults: ")) << text;
    EXPECT_EQ(f.m->GetBindings(), DefaultBindings()) << text;
    auto list = ListDir(f.dir.path());
    ASSERT_TRUE(list);
    int copies = 0;
    for (const auto& e : *list) {
      if (e.name.starts_with("hotkey.json.bad-")) {
        ++copies;
        EXPECT_EQ(ReadFile(f.dir.path() + "/" + e.name).value_or(""), text);
        EXPECT_TRUE(atomicfile::IsLeftoverCopy(e.name));
      }
    }
    EXPECT_EQ(copies, 1) << text;
  }
}

TEST(Manager, NullFileMeansDefaultsAndUnbindingSurvives) {
  Fixture f;
  f.Write("null");
  EXPECT_EQ(f.m->GetBindings(), DefaultBindings());
  Fixture g;
  g.Write(R"({"showWindow":""})");
  EXPECT_EQ(g.m->GetBindings().at("showWindow"), "");
}

TEST(Manager, RebindRefusals) {
  Fixture f;
  f.m->Start(deck::Context());
  struct Case {
    std::string id, shortcut, kind, msg, other;
  } cases[] = {
      {"nope", "Alt+Q", "unknown-binding", "未知的热键项 nope", ""},
      {"extra", "Alt+Q", "unknown-binding", "未知的热键项 extra", ""},
      {"quickSwitch", "P", "invalid-shortcut", "全局热键至少要带一个修饰键(Ctrl / Alt / Shift),否则会吞掉正常打字", ""},
      {"quickSwitch", " shift+ctrl+w ", "hotkey-conflict", "组合键 shift+ctrl+w 已分配给 showWindow", "showWindow"},
  };
  for (const auto& c : cases) {
    auto r = f.m->Rebind(c.id, c.shortcut);
    const BindError* b = AsBind(r);
    ASSERT_NE(b, nullptr) << c.id << " " << c.shortcut;
    EXPECT_EQ(b->Kind, c.kind);
    EXPECT_EQ(b->Msg, c.msg);
    EXPECT_EQ(b->Other, c.other);
  }
  EXPECT_EQ(f.m->GetBindings(), DefaultBindings());
  EXPECT_FALSE(Rebind(nullptr, "quickSwitch", "Alt+Q"));
  EXPECT_EQ(AsBind(Rebind(nullptr, "quickSwitch", "Alt+Q"))->Kind, "hotkey-unavailable");
  EXPECT_EQ(GetBindings(nullptr), DefaultBindings());
  // Its own current chord is no conflict.
  EXPECT_TRUE(f.m->Rebind("showWindow", "Ctrl+Shift+W"));
  EXPECT_TRUE(f.backend.Holds("Ctrl+Shift+W"));
}

TEST(Manager, RebindMovesTheChordAndSavesSortedFile) {
  Fixture f;
  f.m->Start(deck::Context());
  ASSERT_TRUE(f.m->Rebind("quickSwitch", " Alt+Q "));
  EXPECT_FALSE(f.backend.Holds("Ctrl+Shift+P"));
  EXPECT_TRUE(f.backend.Holds("Alt+Q"));
  EXPECT_EQ(f.Read(),
            "{\n  \"captureToAssist\": \"\",\n  \"quickSwitch\": \"Alt+Q\",\n  \"show-live\": "
            "\"CommandOrControl+Shift+L\",\n  \"showWindow\": \"Ctrl+Shift+W\",\n  \"summonAssist\": \"\"\n}");
  struct stat st{};
  ASSERT_EQ(::stat(f.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(f.backend.Press("Alt+Q"));
  ASSERT_TRUE(f.triggers.WaitFor(1));
  EXPECT_EQ(f.triggers.ids[0], "quickSwitch");

  // Unbinding frees the chord and lasts across a restart.
  ASSERT_TRUE(f.m->Rebind("quickSwitch", ""));
  EXPECT_FALSE(f.backend.Holds("Alt+Q"));
  f.m->Stop();
  auto again = Manager::New(f.dir.path(), nullptr, &f.backend);
  EXPECT_TRUE(again->Start(deck::Context()).empty());
  EXPECT_EQ(again->GetBindings().at("quickSwitch"), "");
  EXPECT_FALSE(f.backend.Holds("Ctrl+Shift+P"));
}

TEST(Manager, TakenChordOnRebindKeepsThePreviousBinding) {
  Fixture f;
  f.m->Start(deck::Context());
  f.backend.foreign.insert(chordKey(*parseShortcut("Alt+Z")));
  auto r = f.m->Rebind("quickSwitch", "Alt+Z");
  const BindError* b = AsBind(r);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Kind, "hotkey-taken");
  EXPECT_EQ(b->Msg, "组合键 Alt+Z 可能已被其他程序占用,换一个试试");
  ASSERT_TRUE(b->Err);
  EXPECT_TRUE(r.error().Is(phk::ErrTaken()));
  EXPECT_TRUE(f.backend.Holds("Ctrl+Shift+P"));
  EXPECT_EQ(f.m->GetBindings().at("quickSwitch"), "Ctrl+Shift+P");
  EXPECT_THAT(f.Read(), HasSubstr("\"quickSwitch\": \"Ctrl+Shift+P\""));
}

TEST(Manager, FailedSaveRestoresTextAndChord) {
  Fixture f;
  f.m->Start(deck::Context());
  auto prev = atomicfile::SetWriteHookForTest([](std::string_view) -> Result<void> { return Fail("disk full"); });
  auto r = f.m->UpdateBinding("quickSwitch", "Alt+Q");
  atomicfile::SetWriteHookForTest(prev);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("hotkey: write config "));
  EXPECT_EQ(f.m->GetBindings().at("quickSwitch"), "Ctrl+Shift+P");
  EXPECT_TRUE(f.backend.Holds("Ctrl+Shift+P"));
  EXPECT_FALSE(f.backend.Holds("Alt+Q"));
  ASSERT_TRUE(f.backend.Press("Ctrl+Shift+P"));
  ASSERT_TRUE(f.triggers.WaitFor(1));
}

TEST(Manager, ChangesWhileStoppedRegisterAtNextStart) {
  Fixture f;
  ASSERT_TRUE(f.m->UpdateBinding("summonAssist", "Ctrl+Alt+S"));
  EXPECT_FALSE(f.backend.Holds("Ctrl+Alt+S"));
  EXPECT_TRUE(f.m->Start(deck::Context()).empty());
  EXPECT_TRUE(f.backend.Holds("Ctrl+Alt+S"));
}

TEST(Manager, CancelledStartContextEndsListeners) {
  Fixture f;
  std::stop_source app;
  f.m->Start(deck::Context(app.get_token()));
  app.request_stop();
  // The chord stays registered until Stop, but its listener no longer triggers.
  f.backend.Press("Ctrl+Shift+P");
  ASSERT_TRUE(f.m->Rebind("summonAssist", "Ctrl+Alt+S"));
  ASSERT_TRUE(f.backend.Press("Ctrl+Alt+S"));
  ASSERT_TRUE(f.triggers.WaitFor(1));
  EXPECT_EQ(f.triggers.ids, (std::vector<std::string>{"summonAssist"}));
}

}  // namespace
}  // namespace deck::hotkey
