/*
 * Checks the uiruntime functions against fakes of the shell's frontend, event bus and logger,
 * which record what reaches them and give preset answers. The tests build contexts that carry
 * none, some or all of these parts and compare the records afterwards. They hold the fakes through
 * shared pointers, so the records can still be read after the fakes were handed to a context.
 * Events are compared as dumped JSON text, which also fixes the order of keys.
 */
#include "uiruntime/uiruntime.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace deck::uiruntime {
namespace {

// Records what reaches the shell and answers what the test sets.
class FakeFrontend final : public platform::shell::Frontend {
 public:
  // One entry for each recorded call, in call order, with the argument that the test wants to see
  // forwarded.
  std::vector<std::string> calls;
  // Answer of OpenFileDialog; the other dialogs below have fixed answers of their own.
  Result<std::string> path_answer = std::string("/picked");
  // Returned by OpenDirectoryDialog and SendNotificationWithActions, so a test can compare the
  // error it gets back with this very value.
  Error shell_error{"shell: portal crashed"};
  bool notifications = true;

  void WindowShow() override { calls.push_back("show"); }
  void WindowHide() override { calls.push_back("hide"); }
  void WindowSetTitle(const std::string& t) override { calls.push_back("title " + t); }
  void Quit() override { calls.push_back("quit"); }
  void BrowserOpenURL(const std::string& u) override { calls.push_back("open " + u); }
  Result<std::string> OpenFileDialog(const OpenDialogOptions& o) override {
    calls.push_back("file " + o.title);
    return path_answer;
  }
  Result<std::vector<std::string>> OpenMultipleFilesDialog(const OpenDialogOptions& o) override {
    calls.push_back("files " + o.title);
    return std::vector<std::string>{"/a", "/b"};
  }
  Result<std::string> OpenDirectoryDialog(const OpenDialogOptions& o) override {
    calls.push_back("dir " + o.default_directory);
    return Fail(shell_error);
  }
  Result<std::string> SaveFileDialog(const SaveDialogOptions& o) override {
    calls.push_back("save " + o.default_filename);
    return std::string("/saved");
  }
  Result<void> ClipboardSetText(const std::string& t) override {
    calls.push_back("clip " + t);
    return {};
  }
  // Records nothing, because uiruntime has no function that reads the clipboard.
  Result<std::string> ClipboardGetText() override { return std::string(); }
  Result<void> InitializeNotifications() override {
    calls.push_back("init");
    return {};
  }
  bool IsNotificationAvailable() override {
    calls.push_back("available");
    return notifications;
  }
  Result<void> SendNotificationWithActions(const NotificationOptions& o) override {
    calls.push_back("notify " + o.id);
    return Fail(shell_error);
  }
  Result<void> RegisterNotificationCategory(const NotificationCategory& c) override {
    calls.push_back("category " + c.id);
    return {};
  }
  bool OnNotificationResponse(std::function<void(const NotificationResult&)> cb) override {
    calls.push_back("respond");
    // Says whether a usable callback arrived, which shows that it was still filled after being
    // moved through uiruntime.
    return static_cast<bool>(cb);
  }
};

// Event bus that keeps emitted data as JSON text, calls a listener once while it is being
// registered, and counts cancellations.
class FakeEvents final : public platform::shell::EventBus {
 public:
  std::vector<std::pair<std::string, std::string>> emitted;
  std::vector<std::string> listened;
  int cancelled = 0;

