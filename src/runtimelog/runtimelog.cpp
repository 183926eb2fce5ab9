#include "runtimelog/runtimelog.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "applog/applog.h"
#include "applog/rotating_writer.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"

namespace deck::runtimelog {
namespace {

using nlohmann::ordered_json;

constexpr std::size_t kMaxScanLine = 1024 * 1024;

struct Journal {
  std::mutex mu;
  std::string path;
  std::shared_ptr<applog::RotatingWriter> w;
  std::array<Event, kRingSize> ring;
  int ring_len = 0;
  int ring_pos = 0;
  const Clock* clock = nullptr;

  void PushLocked(Event e) {
    ring[ring_pos] = std::move(e);
    ring_pos = (ring_pos + 1) % kRingSize;
    if (ring_len < kRingSize) ++ring_len;
  }
};

std::mutex g_mu;
std::shared_ptr<Journal> g_journal;

std::shared_ptr<Journal> Current() {
  std::lock_guard lock(g_mu);
  return g_journal;
}

// The last n non-empty lines of the file, oldest first. An unreadable file has
// no lines; a line over 1 MiB ends the scan with the lines before it.
std::vector<std::string> ReadTrailingLines(const std::string& path, std::size_t n) {
  std::deque<std::string> window;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {};

  auto keep = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return;
    window.push_back(std::move(line));
    if (window.size() > n) window.pop_front();
  };
  std::string line;
  bool too_long = false;
  char buf[64 * 1024];
  while (!too_long) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(got));
    while (!chunk.empty()) {
      const auto nl = chunk.find('\n');
      line.append(chunk.substr(0, nl));
      if (line.size() > kMaxScanLine) {
        too_long = true;
        break;
      }
      if (nl == std::string_view::npos) break;
      keep(std::move(line));
      line.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  ::close(fd);
  if (!too_long) keep(std::move(line));
  return {std::make_move_iterator(window.begin()), std::make_move_iterator(window.end())};
}

Result<void> DecodeString(const ordered_json& v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(Errorf("runtimelog: %s is not a string", key));
  out = v.get<std::string>();
  return {};
}

Result<void> DecodeInt(const ordered_json& v, std::string_view key, int64_t min, int64_t max, int64_t& out) {
  if (v.is_null()) return {};
  bool ok = false;
  int64_t value = 0;
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    ok = u <= static_cast<uint64_t>(max);
    value = static_cast<int64_t>(u);
  } else if (v.is_number_integer()) {
    value = v.get<int64_t>();
    ok = value >= min && value <= max;
  }
  if (!ok) return Fail(Errorf("runtimelog: %s is not an integer in range", key));
  out = value;
  return {};
}

}  // namespace

ordered_json ToJSON(const Event& e) {
  ordered_json j = ordered_json::object();
  j["at"] = e.at;
  j["kind"] = e.kind;
  j["detail"] = e.detail;
  j["port"] = e.port;
  j["uptimeSeconds"] = e.uptime_seconds;
  return j;
}

ordered_json ToJSON(const Summary& s) {
  ordered_json j = ordered_json::object();
  j["crashCount24h"] = s.crash_count_24h;
  j["crashCount7d"] = s.crash_count_7d;
  j["restartCount7d"] = s.restart_count_7d;
  if (!s.last_crash_at.empty()) j["lastCrashAt"] = s.last_crash_at;
  if (!s.last_crash_detail.empty()) j["lastCrashDetail"] = s.last_crash_detail;
  j["eventsRecorded"] = s.events_recorded;
  return j;
}

std::string EncodeEvent(const Event& e) {
  json::MarshalOptions opts;
  opts.indent = "";
  return json::Marshal(ToJSON(e), opts);
}

Result<Event> DecodeEvent(std::string_view line) {
  auto parsed = json::Unmarshal(line);
  if (!parsed) return Fail(parsed.error());
  const ordered_json& v = *parsed;
  Event e;
  if (v.is_null()) return e;
  if (!v.is_object()) return Fail(Error("runtimelog: event is not an object"));
  static constexpr std::string_view kKeys[] = {"at", "kind", "detail", "port", "uptimeSeconds"};
  for (const auto& [key, value] : v.items()) {
    // Exact names first, then the same name in other letter case.
    int field = -1;
    for (int i = 0; i < 5 && field < 0; ++i) {
      if (key == kKeys[i]) field = i;
    }
    for (int i = 0; i < 5 && field < 0; ++i) {
      if (EqualFold(key, kKeys[i])) field = i;
    }
    Result<void> r;
    int64_t number = 0;
    switch (field) {
      case 0:
        r = DecodeString(value, kKeys[0], e.at);
        break;
      case 1:
        r = DecodeString(value, kKeys[1], e.kind);
        break;
      case 2:
        r = DecodeString(value, kKeys[2], e.detail);
        break;
      case 3:
        number = e.port;
        r = DecodeInt(value, kKeys[3], std::numeric_limits<int>::min(), std::numeric_limits<int>::max(),
                      number);
        e.port = static_cast<int>(number);
        break;
      case 4:
        r = DecodeInt(value, kKeys[4], std::numeric_limits<int64_t>::min(),
                      std::numeric_limits<int64_t>::max(), e.uptime_seconds);
        break;
      default:
        break;
    }
    if (!r) return Fail(r.error());
  }
  return e;
}

