#include "applog/applog.h"

#include <cxxabi.h>
#include <time.h>
#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "applog/rotating_writer.h"
#include "base/files.h"
#include "base/lockspin.h"
#include "base/strings.h"
#include "base/time.h"

namespace deck::applog {
namespace {

// Set in a child the process forks: the writer thread stayed behind in the parent.
std::atomic<bool> g_forked{false};
bool ForkedChild() { return g_forked.load(std::memory_order_relaxed); }

// Writes the log file's lines on a thread of its own once Init has run: a caller
// only appends its line to the batch in memory (the gateway logs one a request),
// and the thread puts what gathered meanwhile in one write to the file and one
// to standard error. Once a line comes it waits a moment for more (unless a
// caller waits for the file), so a busy gateway costs a wake-up and two writes
// per few dozen lines rather than per line.
class Writer {
 public:
  Writer(std::shared_ptr<RotatingWriter> file, Sink err) : file_(std::move(file)), err_(std::move(err)) {
    thread_ = std::thread([this] { Run(); });
  }

  // False once stopped (or in a forked child, which has no writer thread); the
  // caller then writes the line itself.
  bool Add(std::string_view line) {
    if (ForkedChild()) return false;
    // Every gateway request adds its line: the lock is held for an append.
    LockSpinning(mu_);
    std::unique_lock lock(mu_, std::adopt_lock);
    if (stop_) return false;
    if (pending_.size() >= kMaxPending) {
      done_.wait(lock, [&] { return pending_.size() < kMaxPending || stop_; });
      if (stop_) return false;
    }
    // The thread waits for a first line, then for enough of them.
    const bool wake = pending_.empty() ||
                      (pending_.size() < kGatherBytes && pending_.size() + line.size() >= kGatherBytes);
    pending_ += line;
    ++added_;
    lock.unlock();
    if (wake) work_.notify_one();
    return true;
  }

  // Returns once every line added before is written.
  void Flush() {
    if (ForkedChild()) return;
    std::unique_lock lock(mu_);
    const uint64_t target = added_;
    ++flushing_;
    lock.unlock();
    work_.notify_one();
    lock.lock();
    done_.wait(lock, [&] { return written_ >= target || exited_; });
    --flushing_;
  }

  // Writes what is left and ends the thread.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      stop_ = true;
    }
    work_.notify_one();
    done_.notify_all();
    thread_.join();
  }

 private:
  // Lines held before a caller waits for the writer.
  static constexpr std::size_t kMaxPending = 4 << 20;
  // How long the thread lets lines gather, and how much ends the wait early.
  static constexpr auto kGather = std::chrono::milliseconds(2);
  static constexpr std::size_t kGatherBytes = 64 << 10;

  void Run() {
    std::string batch;
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return stop_ || !pending_.empty(); });
      if (pending_.empty()) break;  // stopping, and nothing left
      work_.wait_for(lock, kGather, [&] { return stop_ || flushing_ > 0 || pending_.size() >= kGatherBytes; });
      batch.swap(pending_);
      const uint64_t upto = added_;
      lock.unlock();
      // A line the file refuses goes to neither destination.
      const std::string written = file_->WriteLines(batch);
      if (!written.empty()) (void)err_(written);
      batch.clear();
      lock.lock();
      written_ = upto;
      done_.notify_all();
    }
    exited_ = true;
    done_.notify_all();
  }

  const std::shared_ptr<RotatingWriter> file_;
  const Sink err_;
  std::mutex mu_;
  std::condition_variable work_, done_;
  std::string pending_;
  uint64_t added_ = 0, written_ = 0;
  int flushing_ = 0;  // callers in Flush
  bool stop_ = false, exited_ = false;
  std::thread thread_;
};

struct Logger {
  std::mutex mu;
  Sink out = StderrSink();
  std::atomic<int> flags{kStdFlags};
  // Set while Init's destinations are the output; never freed, as a caller
  // may still hold it when it stops.
  std::atomic<Writer*> writer{nullptr};
};