  void Emit(const std::string& name, const Json& data) override { emitted.emplace_back(name, data.dump()); }
  std::function<void()> On(const std::string& name, platform::shell::EventCallback cb) override {
    listened.push_back(name);
    // Runs the callback at once, so the test needs no separate step to deliver an event. The
    // callback must therefore be ready to run before On returns.
    cb(Json("hello"));
    // Captures this, so the canceller must not be called after the fake is gone.
    return [this] { ++cancelled; };
  }
};

class FakeLogger final : public platform::shell::Logger {
 public:
  std::vector<std::string> lines;
  void Warning(std::string_view t) override { lines.emplace_back(t); }
};

// A record with its own to_json, used to show that EventsEmit takes such types directly.
struct Sample {
  std::string name;
  int count = 0;
};
// Found by argument-dependent lookup when EventsEmit builds a Json from a Sample, so it has to
// stay in the namespace of Sample. The expected text in EventDataShapes has name before count, the
// order written here.
void to_json(Json& j, const Sample& s) { j = Json{{"name", s.name}, {"count", s.count}}; }

TEST(UIRuntime, WithoutAWindowNothingHappensAndErrorsAreFixed) {
  // A default-built context carries no events, frontend or logger.
  const Context none;
  EventsEmit(none, "activity:event", 1, "two");
  EventsEmit(none, "activity:event");
  bool called = false;
  auto cancel = EventsOn(none, "frontend:ready", [&](const Json&) { called = true; });
  // The canceller must be callable even though nothing was registered; an empty std::function
  // would throw at the next line.
  ASSERT_TRUE(cancel);
  cancel();
  EXPECT_FALSE(called);
  WindowShow(none);
  WindowHide(none);
  WindowSetTitle(none, "t");
  Quit(none);
  BrowserOpenURL(none, "https://example.invalid");
  LogWarningf(none, "ignored %s", "x");

  const std::string window = "no application window is available";
  const std::string notify = "unavailable: 没有可用的应用窗口,系统通知无法发送";
  auto file = OpenFileDialog(none, {});
  // Stops the test here on an unexpected success, since the lines below read error().
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), window);
  // Is matches the error by identity as well as by the text checked above, which is what callers
  // use to tell this case apart.
  EXPECT_TRUE(file.error().Is(ErrNoWindow()));
  EXPECT_EQ(OpenMultipleFilesDialog(none, {}).error().message(), window);
  EXPECT_EQ(OpenDirectoryDialog(none, {}).error().message(), window);
  EXPECT_EQ(SaveFileDialog(none, {}).error().message(), window);
  EXPECT_EQ(ClipboardSetText(none, "x").error().message(), window);

  EXPECT_EQ(InitializeNotifications(none).error().message(), notify);
  EXPECT_EQ(SendNotificationWithActions(none, {}).error().message(), notify);
  // Notifications have an error of their own, so the match is against that one and not against
  // ErrNoWindow.
  EXPECT_TRUE(SendNotificationWithActions(none, {}).error().Is(ErrNotificationUnavailable()));
  EXPECT_EQ(RegisterNotificationCategory(none, {}).error().message(), notify);
  EXPECT_FALSE(IsNotificationAvailable(none));
  EXPECT_FALSE(OnNotificationResponse(none, [](const NotificationResult&) {}));
}

TEST(UIRuntime, FrontendWithoutEventsEmitsNothing) {
  auto fe = std::make_shared<FakeFrontend>();
  // A part passed as nullptr counts as not carried, so Carries can differ from part to part within
  // one context.
  const Context ctx(fe, nullptr, nullptr);
  EXPECT_TRUE(ctx.Carries("frontend"));
  EXPECT_FALSE(ctx.Carries("events"));
  EventsEmit(ctx, "activity:event", Sample{"a", 1});
  auto cancel = EventsOn(ctx, "frontend:ready", [](const Json&) {});
  cancel();
  LogWarning(ctx, "dropped");
  // The event, the listener and the warning were dropped without touching the frontend; the
  // WindowShow below then proves that the frontend itself works.
  EXPECT_TRUE(fe->calls.empty());
  WindowShow(ctx);
  EXPECT_EQ(fe->calls, std::vector<std::string>{"show"});
}

