#include "hotkey/hotkey.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace deck::hotkey {

namespace hk = platform::hotkey;

namespace {

constexpr std::string_view kFileName = "hotkey.json";

const std::unordered_map<std::string, uint32_t>& Modifiers() {
  static const std::unordered_map<std::string, uint32_t> m = {
      {"ALT", hk::kModAlt},         {"OPTION", hk::kModAlt},   {"CTRL", hk::kModControl},
      {"CONTROL", hk::kModControl}, {"CTRLORCMD", hk::kModControl}, {"COMMANDORCONTROL", hk::kModControl},
      {"SHIFT", hk::kModShift},     {"CMD", hk::kModWin},      {"WIN", hk::kModWin},
      {"META", hk::kModWin},        {"SUPER", hk::kModWin},    {"COMMAND", hk::kModWin},
  };
  return m;
}

std::unordered_map<std::string, uint32_t> platformNamedKeys() {
  return {{"SPACE", 32}, {"ENTER", 13}, {"RETURN", 13}, {"TAB", 9},   {"ESC", 27},    {"ESCAPE", 27},
          {"UP", 38},    {"DOWN", 40},  {"LEFT", 37},   {"RIGHT", 39}, {"DELETE", 46}, {"DEL", 46}};
}

std::unordered_map<std::string, uint32_t> buildKeyMap() {
  auto m = platformNamedKeys();
  for (char c = 'A'; c <= 'Z'; ++c) m[std::string(1, c)] = static_cast<uint32_t>(c);
  for (char c = '0'; c <= '9'; ++c) m[std::string(1, c)] = static_cast<uint32_t>(c);
  for (int i = 1; i <= 12; ++i) m["F" + std::to_string(i)] = static_cast<uint32_t>(111 + i);
  return m;
}

const std::unordered_map<std::string, uint32_t>& KeyTable() {
  static const auto m = buildKeyMap();
  return m;
}

bool isFunctionKey(std::string_view token) {
  if (token.size() < 2 || token[0] != 'F') return false;
  return std::all_of(token.begin() + 1, token.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Error Bind(BindError e) {
  if (e.Err) {
    deck::Error cause = *e.Err;
    return Error::Typed(std::move(e), std::move(cause));
  }
  return Error::Typed(std::move(e));
}

}  // namespace

Bindings DefaultBindings() {
  return {{"quickSwitch", "Ctrl+Shift+P"},
          {"showWindow", "Ctrl+Shift+W"},
          {"show-live", "CommandOrControl+Shift+L"},
          {"summonAssist", ""},
          {"captureToAssist", ""}};
}

bool Known(std::string_view id) { return DefaultBindings().contains(std::string(id)); }

const Error& ErrHotkeyDisabled() {
  static const Error& e = *new Error("hotkey: disabled (empty shortcut)");
  return e;
}
const Error& ErrInvalidShortcut() {
  static const Error& e = *new Error("hotkey: invalid key or modifier");
  return e;
}

Result<Chord> parseShortcut(std::string_view text) {
  const std::string trimmed(TrimSpace(text));
  if (trimmed.empty()) return Fail(ErrHotkeyDisabled());
  Chord c;
  bool have_key = false;
  for (const std::string& raw : Split(trimmed, "+")) {
    const std::string tok(TrimSpace(raw));
    if (tok.empty()) continue;
    const std::string up = ToUpperASCII(tok);
    if (auto m = Modifiers().find(up); m != Modifiers().end()) {
      c.mods.push_back(m->second);
      continue;
    }
    auto k = KeyTable().find(up);
    if (k == KeyTable().end()) {
      return Fail(Errorf("%w: unknown token %q in shortcut %q", ErrInvalidShortcut(), tok, trimmed));
    }
    if (have_key) return Fail(Errorf("%w: multiple non-modifier keys in %q", ErrInvalidShortcut(), trimmed));
    have_key = true;
    c.key = k->second;
    c.keyToken = up;
  }
  if (!have_key) return Fail(Errorf("%w: no non-modifier key found in %q", ErrInvalidShortcut(), trimmed));
  return c;
}

std::string chordKey(const Chord& c) {
  std::set<uint32_t> flags(c.mods.begin(), c.mods.end());
  std::string out;
  for (uint32_t f : flags) out += std::to_string(f) + "+";
  return out + std::to_string(c.key);
}

std::string RegistrationError::Error() const {
  return Sprintf("hotkey: failed to register %q (%s): %v", Binding, Shortcut, Err);
}

std::string BindError::Error() const {
  std::string s = Kind + ": " + Msg;
  if (Err) s += ": " + Err->message();
  return s;
}

Result<void> ValidateShortcut(std::string_view text) {
  const std::string trimmed(TrimSpace(text));
  if (trimmed.empty()) return {};
  auto c = parseShortcut(trimmed);
  if (!c) return Fail(Bind({"invalid-shortcut", "无法识别的组合键 " + trimmed, "", c.error()}));
  if (c->mods.empty() && !isFunctionKey(c->keyToken)) {
    return Fail(Bind({"invalid-shortcut",
                      "全局热键至少要带一个修饰键(Ctrl / Alt / Shift),否则会吞掉正常打字", "", std::nullopt}));
  }
  return {};
}

bool SameChord(std::string_view a, std::string_view b) {
  auto ca = parseShortcut(a);
  auto cb = parseShortcut(b);
  return ca && cb && chordKey(*ca) == chordKey(*cb);
}

std::string Conflict(const Bindings& b, std::string_view id, std::string_view shortcut) {
  if (TrimSpace(shortcut).empty()) return "";
  for (const auto& [other, text] : b) {
    if (other != id && SameChord(shortcut, text)) return other;
  }
  return "";
}

// --- Manager ----------------------------------------------------------------

Manager::Manager(std::string dir, Trigger on, hk::Backend* backend)
    : configDir_(std::move(dir)), onTrigger_(std::move(on)), backend_(backend ? backend : &hk::Default()) {}

std::unique_ptr<Manager> Manager::New(std::string config_dir, Trigger on_trigger, hk::Backend* backend) {
  return std::unique_ptr<Manager>(new Manager(std::move(config_dir), std::move(on_trigger), backend));
}

Manager::~Manager() {
  Stop();
  joinRetired();
}

std::string Manager::configPath() const { return JoinPath(configDir_, kFileName); }

Result<Bindings> Manager::loadBindings() {
  const std::string path = configPath();
  auto data = ReadFile(path);
  if (!data) {
    if (data.error().Is(ErrNotExist())) return DefaultBindings();
    return Fail(Errorf("hotkey: read config %q: %w", path, data.error()));
  }
  Bindings loaded;
  std::optional<Error> bad;
  try {
    auto j = nlohmann::json::parse(*data);
    if (!j.is_null()) {
      if (!j.is_object()) throw std::runtime_error("json: cannot unmarshal " + std::string(j.type_name()) +
                                                   " into a map of shortcuts");
      for (auto& [k, v] : j.items()) {
        if (!v.is_string()) throw std::runtime_error("json: cannot unmarshal " + std::string(v.type_name()) +
                                                     " into the shortcut of " + k);
        loaded[k] = v.get<std::string>();
      }
    }
  } catch (const std::exception& e) {
    bad = Error(e.what());
  }
  if (bad) {
    // The user's text is kept aside: the next save replaces the file.
    if (auto copy = atomicfile::KeepBadCopy(path, *data); !copy) {
      std::fprintf(stderr, "hotkey: could not keep a copy of %s: %s\n", path.c_str(), copy.error().what());
    }
    std::fprintf(stderr, "%s\n", Sprintf("hotkey: corrupt %s, falling back to defaults: %v", kFileName, *bad).c_str());
    return Fail(Errorf("hotkey: parse config %q: %w", path, *bad));
  }
  for (const auto& [id, text] : DefaultBindings()) loaded.try_emplace(id, text);
  return loaded;
}

Result<void> Manager::saveBindings(const Bindings& b) {
  if (auto r = MkdirAll(configDir_, 0755); !r) {
    return Fail(Errorf("hotkey: create config dir %q: %w", configDir_, r.error()));
  }
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [id, text] : b) j[id] = text;
  const std::string path = configPath();
  if (auto r = atomicfile::WriteFile(path, j.dump(2), 0600); !r) {
    return Fail(Errorf("hotkey: write config %q: %w", path, r.error()));
  }
  return {};
}

void Manager::ensureLoadedLocked() {
  if (bindings_) return;
  auto b = loadBindings();
  if (!b) {
    std::printf("%s\n", Sprintf("hotkey: config load warning: %v", b.error()).c_str());
    std::fflush(stdout);
    bindings_ = DefaultBindings();
    return;
  }
  bindings_ = std::move(*b);
}

Result<void> Manager::registerLocked(const std::string& id, const std::string& shortcut, std::stop_token ctx) {
  auto chord = parseShortcut(shortcut);
  if (!chord) return Fail(chord.error());
  auto reg = backend_->Register(chord->mods, chord->key);
  if (!reg) return Fail(reg.error());
  Entry e{*reg, id, std::make_shared<std::stop_source>()};
  std::thread listener([hotkey = e.hk, cancel = e.cancel, stop = stopCh_.get_token(), ctx = std::move(ctx),
                        on = onTrigger_, id] {
    std::stop_callback on_stop(stop, [&] { cancel->request_stop(); });
    std::stop_callback on_ctx(ctx, [&] { cancel->request_stop(); });
    while (hotkey->WaitKeydown(cancel->get_token())) {
      if (on) on(id);
    }
    cancel->request_stop();
  });
  active_[id] = std::move(e);
  listeners_.emplace(id, std::move(listener));
  return {};
}

void Manager::unregisterLocked(const std::string& id) {
  auto it = active_.find(id);
  if (it == active_.end()) return;
  it->second.cancel->request_stop();
  it->second.hk->Unregister();
  active_.erase(it);
  if (auto l = listeners_.find(id); l != listeners_.end()) {
    retired_.push_back(std::move(l->second));
    listeners_.erase(l);
  }
}

void Manager::joinRetired() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    done.swap(retired_);
  }
  for (auto& t : done) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // a trigger that rebinds its own chord
    } else if (t.joinable()) {
      t.join();
    }
  }
}

