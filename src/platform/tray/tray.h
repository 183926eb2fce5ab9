// The notification-area icon: a loop on one thread with ready and exit
// callbacks, an icon from icon-file bytes, a tooltip and a menu. Open gives
// the StatusNotifier indicator when the desktop has one; otherwise the tray
// only records and says why it is unsupported, so the program runs on. The
// recorder keeps every call either way; with KAVRA_TRAY_RECORD=<file> it also
// writes the current state there as JSON after each change.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace deck::platform::tray {

// An item of the menu; 0 is no item.
using ItemID = int;

// What a tray back-end offers. Calls are safe from any thread once Run has
// been entered; the back-end puts them where its toolkit wants them.
class Tray {
 public:
  virtual ~Tray() = default;
  // Runs the loop on the calling thread: on_ready once the icon exists,
  // on_exit when the loop ends; returns after Quit.
  virtual void Run(std::function<void()> on_ready, std::function<void()> on_exit) = 0;
  // Ends the loop; asking more than once is harmless.
  virtual void Quit() = 0;
  virtual void SetIcon(std::string_view ico) = 0;
  virtual void SetTooltip(const std::string& text) = 0;
  virtual void AddMenuItem(ItemID id, const std::string& title, const std::string& tip) = 0;
  virtual void AddSubMenuItem(ItemID parent, ItemID id, const std::string& title, const std::string& tip) = 0;
  virtual void AddSeparator() = 0;
  virtual void Hide(ItemID id) = 0;
  virtual void Disable(ItemID id) = 0;
  virtual void SetTitle(ItemID id, const std::string& title) = 0;
  // The back-end calls this with the item the user picked.
  virtual void OnClicked(std::function<void(ItemID)> cb) = 0;
};

// One menu entry as the recorder keeps it.
struct RecordedItem {
  ItemID id = 0;
  bool separator = false;
  std::string title, tooltip;
  bool hidden = false, disabled = false;
  std::vector<RecordedItem> children;
};

// One call as the recorder keeps it.
struct Call {
  std::string method;
  std::string detail;
};

// The tray the program uses: it keeps every call and the state they make,
// hands the calls on to the desktop's indicator when there is one, and
// otherwise runs a loop of its own that only waits for Quit.
class Recorder {
 public:
  // `backend` may be null (unsupported: `reason` says why); `record_path`
  // empty writes no file.
  Recorder(std::unique_ptr<Tray> backend, std::string reason, std::string record_path);
  ~Recorder();

  bool Supported() const { return backend_ != nullptr; }
  // "unsupported: ..." when there is no indicator; empty otherwise.
  const std::string& Reason() const { return reason_; }

  void Run(std::function<void()> on_ready, std::function<void()> on_exit);
  void Quit();
  void SetIcon(std::string_view ico);
  void SetTooltip(const std::string& text);
  // Returns the new item's id.
  ItemID AddMenuItem(const std::string& title, const std::string& tip);
  ItemID AddSubMenuItem(ItemID parent, const std::string& title, const std::string& tip);
  void AddSeparator();
  void Hide(ItemID id);
  void Disable(ItemID id);
  void SetTitle(ItemID id, const std::string& title);
  void OnClick(ItemID id, std::function<void()> cb);

  // What tests look at, and how they click.
  std::vector<Call> Calls() const;
  std::vector<RecordedItem> Menu() const;
  std::string Tooltip() const;
  // The solid colour of the last icon (red, green, blue); all -1 before one.
  std::vector<int> IconColour() const;
  // Runs the item's click callback as the desktop would; false when it has none.
  bool Click(ItemID id);
  // The state as written to the record file.
  std::string StateJSON() const;

 private:
  RecordedItem* findLocked(ItemID id);
  void changedLocked(std::string method, std::string detail);
  void writeLocked() const;
  std::string StateJSONLocked() const;

  std::unique_ptr<Tray> backend_;
  std::string reason_;
  std::string recordPath_;
  mutable std::mutex mu_;
  std::condition_variable quitCv_;
  bool quit_ = false;
  ItemID next_ = 1;
  std::vector<Call> calls_;
  std::vector<RecordedItem> menu_;
  std::string tooltip_;
  std::vector<int> colour_{-1, -1, -1};
  std::map<ItemID, std::function<void()>> clicks_;
};

// The tray for this session: the indicator when a display, a session bus and
// a StatusNotifier watcher are there and the indicator library loads; else a
// recorder that says which was missing. KAVRA_TRAY_RECORD names the record
// file. `window_loop`: the window already runs the GTK main context, so the
// indicator must not run one of its own.
std::unique_ptr<Recorder> Open(bool window_loop);

// Whether a StatusNotifier watcher owns its name on the session bus, and if
// not, why ("unsupported: ..."); empty when it does.
std::string WatcherMissing();

// The indicator library's entry point (libkavra-deck-tray.so).
inline constexpr int kTrayAbi = 1;
inline constexpr const char* kTrayLibrary = "libkavra-deck-tray.so";
inline constexpr const char* kTrayEntry = "kavra_deck_tray_open";

struct TrayOpenCall {
  int abi = kTrayAbi;
  // Where the icon files go (a private folder).
  std::string icon_dir;
  // The window's loop already runs the GTK main context.
  bool window_loop = false;
  // Filled by the entry.
  Tray* tray = nullptr;
  std::string error;
};
using TrayEntryFn = int (*)(TrayOpenCall* call);

}  // namespace deck::platform::tray
