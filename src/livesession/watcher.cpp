#include "livesession/watcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <algorithm>

#include "base/files.h"
#include "base/fmt.h"

namespace deck::livesession {

using conversation::Event;
using conversation::SessionFile;

namespace {

// True when t is unset or lies more than `horizon` before now. (Written
// without subtracting t: the zero time is too far back for nanoseconds.)
bool olderThan(Time t, Time now, std::chrono::nanoseconds horizon) { return t.IsZero() || t < now - horizon; }

bool recent(int64_t mod_time_ns, Time now, std::chrono::nanoseconds horizon) {
  return !olderThan(Time::FromUnixNano(mod_time_ns), now, horizon);
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<Event> parseConversationLine(std::string_view line) {
  Event e;
  if (line.size() > conversation::kMaxLineBytes || !conversation::parseLine(line, e)) return std::nullopt;
  return e;
}

ReadResult readNew(const std::string& path, int64_t offset) {
  ReadResult r;
  r.offset = offset;
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    r.error = ErrnoError(Sprintf("open %s", path), errno);
    return r;
  }
  if (offset > 0 && ::lseek(f.fd, offset, SEEK_SET) < 0) {
    r.error = ErrnoError(Sprintf("seek %s", path), errno);
    return r;
  }
  // The size of the open file bounds this read: bytes written after it wait for the next poll.
  struct stat st{};
  if (::fstat(f.fd, &st) != 0) {
    r.error = ErrnoError(Sprintf("stat %s", path), errno);
    return r;
  }
  const int64_t size = st.st_size;
  std::string chunk(kReadBufferStart, '\0');
  std::string line;       // the line being gathered
  bool dropping = false;  // it outgrew kMaxLineBytes and is passed over
  int64_t pos = offset;   // file position of chunk[0]
  while (pos < size) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunk.size()), size - pos));
    ssize_t n = ::read(f.fd, chunk.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = ErrnoError(Sprintf("read %s", path), errno);
      return r;
    }
    if (n == 0) break;  // shrank while being read
    std::string_view data(chunk.data(), static_cast<size_t>(n));
    size_t start = 0;
    while (start < data.size()) {
      size_t nl = data.find('\n', start);
      std::string_view part = data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      if (!dropping) {
        if (line.size() + part.size() > kMaxLineBytes) {
          dropping = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      // A whole line: its end is consumed whatever it holds.
      if (!dropping) {
        std::string_view text = line;
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        if (!text.empty()) {
          if (auto e = parseConversationLine(text)) r.events.push_back(std::move(*e));
        }
      }
      r.offset = pos + static_cast<int64_t>(nl) + 1;
      line.clear();
      dropping = false;
      start = nl + 1;
    }
    pos += n;
  }
  return r;
}

void sortByLastActivityDesc(std::vector<LiveSession>& list) {
  // Stable: equal times keep the order they were collected in.
  std::stable_sort(list.begin(), list.end(),
                   [](const LiveSession& a, const LiveSession& b) { return a.LastActivity > b.LastActivity; });
}

Watcher::Watcher(Options opts) : opts_(std::move(opts)) {}

Watcher::~Watcher() { Stop(); }

std::unique_ptr<Watcher> New(std::function<void()> emit) {
  Options o;
  o.emit = std::move(emit);
  return std::make_unique<Watcher>(std::move(o));
}

void Watcher::OnEvents(Receiver receiver) {
  std::unique_lock lock(mu_);
  onEvents_ = std::move(receiver);
}

void Watcher::Start() {
  std::lock_guard lock(runMu_);
  if (task_.joinable()) return;
  task_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

void Watcher::Stop() {
  std::lock_guard lock(runMu_);
  if (!task_.joinable()) return;
  task_.request_stop();
  if (task_.get_id() == std::this_thread::get_id()) {
    // Called from a callback of the polling task itself: it ends at its next wait.
    task_.detach();
    return;
  }
  task_.join();
}

bool Watcher::Running() const {
  std::lock_guard lock(runMu_);
  return task_.joinable();
}

void Watcher::loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollOnce();
    std::unique_lock lock(wakeMu_);
    wake_.wait_for(lock, stop, opts_.period, [] { return false; });
  }
}