std::vector<RegistrationError> Manager::Start(const deck::Context& ctx) {
  std::vector<RegistrationError> failures;
  {
    std::lock_guard lock(mu_);
    if (running_) return failures;
    auto b = loadBindings();
    if (!b) {
      std::printf("%s\n", Sprintf("hotkey: config load warning: %v", b.error()).c_str());
      std::fflush(stdout);
      bindings_ = DefaultBindings();
    } else {
      bindings_ = std::move(*b);
    }
    stopCh_ = std::stop_source();
    running_ = true;
    for (const auto& [id, text] : *bindings_) {
      if (TrimSpace(text).empty()) continue;
      if (auto r = registerLocked(id, text, ctx.token()); !r) failures.push_back({id, text, r.error()});
    }
  }
  return failures;
}

void Manager::Stop() {
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    running_ = false;
    stopCh_.request_stop();
    std::vector<std::string> ids;
    for (const auto& [id, e] : active_) ids.push_back(id);
    for (const auto& id : ids) unregisterLocked(id);
  }
  joinRetired();
}

Bindings Manager::GetBindings() {
  std::lock_guard lock(mu_);
  ensureLoadedLocked();
  return *bindings_;
}

Result<void> Manager::UpdateBinding(std::string_view id_in, std::string_view shortcut_in) {
  const std::string id(id_in), shortcut(shortcut_in);
  Result<void> out;
  {
    std::lock_guard lock(mu_);
    ensureLoadedLocked();
    auto prev_it = bindings_->find(id);
    std::optional<std::string> prev;
    if (prev_it != bindings_->end()) prev = prev_it->second;
    unregisterLocked(id);
    (*bindings_)[id] = shortcut;
    if (auto saved = saveBindings(*bindings_); !saved) {
      // The file still holds the previous text: so do memory and the grab.
      if (prev) {
        (*bindings_)[id] = *prev;
        if (running_ && !TrimSpace(*prev).empty()) (void)registerLocked(id, *prev, std::stop_token());
      } else {
        bindings_->erase(id);
      }
      out = Fail(saved.error());
    } else if (running_ && !TrimSpace(shortcut).empty()) {
      if (auto r = registerLocked(id, shortcut, std::stop_token()); !r) {
        out = Fail(Error::Typed(RegistrationError{id, shortcut, r.error()}, r.error()));
      }
    }
  }
  joinRetired();
  return out;
}

