#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/tray/tray.h"

namespace deck::platform::tray {

namespace {

nlohmann::ordered_json itemJSON(const RecordedItem& it) {
  nlohmann::ordered_json j;
  j["id"] = it.id;
  if (it.separator) {
    j["separator"] = true;
    return j;
  }
  j["title"] = it.title;
  j["tooltip"] = it.tooltip;
  j["hidden"] = it.hidden;
  j["disabled"] = it.disabled;
  if (!it.children.empty()) {
    auto& kids = j["children"] = nlohmann::ordered_json::array();
    for (const auto& c : it.children) kids.push_back(itemJSON(c));
  }
  return j;
}

RecordedItem* findIn(std::vector<RecordedItem>& items, ItemID id) {
  for (auto& it : items) {
    if (it.id == id) return &it;
    if (RecordedItem* c = findIn(it.children, id)) return c;
  }
  return nullptr;
}

}  // namespace

Recorder::Recorder(std::unique_ptr<Tray> backend, std::string reason, std::string record_path)
    : backend_(std::move(backend)), reason_(std::move(reason)), recordPath_(std::move(record_path)) {
  if (backend_) {
    backend_->OnClicked([this](ItemID id) { Click(id); });
  }
  std::lock_guard lock(mu_);
  writeLocked();
}

Recorder::~Recorder() = default;

void Recorder::changedLocked(std::string method, std::string detail) {
  calls_.push_back({std::move(method), std::move(detail)});
  writeLocked();
}

void Recorder::writeLocked() const {
  if (recordPath_.empty()) return;
  // Readers poll the file: a rename never shows them half a state.
  std::string tmp = recordPath_ + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << StateJSONLocked();
  }
  std::rename(tmp.c_str(), recordPath_.c_str());
}

std::string Recorder::StateJSONLocked() const {
  nlohmann::ordered_json j;
  j["supported"] = backend_ != nullptr;
  j["reason"] = reason_;
  j["icon"] = colour_;
  j["tooltip"] = tooltip_;
  auto& items = j["items"] = nlohmann::ordered_json::array();
  for (const auto& it : menu_) items.push_back(itemJSON(it));
  return j.dump(2);
}

std::string Recorder::StateJSON() const {
  std::lock_guard lock(mu_);
  return StateJSONLocked();
}

void Recorder::Run(std::function<void()> on_ready, std::function<void()> on_exit) {
  {
    std::lock_guard lock(mu_);
    calls_.push_back({"Run", ""});
  }
  if (backend_) {
    backend_->Run(std::move(on_ready), std::move(on_exit));
    return;
  }
  // Nothing shows the icon: the menu is still built and recorded, and the
  // loop waits to be told to end.
  if (on_ready) on_ready();
  {
    std::unique_lock lock(mu_);
    quitCv_.wait(lock, [this] { return quit_; });
  }
  if (on_exit) on_exit();
}

void Recorder::Quit() {
  {
    std::lock_guard lock(mu_);
    calls_.push_back({"Quit", ""});
    quit_ = true;
  }
  quitCv_.notify_all();
  if (backend_) backend_->Quit();
}

void Recorder::SetIcon(std::string_view ico) {
  {
    std::lock_guard lock(mu_);
    // A solid icon: the first pixel (blue, green, red) names its colour.
    if (ico.size() >= 66) {
      colour_ = {static_cast<unsigned char>(ico[64]), static_cast<unsigned char>(ico[63]),
                 static_cast<unsigned char>(ico[62])};
    }
    changedLocked("SetIcon", std::to_string(ico.size()));
  }
  if (backend_) backend_->SetIcon(ico);
}

void Recorder::SetTooltip(const std::string& text) {
  {
    std::lock_guard lock(mu_);
    tooltip_ = text;
    changedLocked("SetTooltip", text);
  }
  if (backend_) backend_->SetTooltip(text);
}

ItemID Recorder::AddMenuItem(const std::string& title, const std::string& tip) {
  ItemID id = 0;
  {
    std::lock_guard lock(mu_);
    id = next_++;
    menu_.push_back(RecordedItem{id, false, title, tip, false, false, {}});
    changedLocked("AddMenuItem", title);
  }
  if (backend_) backend_->AddMenuItem(id, title, tip);
  return id;
}

ItemID Recorder::AddSubMenuItem(ItemID parent, const std::string& title, const std::string& tip) {
  ItemID id = 0;
  {
    std::lock_guard lock(mu_);
    RecordedItem* p = findLocked(parent);
    if (p == nullptr) return 0;
    id = next_++;
    p->children.push_back(RecordedItem{id, false, title, tip, false, false, {}});
    changedLocked("AddSubMenuItem", title);
  }
  if (backend_) backend_->AddSubMenuItem(parent, id, title, tip);
  return id;
}

void Recorder::AddSeparator() {
  {
    std::lock_guard lock(mu_);
    RecordedItem sep;
    sep.id = next_++;
    sep.separator = true;
    menu_.push_back(std::move(sep));
    changedLocked("AddSeparator", "");
  }
  if (backend_) backend_->AddSeparator();
}

void Recorder::Hide(ItemID id) {
  {
    std::lock_guard lock(mu_);
    if (RecordedItem* it = findLocked(id)) it->hidden = true;
    changedLocked("Hide", std::to_string(id));
  }
  if (backend_) backend_->Hide(id);
}

void Recorder::Disable(ItemID id) {
  {
    std::lock_guard lock(mu_);
    if (RecordedItem* it = findLocked(id)) it->disabled = true;
    changedLocked("Disable", std::to_string(id));
  }
  if (backend_) backend_->Disable(id);
}

void Recorder::SetTitle(ItemID id, const std::string& title) {
  {
    std::lock_guard lock(mu_);
    if (RecordedItem* it = findLocked(id)) it->title = title;
    changedLocked("SetTitle", title);
  }
  if (backend_) backend_->SetTitle(id, title);
}

void Recorder::OnClick(ItemID id, std::function<void()> cb) {
  std::lock_guard lock(mu_);
  clicks_[id] = std::move(cb);
}

bool Recorder::Click(ItemID id) {
  std::function<void()> cb;
  {
    std::lock_guard lock(mu_);
    auto it = clicks_.find(id);
    if (it == clicks_.end() || !it->second) return false;
    cb = it->second;
    calls_.push_back({"Click", std::to_string(id)});
  }
  cb();
  return true;
}

RecordedItem* Recorder::findLocked(ItemID id) { return findIn(menu_, id); }

std::vector<Call> Recorder::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<RecordedItem> Recorder::Menu() const {
  std::lock_guard lock(mu_);
  return menu_;
}

std::string Recorder::Tooltip() const {
  std::lock_guard lock(mu_);
  return tooltip_;
}

std::vector<int> Recorder::IconColour() const {
  std::lock_guard lock(mu_);
  return colour_;
}

}  // namespace deck::platform::tray