TEST(UIRuntime, PassesCallsToTheShell) {
  auto fe = std::make_shared<FakeFrontend>();
  auto ev = std::make_shared<FakeEvents>();
  auto log = std::make_shared<FakeLogger>();
  const Context ctx(fe, ev, log);

  WindowShow(ctx);
  WindowHide(ctx);
  WindowSetTitle(ctx, "Brand");
  BrowserOpenURL(ctx, "https://example.invalid");
  Quit(ctx);
  OpenDialogOptions open;
  open.title = "Pick";
  open.default_directory = "/home";
  EXPECT_EQ(OpenFileDialog(ctx, open).value(), "/picked");
  EXPECT_EQ(OpenMultipleFilesDialog(ctx, open).value(), (std::vector<std::string>{"/a", "/b"}));
  // Errors of the shell come back unchanged.
  auto dir = OpenDirectoryDialog(ctx, open);
  // The fake fails this dialog on purpose, and error() may be read only after the failure is
  // confirmed.
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error() == fe->shell_error);
  SaveDialogOptions save;
  save.default_filename = "out.json";
  EXPECT_EQ(SaveFileDialog(ctx, save).value(), "/saved");
  EXPECT_TRUE(ClipboardSetText(ctx, "text"));
  EXPECT_TRUE(InitializeNotifications(ctx));
  EXPECT_TRUE(IsNotificationAvailable(ctx));
  NotificationOptions n;
  n.id = "n1";
  EXPECT_TRUE(SendNotificationWithActions(ctx, n).error() == fe->shell_error);
  NotificationCategory cat;
  cat.id = "c1";
  EXPECT_TRUE(RegisterNotificationCategory(ctx, cat));
  EXPECT_TRUE(OnNotificationResponse(ctx, [](const NotificationResult&) {}));
  // Compares the whole list, so a missing, doubled or reordered call fails the test. The calls
  // above must stay in the same order as these entries.
  EXPECT_EQ(fe->calls, (std::vector<std::string>{"show", "hide", "title Brand", "open https://example.invalid", "quit",
                                                  "file Pick", "files Pick", "dir /home", "save out.json",
                                                  "clip text", "init", "available", "notify n1", "category c1",
                                                  "respond"}));

  std::vector<std::string> heard;
  auto cancel = EventsOn(ctx, "frontend:ready", [&](const Json& d) { heard.push_back(d.dump()); });
  cancel();
  EXPECT_EQ(ev->listened, std::vector<std::string>{"frontend:ready"});
  // The fake passed "hello" during registration, and dump() keeps the JSON quotes around it.
  EXPECT_EQ(heard, std::vector<std::string>{R"("hello")"});
  EXPECT_EQ(ev->cancelled, 1);

  LogWarningf(ctx, "tray: %s failed: %q (%d)", "icon", "no bus", 3);
  // %s inserts the text bare, %q puts it in quotes and %d prints the number.
  EXPECT_EQ(log->lines, std::vector<std::string>{R"(tray: icon failed: "no bus" (3))"});
}

TEST(UIRuntime, EventDataShapes) {
  auto ev = std::make_shared<FakeEvents>();
  const Context ctx(nullptr, ev, nullptr);
  EventsEmit(ctx, "a:none");
  EventsEmit(ctx, "a:one", Sample{"x", 2});
  EventsEmit(ctx, "a:two", "s", 5);
  // A vector is one argument and so one value: the page gets [1,2], without an outer array around
  // it.
  EventsEmit(ctx, "a:list", std::vector<int>{1, 2});
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(ev->emitted, (std::vector<P>{{"a:none", "null"},
                                         {"a:one", R"({"name":"x","count":2})"},
                                         {"a:two", R"(["s",5])"},
                                         {"a:list", "[1,2]"}}));
}

TEST(UIRuntime, MissingNotificationCallbackIsRefusedWithoutAsking) {
  auto fe = std::make_shared<FakeFrontend>();
  const Context ctx(fe, nullptr, nullptr);
  // The context does carry a frontend, so false can come only from the empty callback; the empty
  // call list below confirms that the frontend was not asked.
  EXPECT_FALSE(OnNotificationResponse(ctx, nullptr));
  EXPECT_TRUE(fe->calls.empty());
}

}  // namespace
}  // namespace deck::uiruntime
