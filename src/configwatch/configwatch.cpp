#include "configwatch/configwatch.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"

namespace deck::configwatch {

using Json = nlohmann::ordered_json;

std::function<void(const DriftEvent&)> OnDrift;

namespace {

std::mutex g_mu;
std::shared_ptr<Watcher> g_current;

std::mutex g_id_mu;
int64_t g_id_counter = 0;

std::string JString(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

const Error& ErrNotInitialized() {
  static const Error& err = *new Error("configwatch: not initialized");
  return err;
}

Json ToJSON(const DriftEvent& e) {
  return Json{{"id", e.ID},           {"tool", e.Tool},         {"path", e.Path},
              {"detectedAt", e.DetectedAt}, {"kind", e.Kind},   {"prevHash", e.PrevHash},
              {"newHash", e.NewHash}, {"acknowledged", e.Acknowledged}};
}

DriftEvent EventFromJSON(const Json& j) {
  DriftEvent e;
  if (!j.is_object()) return e;
  e.ID = JString(j, "id");
  e.Tool = JString(j, "tool");
  e.Path = JString(j, "path");
  e.DetectedAt = JString(j, "detectedAt");
  e.Kind = JString(j, "kind");
  e.PrevHash = JString(j, "prevHash");
  e.NewHash = JString(j, "newHash");
  if (auto it = j.find("acknowledged"); it != j.end() && it->is_boolean()) e.Acknowledged = it->get<bool>();
  return e;
}

Json ToJSON(const Status& s) {
  return Json{{"enabled", s.Enabled},
              {"intervalSeconds", s.IntervalSeconds},
              {"watchedCount", s.WatchedCount},
              {"lastScanAt", s.LastScanAt}};
}

Result<baseline> statBaseline(std::string_view path) {
  auto info = Stat(path);
  if (!info) {
    if (Is(info.error(), ErrNotExist())) return baseline{};
    return Fail(info.error());
  }
  if (info->IsDir()) return Fail(Sprintf("configwatch: %s is a directory", path));
  if (info->size > kHashSizeLimit) return Fail(Sprintf("configwatch: %s exceeds hash size limit", path));
  auto data = ReadFile(path);
  if (!data) return Fail(data.error());
  // The size read decides: a file that grew between the two calls is still capped.
  if (static_cast<int64_t>(data->size()) > kHashSizeLimit) {
    return Fail(Sprintf("configwatch: %s exceeds hash size limit", path));
  }
  baseline b;
  b.hash = Sha256Hex(*data);
  b.size = static_cast<int64_t>(data->size());
  b.mtime = info->mtime;
  b.exists = true;
  return b;
}

std::string newEventID(std::string_view tool, const Clock& clock) {
  int64_t n;
  {
    std::lock_guard lock(g_id_mu);
    n = ++g_id_counter;
  }
  return Sprintf("%s-%d-%d", tool, clock.Now().UnixNano(), n);
}

// Paths on this system are case-sensitive and only "/" separates, so
// lexical cleaning is the whole normalisation.
std::string normalizePathForCompare(std::string_view path) { return CleanPath(path); }

Watcher::Watcher(WatchList paths, std::chrono::nanoseconds interval, std::string state_path, snapshot::Store snaps,
                 const Clock& clock)
    : clock_(&clock),
      paths_(std::move(paths)),
      interval_(interval > std::chrono::nanoseconds::zero() ? interval : kDefaultInterval),
      statePath_(std::move(state_path)),
      snapStore_(std::move(snaps)) {}

Watcher::~Watcher() { Stop(); }

Result<void> Watcher::loadState() {
  auto data = ReadFile(statePath_);
  if (!data) {
    if (Is(data.error(), ErrNotExist())) return {};
    return Fail(Errorf("configwatch: read state: %w", data.error()));
  }
  auto parsed = json::Unmarshal(*data);
  if (!parsed || !parsed->is_object()) return {};  // damaged: start with the defaults
  std::lock_guard lock(mu_);
  if (auto it = parsed->find("enabled"); it != parsed->end() && it->is_boolean()) enabled_ = it->get<bool>();
  if (auto it = parsed->find("events"); it != parsed->end() && it->is_array()) {
    events_.clear();
    for (const auto& e : *it) events_.push_back(EventFromJSON(e));
  }
  return {};
}

Result<void> Watcher::saveStateLocked() {
  Json events = Json::array();
  for (const auto& e : events_) events.push_back(ToJSON(e));
  Json state{{"enabled", enabled_}, {"events", std::move(events)}};
  std::string data = json::Marshal(state);
  return atomicfile::WriteFile(statePath_, data, 0600);
}

void Watcher::seedBaselines() {
  std::lock_guard lock(mu_);
  for (const auto& [tool, path] : paths_) {
    if (auto b = statBaseline(path)) baseline_[tool] = *b;
  }
}

void Watcher::Start() {
  std::lock_guard lock(mu_);
  if (task_) return;
  auto interval = interval_;
  task_ = std::make_unique<std::jthread>([this, interval](std::stop_token stop) { loop(stop, interval); });
}

void Watcher::Stop() {
  std::unique_ptr<std::jthread> task;
  {
    std::lock_guard lock(mu_);
    task = std::move(task_);
  }
  if (!task) return;
  task->request_stop();
  task->join();
}

void Watcher::loop(std::stop_token stop, std::chrono::nanoseconds interval) {
  std::mutex wait_mu;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now() + interval;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(wait_mu);
      if (cv.wait_until(lock, stop, next, [] { return false; })) break;
    }
    if (stop.stop_requested()) break;
    Scan();
    next += interval;
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + interval;  // a long pause drops missed ticks, as a ticker does
  }
}

void Watcher::Scan() {
  WatchList paths;
  {
    std::lock_guard lock(mu_);
    if (!enabled_) {
      lastScan_ = clock_->Now();
      return;
    }
    paths = paths_;
  }
  std::vector<DriftEvent> found;
  for (const auto& [tool, path] : paths) {
    if (auto ev = scanOne(tool, path)) found.push_back(std::move(*ev));
  }
  {
    std::lock_guard lock(mu_);
    lastScan_ = clock_->Now();
  }
  for (const auto& ev : found) {
    if (ev.Kind != kKindDeleted) {
      if (auto data = ReadFile(ev.Path)) (void)snapStore_.Take(ev.Tool, snapshot::kLabelExternalEdit, *data);
    }
    if (OnDrift) OnDrift(ev);
  }
}

std::optional<DriftEvent> Watcher::scanOne(const std::string& tool, const std::string& path) {
  auto after = statBaseline(path);
  std::lock_guard lock(mu_);
  if (!after) return std::nullopt;
  auto it = baseline_.find(tool);
  if (it == baseline_.end()) {
    baseline_[tool] = *after;
    return std::nullopt;
  }
  const baseline& before = it->second;
  Time now = clock_->Now();
  if (!before.ownedAt.IsZero() && now.Sub(before.ownedAt) < kOwnWriteGrace) return std::nullopt;
  std::string_view kind;
  if (before.exists && !after->exists) {
    kind = kKindDeleted;
  } else if (!before.exists && after->exists) {
    kind = kKindCreated;
  } else if (before.exists && after->exists && before.hash != after->hash) {
    kind = kKindModified;
  } else {
    it->second = *after;
    return std::nullopt;
  }
  DriftEvent ev;
  ev.ID = newEventID(tool, *clock_);
  ev.Tool = tool;
  ev.Path = path;
  ev.DetectedAt = FormatRFC3339(now.Local());
  ev.Kind = std::string(kind);
  ev.PrevHash = before.hash;
  ev.NewHash = after->hash;
  it->second = *after;
  events_.push_back(ev);
  if (events_.size() > kMaxEvents) events_.erase(events_.begin(), events_.end() - kMaxEvents);
  (void)saveStateLocked();  // kept in memory; written with the next change
  return ev;
}

void Watcher::MarkOwnWrite(std::string_view path) {
  std::lock_guard lock(mu_);
  std::string want = normalizePathForCompare(path);
  for (const auto& [tool, watched] : paths_) {
    if (normalizePathForCompare(watched) != want) continue;
    // The watched spelling: a lexically cleaned path may name a folder
    // (x/..) that does not exist on disk.
    auto b = statBaseline(watched);
    if (!b) {
      baseline_.erase(tool);
    } else {
      b->ownedAt = clock_->Now();
      baseline_[tool] = *b;
    }
    return;
  }
}

std::vector<DriftEvent> Watcher::Events(int limit) const {
  std::vector<DriftEvent> out;
  {
    std::lock_guard lock(mu_);
    out = events_;
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const DriftEvent& a, const DriftEvent& b) { return a.DetectedAt > b.DetectedAt; });
  if (limit > 0 && static_cast<size_t>(limit) < out.size()) out.resize(static_cast<size_t>(limit));
  return out;
}

