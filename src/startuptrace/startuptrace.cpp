#include "startuptrace/startuptrace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"

namespace deck::startuptrace {

namespace {

int64_t MillisBetween(Time from, Time to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to.Sub(from)).count();
}

nlohmann::ordered_json PhaseJSON(const Phase& p) {
  nlohmann::ordered_json j;
  j["name"] = p.Name;
  j["startedAt"] = FormatRFC3339Nano(p.StartedAt);
  j["durationMs"] = p.DurationMs;
  return j;
}

Result<Time> TimeField(const nlohmann::ordered_json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return Fail(Errorf("startuptrace: %s missing", key));
  return ParseRFC3339(it->get<std::string>());
}

Result<int64_t> IntField(const nlohmann::ordered_json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return Fail(Errorf("startuptrace: %s missing", key));
  return it->get<int64_t>();
}

std::vector<Trace> Decode(std::string_view text) {
  std::vector<Trace> out;
  auto doc = json::Unmarshal(text);
  if (!doc || !doc->is_array()) return out;
  for (const auto& item : *doc) {
    auto t = TraceFromJSON(item);
    if (!t) return {};
    out.push_back(std::move(*t));
  }
  return out;
}

}  // namespace

nlohmann::ordered_json ToJSON(const Trace& t) {
  nlohmann::ordered_json j;
  j["coldStartMs"] = t.ColdStartMS;
  j["guiReadyMs"] = t.GUIReadyMS;
  j["phases"] = nlohmann::ordered_json::array();
  for (const auto& p : t.Phases) j["phases"].push_back(PhaseJSON(p));
  j["capturedAt"] = FormatRFC3339Nano(t.CapturedAt);
  return j;
}

Result<Trace> TraceFromJSON(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return Fail(Error("startuptrace: trace is not an object"));
  Trace t;
  auto cold = IntField(j, "coldStartMs");
  auto gui = IntField(j, "guiReadyMs");
  auto at = TimeField(j, "capturedAt");
  if (!cold) return Fail(cold.error());
  if (!gui) return Fail(gui.error());
  if (!at) return Fail(at.error());
  t.ColdStartMS = *cold;
  t.GUIReadyMS = *gui;
  t.CapturedAt = *at;
  auto phases = j.find("phases");
  if (phases != j.end() && !phases->is_null()) {
    if (!phases->is_array()) return Fail(Error("startuptrace: phases is not a list"));
    for (const auto& pj : *phases) {
      if (!pj.is_object()) return Fail(Error("startuptrace: phase is not an object"));
      Phase p;
      auto name = pj.find("name");
      if (name == pj.end() || !name->is_string()) return Fail(Error("startuptrace: phase name missing"));
      p.Name = name->get<std::string>();
      auto started = TimeField(pj, "startedAt");
      auto dur = IntField(pj, "durationMs");
      if (!started) return Fail(started.error());
      if (!dur) return Fail(dur.error());
      p.StartedAt = *started;
      p.DurationMs = *dur;
      t.Phases.push_back(std::move(p));
    }
  }
  return t;
}

void Recorder::MarkStart() { MarkStartAt(clock_->Now()); }

void Recorder::MarkStartAt(Time start) {
  std::lock_guard lock(mu_);
  if (started_) return;
  start_ = start;
  last_mark_ = start;
  started_ = true;
}

void Recorder::Mark(const std::string& name) {
  std::lock_guard lock(mu_);
  if (!started_) return;
  Time now = clock_->Now();
  phases_.push_back(Phase{name, last_mark_, MillisBetween(last_mark_, now)});
  last_mark_ = now;
}

void Recorder::MarkGUIReady() {
  std::lock_guard lock(mu_);
  if (!started_ || gui_ready_set_) return;
  gui_ready_ = clock_->Now();
  gui_ready_set_ = true;
}

Trace Recorder::Snapshot() const {
  std::lock_guard lock(mu_);
  Time now = clock_->Now();
  Trace t;
  t.Phases = phases_;
  t.ColdStartMS = started_ ? MillisBetween(start_, now) : 0;
  t.GUIReadyMS = gui_ready_set_ ? MillisBetween(start_, gui_ready_) : 0;
  t.CapturedAt = now;
  return t;
}

Recorder& Global() {
  static Recorder recorder;
  return recorder;
}

Result<std::vector<Trace>> Persist(const Recorder& rec, const std::string& data_dir) {
  Trace now = rec.Snapshot();
  const std::string dir = JoinPath(data_dir, "diagnostics");
  if (auto r = MkdirAll(dir, 0700); !r) return Fail(r.error());
  const std::string path = JoinPath(dir, kFileName);
  std::vector<Trace> list;
  if (auto text = ReadFile(path)) list = Decode(*text);
  list.insert(list.begin(), std::move(now));
  if (list.size() > kKeep) list.resize(kKeep);

  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& t : list) arr.push_back(ToJSON(t));
  const std::string data = json::Marshal(arr);

  // A diagnostics file that can be rebuilt: written in place, not through the
  // crash-safe writer.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrnoError(Sprintf("open %q", path), errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      ::close(fd);
      return Fail(ErrnoError(Sprintf("write %q", path), code));
    }
    off += static_cast<size_t>(n);
  }
  ::fchmod(fd, 0600);
  if (::close(fd) != 0) return Fail(ErrnoError(Sprintf("close %q", path), errno));
  return list;
}

std::vector<Trace> History(const std::string& data_dir) {
  auto text = ReadFile(JoinPath(JoinPath(data_dir, "diagnostics"), kFileName));
  if (!text) return {};
  return Decode(*text);
}

}  // namespace deck::startuptrace