std::vector<eventBatch> Watcher::pollSubagentsLocked(const SessionFile& parent, Time now) {
  std::vector<eventBatch> out;
  for (auto& sub : opts_.subagentsOf(parent)) {
    auto it = subOffsets_.find(sub.Path);
    if (it == subOffsets_.end() && !recent(sub.ModTime, now, kSubagentBackfill)) {
      // Old history of a subagent first seen late is not replayed; only what is appended later.
      subOffsets_[sub.Path] = sub.Size;
      continue;
    }
    int64_t off = it == subOffsets_.end() ? 0 : it->second;
    if (off >= sub.Size) continue;
    ReadResult r = readNew(sub.Path, off);
    if (r.error) continue;
    subOffsets_[sub.Path] = r.offset;
    if (!r.events.empty()) out.push_back({std::move(sub), std::move(r.events)});
  }
  return out;
}

void Watcher::pollOnce() {
  std::lock_guard poll(pollMu_);
  std::vector<SessionFile> files = opts_.discover();
  Time now = opts_.now();
  Receiver receiver;
  {
    std::shared_lock lock(mu_);
    receiver = onEvents_;
  }

  // Everything is read and folded into fresh copies of the states before
  // the write lock is taken, so snapshots never wait for file reading (the
  // first poll reads every transcript in full). Only this task changes the
  // tables, so reading them here without the lock is safe.
  struct Update {
    std::string path;
    sessionState state;
    int64_t offset;
  };
  std::vector<Update> updates;
  std::vector<eventBatch> batches;
  std::set<std::string, std::less<>> seen;
  bool changed = false;
  for (const SessionFile& f : files) {
    seen.insert(f.Path);
    auto sit = sessions_.find(f.Path);
    auto oit = offsets_.find(f.Path);
    int64_t off = oit == offsets_.end() ? 0 : oit->second;
    bool rebuild = false;
    if (sit != sessions_.end() && off > f.Size) {
      // Shrunk (rewritten or truncated): read again from the start.
      rebuild = true;
      off = 0;
    }
    if (!rebuild && sit != sessions_.end() && off >= f.Size && olderThan(sit->second.lastActivity(), now, kQuietHorizon)) {
      continue;
    }
    if (off < f.Size || rebuild) {
      ReadResult r = off < f.Size ? readNew(f.Path, off) : ReadResult{};
      if (!r.error) {
        sessionState state = (sit == sessions_.end() || rebuild) ? newState(f.SessionID, f.Tool, f.Cwd, f.Path)
                                                                 : sit->second;
        state.applyEvents(r.events);
        if (!r.events.empty() || rebuild) changed = true;
        if (!r.events.empty() && receiver && recent(f.ModTime, now, kQuietHorizon)) {
          batches.push_back({f, std::move(r.events)});
        }
        updates.push_back({f.Path, std::move(state), r.offset});
      }
    }
    if (receiver && (f.Tool == conversation::Tool::kQuarn || f.Tool == conversation::Tool::kClaude) &&
        recent(f.ModTime, now, kQuietHorizon)) {
      for (auto& b : pollSubagentsLocked(f, now)) batches.push_back(std::move(b));
    }
  }

  {
    std::unique_lock lock(mu_);
    for (auto& u : updates) {
      sessions_.insert_or_assign(u.path, std::move(u.state));
      offsets_[u.path] = u.offset;
    }
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (!seen.contains(it->first) && olderThan(it->second.lastActivity(), now, kQuietHorizon)) {
        offsets_.erase(it->first);
        it = sessions_.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
  }

  for (const auto& b : batches) receiver(b.sf, b.evs);
  if (changed && opts_.emit) opts_.emit();
}

std::vector<LiveSession> Watcher::collect(bool active_only) const {
  std::shared_lock lock(mu_);
  Time now = opts_.now();
  std::vector<LiveSession> out;
  out.reserve(active_only ? 16 : sessions_.size());
  for (const auto& [_, s] : sessions_) {
    // Quiet sessions are passed over before their records are built: most of a
    // long history is quiet, and the page asks for the active ones every update.
    if (active_only && olderThan(s.lastActivity(), now, kActiveHorizon)) continue;
    out.push_back(s.snapshot(now));
  }
  sortByLastActivityDesc(out);
  return out;
}

std::vector<LiveSession> Watcher::Snapshot() const { return collect(false); }

std::vector<LiveSession> Watcher::SnapshotActive() const { return collect(true); }

}  // namespace deck::livesession
