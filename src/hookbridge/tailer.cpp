#include "hookbridge/tailer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "atomicfile/atomicfile.h"
#include "hookbridge/spool.h"

namespace deck::hookbridge {

namespace {

int64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

readOffset LoadOffset(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto v = nlohmann::json::parse(data, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return {};
  readOffset r;
  try {
    if (auto it = v.find("file"); it != v.end() && !it->is_null()) r.file = it->get<std::string>();
    if (auto it = v.find("offset"); it != v.end() && !it->is_null()) r.offset = it->get<int64_t>();
    if (auto it = v.find("seen"); it != v.end() && !it->is_null()) r.seen = it->get<bool>();
    if (auto it = v.find("files"); it != v.end() && it->is_object()) {
      for (const auto& [k, off] : it->items()) r.files[k] = off.get<int64_t>();
    }
  } catch (const nlohmann::json::exception&) {
    return {};
  }
  return r;
}

std::string DayKey(const Time& t) {
  CivilTime c = t.Civil();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c.year, c.month, c.day);
  return buf;
}

}  // namespace

int64_t readSpoolRange(const std::string& path, int64_t start, int64_t end, std::vector<Event>& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return start;
  if (::lseek(fd, start, SEEK_SET) < 0 || (end >= 0 && end <= start)) {
    ::close(fd);
    return start;
  }
  std::string data;
  char buf[65536];
  while (end < 0 || static_cast<int64_t>(data.size()) < end - start) {
    size_t want = sizeof buf;
    if (end >= 0) want = std::min<size_t>(want, static_cast<size_t>(end - start) - data.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  int64_t offset = start;
  size_t lineStart = 0;
  while (true) {
    size_t nl = data.find('\n', lineStart);
    if (nl == std::string::npos) break;
    std::string_view line(data.data() + lineStart, nl - lineStart);
    lineStart = nl + 1;
    offset = start + static_cast<int64_t>(lineStart);
    if (line.empty()) continue;
    auto v = nlohmann::json::parse(line, nullptr, false);
    if (v.is_discarded() || !v.is_object()) continue;
    auto at = v.find("receivedAt");
    auto ev = v.find("event");
    if (at == v.end() || !at->is_string() || ev == v.end()) continue;
    auto when = ParseRFC3339(at->get_ref<const std::string&>());
    if (!when) continue;
    if (auto e = ParseEvent(*when, ev->dump())) out.push_back(std::move(*e));
  }
  return offset;
}

Tailer::Tailer(std::string dataDir, Handler handler, const Clock& clock)
    : dataDir_(std::move(dataDir)),
      spoolDir_(dataDir_ + "/" + std::string(kSpoolDirName)),
      handler_(std::move(handler)),
      clock_(clock) {}

Tailer::~Tailer() { Stop(); }

void Tailer::recordLocked(const Event& e) {
  recent_.push_back(e);
  if (recent_.size() > kRecentEvents) recent_.erase(recent_.begin(), recent_.end() - kRecentEvents);
  if (e.Name == "Stop" && !e.SessionID.empty()) {
    auto it = lastStop_.find(e.SessionID);
    if (it == lastStop_.end() || e.ReceivedAt.After(it->second)) lastStop_[e.SessionID] = e.ReceivedAt;
  }
  std::string key = DayKey(e.ReceivedAt);
  DayStats& d = days_[key];
  d.Date = key;
  if (e.Name == "Stop") ++d.Turns;
  else if (e.Name == "SubagentStop") ++d.Subagents;
  else if (e.Name == "Notification") ++d.Notifications;
  else if (e.Name == "StopFailure") ++d.Failures;
  else if (e.Name == "UserPromptSubmit") {
    ++d.Prompts;
    if (e.Correction) ++d.Corrections;
  } else if ((e.Name == "PreToolUse" || e.Name == "PostToolUse") && !e.ToolName.empty()) {
    ++d.ToolCalls[e.ToolName];
  }
}

void Tailer::saveLocked(const std::vector<std::string>& files) {
  for (auto it = state_.files.begin(); it != state_.files.end();) {
    it = std::find(files.begin(), files.end(), it->first) == files.end() ? state_.files.erase(it) : std::next(it);
  }
  if (!files.empty()) {
    state_.file = files.back();
    state_.offset = state_.files.count(files.back()) ? state_.files[files.back()] : 0;
  }
  state_.seen = true;
  nlohmann::ordered_json j;
  j["file"] = state_.file;
  j["offset"] = state_.offset;
  j["seen"] = true;
  if (!state_.files.empty()) {
    nlohmann::ordered_json m = nlohmann::ordered_json::object();
    for (const auto& [k, v] : state_.files) m[k] = v;
    j["files"] = m;
  }
  // A failed save is retried by the next poll; memory keeps the state.
  // Private like every other file of the data folder: it names the spool files read.
  (void)atomicfile::WriteFile(spoolDir_ + "/" + std::string(kOffsetFileName), j.dump(), 0600);
}

std::vector<Event> Tailer::pollLocked() {
  auto listed = ListSpoolFiles(spoolDir_);
  if (!listed) return {};
  const std::vector<std::string>& files = *listed;
  if (!loaded_) {
    state_ = LoadOffset(spoolDir_ + "/" + std::string(kOffsetFileName));
    loaded_ = true;
    if (state_.seen) {
      // An older state names only the newest file it had read; everything
      // before that file counts as read.
      if (state_.files.empty()) {
        auto at = std::find(files.begin(), files.end(), state_.file);
        if (!state_.file.empty() && at != files.end()) {
          for (auto it = files.begin(); it != at; ++it) state_.files[*it] = FileSize(spoolDir_ + "/" + *it);
          state_.files[state_.file] = state_.offset;
        }
      }
      for (const auto& name : files) {
        auto it = state_.files.find(name);
        if (it == state_.files.end() || it->second <= 0) continue;
        std::vector<Event> old;
        readSpoolRange(spoolDir_ + "/" + name, 0, it->second, old);
        for (const auto& e : old) recordLocked(e);
      }
    }
  }
  std::vector<Event> fresh;
  if (state_.seen) {
    for (const auto& name : files) {
      const std::string path = spoolDir_ + "/" + name;
      int64_t from = state_.files.count(name) ? state_.files[name] : 0;
      if (FileSize(path) <= from) continue;
      std::vector<Event> got;
      state_.files[name] = readSpoolRange(path, from, -1, got);
      for (auto& e : got) {
        recordLocked(e);
        fresh.push_back(std::move(e));
      }
    }
  } else {
    // No usable state: take in the whole spool as history, hand out nothing.
    state_.files.clear();
    for (const auto& name : files) {
      std::vector<Event> got;
      state_.files[name] = readSpoolRange(spoolDir_ + "/" + name, 0, -1, got);
      for (const auto& e : got) recordLocked(e);
    }
  }
  saveLocked(files);
  PruneSpool(spoolDir_, static_cast<std::time_t>(clock_.Now().Unix()));
  return fresh;
}

int Tailer::PollOnce() {
  std::vector<Event> fresh;
  Time now;
  {
    std::lock_guard lk(mu_);
    fresh = pollLocked();
    now = clock_.Now();
  }
  // The handler runs without the lock: it may read Recent.
  int count = 0;
  for (const auto& e : fresh) {
    {
      std::lock_guard lk(loopMu_);
      if (running_ && stop_) break;
    }
    if (now.Sub(e.ReceivedAt) > kFreshFor) continue;
    if (handler_) handler_(e);
    ++count;
  }
  return count;
}

void Tailer::Start() {
  std::lock_guard lk(loopMu_);
  if (running_) return;
  if (thread_.joinable()) thread_.join();
  running_ = true;
  stop_ = false;
  pingPending_ = false;
  thread_ = std::thread([this] { loop(); });
}

void Tailer::loop() {
  while (true) {
    PollOnce();
    std::unique_lock lk(loopMu_);
    ++loopPolls_;
    wake_.wait_for(lk, kPollEvery, [this] { return stop_ || pingPending_; });
    if (stop_) return;
    pingPending_ = false;
  }
}

void Tailer::Ping() {
  {
    std::lock_guard lk(loopMu_);
    pingPending_ = true;
  }
  wake_.notify_all();
}

void Tailer::Stop() {
  std::thread t;
  {
    std::lock_guard lk(loopMu_);
    if (!running_) return;
    stop_ = true;
    t = std::move(thread_);
  }
  wake_.notify_all();
  if (t.joinable()) t.join();
  std::lock_guard lk(loopMu_);
  running_ = false;
}

uint64_t Tailer::LoopPolls() const {
  std::lock_guard lk(loopMu_);
  return loopPolls_;
}

std::vector<Event> Tailer::Recent(int limit, const std::function<bool(const Event&)>& filter) const {
  std::lock_guard lk(mu_);
  std::vector<Event> out;
  for (const auto& e : recent_) {
    if (!filter || filter(e)) out.push_back(e);
  }
  if (limit > 0 && static_cast<size_t>(limit) < out.size()) out.erase(out.begin(), out.end() - limit);
  return out;
}

hookbridge::Stats Tailer::Stats(int days) const {
  std::lock_guard lk(mu_);
  const Time now = clock_.Now().Local();
  hookbridge::Stats out;
  for (int i = std::max(days, 1) - 1; i >= 0; --i) {
    CivilTime c = now.Civil();
    c.day -= i;
    std::string key = DayKey(Time::FromCivil(c, now.Offset()).WithOffset(now.Offset()));
    auto it = days_.find(key);
    if (it != days_.end()) {
      out.Days.push_back(it->second);
    } else {
      DayStats d;
      d.Date = key;
      out.Days.push_back(d);
    }
  }
  return out;
}

bool Tailer::StoppedRecently(const std::string& sessionId) const {
  if (sessionId.empty()) return false;
  std::lock_guard lk(mu_);
  auto it = lastStop_.find(sessionId);
  if (it == lastStop_.end()) return false;
  return clock_.Now().Sub(it->second) <= kFreshFor;
}

}  // namespace deck::hookbridge