const Error& ErrNotInitialized() {
  static const Error& err = *new Error("runtimelog: not initialized — call Init at startup");
  return err;
}

Result<void> Init(std::string_view data_dir, const Options& opts) {
  const std::string dir = JoinPath(data_dir, "logs");
  if (auto r = MkdirAll(dir, 0700); !r) return Fail(Errorf("runtimelog: mkdir %q: %w", dir, r.error()));
  const std::string path = JoinPath(dir, kFileName);
  auto w = applog::RotatingWriter::Open(path, opts.max_size, kMaxBackups);
  if (!w) return Fail(Errorf("runtimelog: open journal: %w", w.error()));

  auto j = std::make_shared<Journal>();
  j->path = path;
  j->w = *w;
  j->clock = opts.clock ? opts.clock : &SystemClock();
  for (std::string& line : ReadTrailingLines(path, kRingSize)) {
    if (auto e = DecodeEvent(line)) j->PushLocked(std::move(*e));
  }

  std::shared_ptr<Journal> old;
  {
    std::lock_guard lock(g_mu);
    old = std::exchange(g_journal, std::move(j));
  }
  if (old) (void)old->w->Close();
  return {};
}

void Record(std::string_view kind, std::string_view detail, int port, int64_t uptime_seconds) {
  std::shared_ptr<Journal> j = Current();
  if (!j) return;
  std::lock_guard lock(j->mu);
  Event e;
  e.at = FormatRFC3339(j->clock->Now().UTC());
  e.kind = kind;
  e.detail = detail;
  e.port = port;
  e.uptime_seconds = uptime_seconds;
  std::string line = EncodeEvent(e) + "\n";
  j->PushLocked(std::move(e));
  if (auto r = j->w->Write(line); !r) applog::Printf("runtimelog: write journal: %v", r.error());
}

Result<std::vector<Event>> Events(int n) {
  std::shared_ptr<Journal> j = Current();
  if (!j) return Fail(ErrNotInitialized());
  std::lock_guard lock(j->mu);
  int count = (n >= 1 && n <= kRingSize) ? n : kRingSize;
  if (count > j->ring_len) count = j->ring_len;
  std::vector<Event> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    out.push_back(j->ring[((j->ring_pos - 1 - i) % kRingSize + kRingSize) % kRingSize]);
  }
  return out;
}

Result<Summary> HealthSummary() {
  std::shared_ptr<Journal> j = Current();
  if (!j) return Fail(ErrNotInitialized());
  std::string path;
  const Clock* clock;
  Summary s;
  {
    std::lock_guard lock(j->mu);
    path = j->path;
    clock = j->clock;
    s.events_recorded = j->ring_len;
  }
  const Time now = clock->Now().UTC();
  const Time mark24h = now - std::chrono::hours(24);
  const Time mark7d = now - std::chrono::hours(168);

  for (const std::string& line : ReadTrailingLines(path, kSummaryLines)) {
    auto e = DecodeEvent(line);
    if (!e) continue;
    auto at = ParseRFC3339(e->at);
    if (!at) continue;
    if (e->kind == "crash" && at->After(mark7d)) {
      ++s.crash_count_7d;
      if (at->After(mark24h)) ++s.crash_count_24h;
      if (s.last_crash_at.empty() || e->at > s.last_crash_at) {
        s.last_crash_at = e->at;
        s.last_crash_detail = e->detail;
      }
    } else if (e->kind == "restart" && at->After(mark7d)) {
      ++s.restart_count_7d;
    }
  }
  return s;
}

void ResetForTest() {
  std::shared_ptr<Journal> old;
  {
    std::lock_guard lock(g_mu);
    old = std::exchange(g_journal, nullptr);
  }
  if (old) (void)old->w->Close();
}

}  // namespace deck::runtimelog