// Never destroyed: background threads may still log while the process exits.
Logger& Std() {
  static Logger* logger = new Logger();
  return *logger;
}

void AppendNumber(std::string& out, int v, int width) {
  std::string digits = std::to_string(v);
  if (digits.size() < static_cast<std::size_t>(width)) out.append(width - digits.size(), '0');
  out += digits;
}

std::string Prefix(int flags) {
  std::string p;
  if ((flags & (kDate | kTime)) == 0) return p;
  // Every gateway request logs a line; the local time (a look-up in the time
  // zone under the C library's lock) is worked out once a second per thread.
  struct Cached {
    int64_t sec = INT64_MIN;
    int flags = 0;
    std::string text;
  };
  thread_local Cached cached;
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (cached.sec == ts.tv_sec && cached.flags == flags) return cached.text;
  const CivilTime c = Time::FromUnix(ts.tv_sec).Local().Civil();
  if (flags & kDate) {
    AppendNumber(p, c.year, 4);
    p += '/';
    AppendNumber(p, c.month, 2);
    p += '/';
    AppendNumber(p, c.day, 2);
    p += ' ';
  }
  if (flags & kTime) {
    AppendNumber(p, c.hour, 2);
    p += ':';
    AppendNumber(p, c.minute, 2);
    p += ':';
    AppendNumber(p, c.second, 2);
    p += ' ';
  }
  cached = Cached{ts.tv_sec, flags, p};
  return p;
}

std::string Demangle(const std::string& symbol) {
  int status = 0;
  char* out = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return symbol;
  std::string s(out);
  std::free(out);
  return s;
}

// backtrace_symbols gives "module(symbol+0xoff) [0xaddr]"; the symbol may be
// missing ("module(+0xoff) [0xaddr]") or the parentheses absent altogether.
std::string DescribeFrame(std::string_view raw) {
  const auto open = raw.find('(');
  const auto close = raw.find(')', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || close == std::string_view::npos) {
    return Sprintf("??\n\t%s\n", raw);
  }
  std::string_view inner = raw.substr(open + 1, close - open - 1);
  std::string_view offset;
  if (auto plus = inner.rfind('+'); plus != std::string_view::npos) {
    offset = inner.substr(plus);
    inner = inner.substr(0, plus);
  }
  const std::string function = inner.empty() ? "??" : Demangle(std::string(inner));
  const std::string_view module = raw.substr(0, open);
  const std::string_view address = TrimSpace(raw.substr(close + 1));
  return Sprintf("%s%s\n\t%s %s\n", function, offset, module, address);
}

}  // namespace

Sink StderrSink() {
  return [](std::string_view line) -> Result<void> {
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return Fail(ErrnoError("write /dev/stderr", n < 0 ? errno : EIO));
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  };
}

// Stops the writer thread (after it wrote everything) and returns it.
Writer* DetachWriter(Logger& l) {
  Writer* w = l.writer.exchange(nullptr);
  if (w) w->Stop();
  return w;
}

void SetOutput(Sink sink) {
  Logger& l = Std();
  // Lines from now on go to the new destination, the ones before to the old.
  DetachWriter(l);
  std::lock_guard lock(l.mu);
  l.out = std::move(sink);
}

void Flush() {
  if (Writer* w = Std().writer.load(std::memory_order_acquire)) w->Flush();
}

Sink Output() {
  Logger& l = Std();
  std::lock_guard lock(l.mu);
  return l.out;
}

void SetFlags(int flags) {
  Logger& l = Std();
  std::lock_guard lock(l.mu);
  l.flags = flags;
}

int Flags() {
  Logger& l = Std();
  std::lock_guard lock(l.mu);
  return l.flags;
}