Result<void> Watcher::Acknowledge(std::string_view id) {
  std::lock_guard lock(mu_);
  for (auto& e : events_) {
    if (e.ID == id) {
      e.Acknowledged = true;
      return saveStateLocked();
    }
  }
  return Fail(Sprintf("configwatch: event not found: %s", id));
}

Result<void> Watcher::AcknowledgeAll() {
  std::lock_guard lock(mu_);
  for (auto& e : events_) e.Acknowledged = true;
  return saveStateLocked();
}

Status Watcher::GetStatus() const {
  std::lock_guard lock(mu_);
  Status s;
  s.Enabled = enabled_;
  s.IntervalSeconds = std::chrono::duration_cast<std::chrono::seconds>(interval_).count();
  s.WatchedCount = static_cast<int64_t>(paths_.size());
  if (!lastScan_.IsZero()) s.LastScanAt = FormatRFC3339(lastScan_);
  return s;
}

Result<void> Watcher::SetEnabled(bool enabled) {
  std::lock_guard lock(mu_);
  enabled_ = enabled;
  return saveStateLocked();
}

Result<std::shared_ptr<Watcher>> Init(const WatchList& paths, std::string_view data_dir,
                                      std::chrono::nanoseconds interval, const Clock& clock) {
  auto snaps = snapshot::NewStoreAt(JoinPath(data_dir, snapshot::kDirName), clock);
  if (!snaps) return Fail(Errorf("configwatch: snapshot store: %w", snaps.error()));
  auto w = std::make_shared<Watcher>(paths, interval, JoinPath(data_dir, kStateFileName), std::move(*snaps), clock);
  if (auto r = w->loadState(); !r) return Fail(r.error());
  w->seedBaselines();
  std::shared_ptr<Watcher> previous;
  {
    std::lock_guard lock(g_mu);
    previous = std::exchange(g_current, w);
  }
  if (previous) previous->Stop();
  return w;
}

