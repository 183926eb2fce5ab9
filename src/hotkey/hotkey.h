// Global hotkeys: the bindings in "hotkey.json" of the data folder, their
// validated rebinding, and one listener per registered chord that calls the
// trigger operation with the binding's identifier on every key-down.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/hotkey/hotkey.h"

namespace deck::hotkey {

// Binding identifier -> shortcut text; an empty text means unbound.
using Bindings = std::map<std::string, std::string>;

Bindings DefaultBindings();
bool Known(std::string_view id);

const Error& ErrHotkeyDisabled();   // "hotkey: disabled (empty shortcut)"
const Error& ErrInvalidShortcut();  // "hotkey: invalid key or modifier"

struct Chord {
  std::vector<uint32_t> mods;  // modifier flags in the order written
  uint32_t key = 0;            // virtual-key code
  std::string keyToken;        // the key's token, upper-cased
};

Result<Chord> parseShortcut(std::string_view text);
// The flags in ascending order (duplicates once) and the key code.
std::string chordKey(const Chord& c);

struct RegistrationError {
  std::string Binding;
  std::string Shortcut;
  deck::Error Err;
  std::string Error() const;
};

// A refused rebind; find it with As<BindError>() on the returned error.
struct BindError {
  std::string Kind;
  std::string Msg;
  std::string Other;
  std::optional<deck::Error> Err;
  std::string Error() const;
};

Result<void> ValidateShortcut(std::string_view text);
bool SameChord(std::string_view a, std::string_view b);
// The first other identifier (ascending) holding the same chord, or empty.
std::string Conflict(const Bindings& b, std::string_view id, std::string_view shortcut);

class Manager {
 public:
  using Trigger = std::function<void(const std::string& id)>;

  // `backend` defaults to the process's X11 back-end and must outlive the manager.
  static std::unique_ptr<Manager> New(std::string config_dir, Trigger on_trigger,
                                      platform::hotkey::Backend* backend = nullptr);
  ~Manager();

  // Loads the bindings and registers every bound chord; the failures come
  // back one per binding. Empty when already running.
  std::vector<RegistrationError> Start(const deck::Context& ctx);
  void Stop();
  Bindings GetBindings();
  // Replaces, saves and (while running) registers one binding. A failed
  // registration comes back as a RegistrationError.
  Result<void> UpdateBinding(std::string_view id, std::string_view shortcut);
  // The checked change the front-end makes; refusals are BindErrors.
  Result<void> Rebind(std::string_view id, std::string_view shortcut);

  std::string configPath() const;

 private:
  Manager(std::string dir, Trigger on, platform::hotkey::Backend* backend);
  struct Entry {
    std::shared_ptr<platform::hotkey::Hotkey> hk;
    std::string id;
    std::shared_ptr<std::stop_source> cancel;
  };
  Result<Bindings> loadBindings();
  Result<void> saveBindings(const Bindings& b);
  void ensureLoadedLocked();
  Result<void> registerLocked(const std::string& id, const std::string& shortcut, std::stop_token ctx);
  void unregisterLocked(const std::string& id);
  void joinRetired();

  std::mutex rebindMu_;
  std::mutex mu_;
  std::string configDir_;
  Trigger onTrigger_;
  platform::hotkey::Backend* backend_;
  std::optional<Bindings> bindings_;
  std::map<std::string, Entry> active_;
  std::stop_source stopCh_;
  bool running_ = false;
  std::map<std::string, std::thread> listeners_;
  // Listener threads whose chord went away, joined outside mu_.
  std::vector<std::thread> retired_;
};

// The front-end's reads and rebinds, for a manager that may not exist yet.
Bindings GetBindings(Manager* m);
Result<void> Rebind(Manager* m, std::string_view id, std::string_view shortcut);

}  // namespace deck::hotkey