void Print(std::string_view message) {
  Logger& l = Std();
  // The line is made before the lock: every gateway request logs one, and the
  // lock is held only for the write itself, which keeps lines whole and in order.
  std::string line = Prefix(l.flags.load(std::memory_order_relaxed));
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  if (Writer* w = l.writer.load(std::memory_order_acquire); w && w->Add(line)) return;
  std::lock_guard lock(l.mu);
  if (l.out) (void)l.out(line);
}

Result<Closer> Init(std::string_view data_dir, const Options& opts) {
  const std::string dir = JoinPath(data_dir, kLogsDir);
  if (auto r = MkdirAll(dir, 0700); !r) return Fail(r.error());
  auto opened = RotatingWriter::Open(JoinPath(dir, kLogFile), opts.max_size, opts.max_files);
  if (!opened) return Fail(opened.error());
  std::shared_ptr<RotatingWriter> file = *opened;
  Sink err = opts.stderr_sink ? opts.stderr_sink : StderrSink();

  Sink previous;
  int previous_flags;
  {
    Logger& l = Std();
    std::lock_guard lock(l.mu);
    previous = l.out;
    previous_flags = l.flags.load();
    l.out = [file, err](std::string_view line) -> Result<void> {
      auto n = file->Write(line);
      if (!n) return Fail(n.error());
      return err(line);
    };
    l.flags = kDate | kTime;
  }
  {
    Logger& l = Std();
    DetachWriter(l);
    l.writer.store(new Writer(file, err), std::memory_order_release);
  }
  static std::once_flag at_exit;
  std::call_once(at_exit, [] {
    std::atexit([] { Flush(); });
    ::pthread_atfork(nullptr, nullptr, [] { g_forked.store(true, std::memory_order_relaxed); });
  });
  Printf("applog: logging initialised at %s", file->path());

  return Closer([file, previous = std::move(previous), previous_flags]() {
    {
      Logger& l = Std();
      DetachWriter(l);
      std::lock_guard lock(l.mu);
      l.out = previous;
      l.flags = previous_flags;
    }
    (void)file->Close();
  });
}

// Not inlined, so its return address names the caller and `skip` counts callers.
[[gnu::noinline]] std::string CaptureStack(int skip) {
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  const int n = ::backtrace(frames, kMaxFrames);
  char** symbols = ::backtrace_symbols(frames, n);
  // The caller's frame is found by its return address rather than assumed
  // at index 1: a sanitizer's backtrace wrapper adds frames of its own.
  void* const caller = __builtin_extract_return_addr(__builtin_return_address(0));
  int first = 1;
  for (int i = 0; i < n; ++i) {
    if (frames[i] == caller) {
      first = i;
      break;
    }
  }
  std::string out;
  for (int i = first + (skip > 0 ? skip : 0); i < n; ++i) {
    out += symbols ? DescribeFrame(symbols[i])
                   : Sprintf("??\n\t[0x%x]\n", reinterpret_cast<uintptr_t>(frames[i]));
  }
  std::free(symbols);
  return out;
}

void LogPanic(std::string_view task, std::string_view what, std::string_view stack) noexcept {
  try {
    Printf("PANIC [%s]: %v\n%s", task, what, stack);
    Flush();  // on disk before whatever comes next
  } catch (...) {
    // Out of memory while reporting: nothing better to do than drop the report.
  }
}

void CapturePanic(std::string_view task, std::string_view what) noexcept {
  std::string stack;
  try {
    stack = CaptureStack();
  } catch (...) {
  }
  LogPanic(task, what, stack);
}

std::string DescribeCurrentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type ? "exception of type " + Demangle(type->name()) : "unknown exception";
  }
}

bool RunGuarded(std::string_view task, const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind on
  } catch (...) {
    std::string what;
    try {
      what = DescribeCurrentException();
    } catch (...) {
      what = "unknown exception";
    }
    CapturePanic(task, what);
    return false;
  }
}

}  // namespace deck::applog