std::shared_ptr<Watcher> current() {
  std::lock_guard lock(g_mu);
  return g_current;
}

void ResetForTest() {
  std::shared_ptr<Watcher> w;
  {
    std::lock_guard lock(g_mu);
    w = std::move(g_current);
  }
  if (w) w->Stop();
}

void StartStd() {
  if (auto w = current()) w->Start();
}
void StopStd() {
  if (auto w = current()) w->Stop();
}
void MarkOwnWrite(std::string_view path) {
  if (auto w = current()) w->MarkOwnWrite(path);
}

Result<std::vector<DriftEvent>> Events(int limit) {
  auto w = current();
  if (!w) return Fail(ErrNotInitialized());
  return w->Events(limit);
}
Result<void> Acknowledge(std::string_view id) {
  auto w = current();
  if (!w) return Fail(ErrNotInitialized());
  return w->Acknowledge(id);
}
Result<void> AcknowledgeAll() {
  auto w = current();
  if (!w) return Fail(ErrNotInitialized());
  return w->AcknowledgeAll();
}
Result<Status> GetStatus() {
  auto w = current();
  if (!w) return Fail(ErrNotInitialized());
  return w->GetStatus();
}
Result<void> SetEnabled(bool enabled) {
  auto w = current();
  if (!w) return Fail(ErrNotInitialized());
  return w->SetEnabled(enabled);
}

}  // namespace deck::configwatch
