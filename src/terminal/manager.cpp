#include <condition_variable>
#include <thread>

#include "base/fmt.h"
#include "terminal/terminal.h"

namespace deck::terminal {

// Cancelled when the page attaches or the session goes.
struct Manager::timer {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  void stop() {
    {
      std::lock_guard lk(mu);
      stopped = true;
    }
    cv.notify_all();
  }
};

struct Manager::session {
  std::string id;
  std::shared_ptr<pty> p;  // null while the child starts
  std::mutex rmu;
  std::condition_variable rcv;
  bool ready = false;
  std::shared_ptr<timer> attachTimr;
  std::mutex wmu;

  void release() {
    {
      std::lock_guard lk(rmu);
      ready = true;
    }
    rcv.notify_all();
  }
  void waitReady() {
    std::unique_lock lk(rmu);
    rcv.wait(lk, [&] { return ready; });
  }
};

namespace {

bool isCont(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// How long the sequence led by b is, or 0 when b cannot lead one.
int seqLen(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

bool secondOk(unsigned char lead, unsigned char c) {
  switch (lead) {
    case 0xE0:
      return c >= 0xA0 && c <= 0xBF;
    case 0xED:
      return c >= 0x80 && c <= 0x9F;
    case 0xF0:
      return c >= 0x90 && c <= 0xBF;
    case 0xF4:
      return c >= 0x80 && c <= 0x8F;
    default:
      return isCont(c);
  }
}

}  // namespace

std::size_t utf8Boundary(std::string_view b) {
  const std::size_t n = b.size();
  std::size_t start = n;
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    if (!isCont(static_cast<unsigned char>(b[n - back]))) {
      start = n - back;
      break;
    }
  }
  if (start == n) return n;
  const auto lead = static_cast<unsigned char>(b[start]);
  if (lead < 0x80) return n;
  const std::size_t k = n - start;
  const int need = seqLen(lead);
  if (need == 0 || k >= static_cast<std::size_t>(need)) return n;
  if (k >= 2 && !secondOk(lead, static_cast<unsigned char>(b[start + 1]))) return n;
  return n - k;
}

Result<std::unique_ptr<pty>> startPty(const Spec& spec) {
  platform::pty::Options o;
  o.path = spec.Bin;
  o.args = spec.Args;
  o.env = spec.Env;
  o.dir = spec.Dir;
  o.cols = spec.Cols;
  o.rows = spec.Rows;
  return platform::pty::startPty(o);
}

Manager::Manager(std::shared_ptr<Sink> sink, StartFn start, std::chrono::milliseconds attachTimeout)
    : sink_(std::move(sink)), start_(std::move(start)), attachTimeout_(attachTimeout) {}

std::shared_ptr<Manager> Manager::Make(std::shared_ptr<Sink> sink, StartFn start,
                                       std::chrono::milliseconds attachTimeout) {
  return std::make_shared<Manager>(std::move(sink), std::move(start), attachTimeout);
}

Result<std::string> Manager::Start(Spec spec) {
  if (spec.Cols <= 0) spec.Cols = 80;
  if (spec.Rows <= 0) spec.Rows = 24;
  auto s = std::make_shared<session>();
  {
    std::lock_guard lk(mu_);
    if (sessions_.size() >= kMaxSessions) return Fail(Error("too many terminal sessions"));
    s->id = "term-" + std::to_string(++seq_);
    sessions_[s->id] = s;
  }
  auto child = start_(spec);
  if (!child) {
    std::lock_guard lk(mu_);
    sessions_.erase(s->id);
    return Fail(Errorf("spawn: %w", child.error()));
  }
  std::shared_ptr<pty> p = std::move(*child);
  {
    std::unique_lock lk(mu_);
    if (closed_) {
      sessions_.erase(s->id);
      lk.unlock();
      (void)p->Close();
      return Fail(Error("terminal manager closed"));
    }
    s->p = p;
    if (attachTimeout_.count() > 0) armTimer(s);
  }
  std::thread([self = shared_from_this(), s] { self->pump(s); }).detach();
  return s->id;
}

void Manager::armTimer(const std::shared_ptr<session>& s) {
  auto t = std::make_shared<timer>();
  s->attachTimr = t;
  std::thread([weak = weak_from_this(), t, id = s->id, after = attachTimeout_] {
    {
      std::unique_lock lk(t->mu);
      if (t->cv.wait_for(lk, after, [&] { return t->stopped; })) return;
    }
    if (auto self = weak.lock()) (void)self->Close(id);
  }).detach();
}

std::pair<std::shared_ptr<Manager::session>, std::shared_ptr<pty>> Manager::get(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || !it->second->p) return {};
  return {it->second, it->second->p};
}

void Manager::drop(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  if (it->second->attachTimr) it->second->attachTimr->stop();
  sessions_.erase(it);
}

Result<void> Manager::Attach(const std::string& id) {
  auto [s, p] = get(id);
  if (!s) return Fail(Errorf("no-session: %s", id));
  {
    std::lock_guard lk(mu_);
    if (s->attachTimr) s->attachTimr->stop();
  }
  s->release();
  return {};
}

Result<void> Manager::Write(const std::string& id, std::string_view data) {
  auto [s, p] = get(id);
  if (!s) return Fail(Errorf("no-session: %s", id));
  std::lock_guard lk(s->wmu);
  auto n = p->Write(data);
  if (!n) return Fail(n.error());
  return {};
}

Result<void> Manager::Resize(const std::string& id, int cols, int rows) {
  auto [s, p] = get(id);
  if (!s) return Fail(Errorf("no-session: %s", id));
  if (cols <= 0 || rows <= 0) return {};
  return p->Resize(cols, rows);
}

Result<void> Manager::Close(const std::string& id) {
  auto [s, p] = get(id);
  if (!s) return {};
  auto r = p->Close();
  // An unattached session's output loop runs now, drains and reports the exit.
  s->release();
  return r;
}

void Manager::CloseAll() {
  std::vector<std::pair<std::shared_ptr<session>, std::shared_ptr<pty>>> all;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (auto& [id, s] : sessions_) {
      if (s->p) all.emplace_back(s, s->p);
    }
  }
  for (auto& [s, p] : all) {
    (void)p->Close();
    s->release();
  }
}

int Manager::Count() {
  std::lock_guard lk(mu_);
  return static_cast<int>(sessions_.size());
}

void Manager::pump(std::shared_ptr<session> s) {
  s->waitReady();
  std::shared_ptr<pty> p;
  {
    std::lock_guard lk(mu_);
    p = s->p;
  }
  std::string pending;
  char buf[kReadChunk];
  for (;;) {
    auto n = p->Read(buf);
    if (!n) break;
    if (*n == 0) continue;
    pending.append(buf, *n);
    const std::size_t k = utf8Boundary(pending);
    if (k > 0) {
      sink_->OnData(s->id, pending.substr(0, k));
      pending.erase(0, k);
    }
  }
  if (!pending.empty()) sink_->OnData(s->id, std::move(pending));
  auto code = p->Wait();
  (void)p->Close();
  drop(s->id);
  std::optional<Error> err;
  if (!code) err = code.error();
  const int exitCode = code ? *code : -1;
  // The child's terminal and job go before the exit is told.
  {
    std::lock_guard lk(mu_);
    s->p.reset();
  }
  p.reset();
  sink_->OnExit(s->id, exitCode, err);
}

}  // namespace deck::terminal