Result<void> Manager::Rebind(std::string_view id_in, std::string_view shortcut_in) {
  std::lock_guard rebind(rebindMu_);
  const std::string id(id_in);
  const std::string shortcut(TrimSpace(shortcut_in));
  if (!Known(id)) return Fail(Bind({"unknown-binding", "未知的热键项 " + id, "", std::nullopt}));
  if (auto v = ValidateShortcut(shortcut); !v) return Fail(v.error());
  const Bindings current = GetBindings();
  if (std::string other = Conflict(current, id, shortcut); !other.empty()) {
    return Fail(Bind({"hotkey-conflict", "组合键 " + shortcut + " 已分配给 " + other, other, std::nullopt}));
  }
  std::string previous;
  if (auto it = current.find(id); it != current.end()) previous = it->second;
  auto r = UpdateBinding(id, shortcut);
  if (r) return {};
  if (const auto* reg = r.error().As<RegistrationError>()) {
    Error cause = reg->Err;
    (void)UpdateBinding(id, previous);
    return Fail(Bind({"hotkey-taken", "组合键 " + shortcut + " 可能已被其他程序占用,换一个试试", "", cause}));
  }
  return Fail(r.error());
}

Bindings GetBindings(Manager* m) { return m ? m->GetBindings() : DefaultBindings(); }

Result<void> Rebind(Manager* m, std::string_view id, std::string_view shortcut) {
  if (!m) return Fail(Bind({"hotkey-unavailable", "全局热键尚未就绪", "", std::nullopt}));
  return m->Rebind(id, shortcut);
}

}  // namespace deck::hotkey
