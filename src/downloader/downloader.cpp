/*
 * Downloads a URL over HTTP into a temporary file next to the destination and renames it into
 * place once the body has ended. DownloadFile ties the caller's context, a stall timer thread and
 * the end of the call to one stop source, so a stop from any of the three ends the request. The
 * first response decides the route: an announced length above the threshold is offered to the
 * shared engine delegate, and if the engine tries and fails, the URL is requested again and read
 * here.
 */
#include "downloader/downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"
#include "platform/http/client.h"

namespace deck::downloader {

namespace http = platform::http;
using SteadyClock = std::chrono::steady_clock;

namespace {

std::shared_mutex g_delegate_mu;
std::shared_ptr<EngineDelegate> g_delegate;

// Hands out its own reference, so the delegate stays alive through a long Fetch even when
// SetEngineDelegate swaps it meanwhile, and no lock is held during the download.
std::shared_ptr<EngineDelegate> currentDelegate() {
  std::shared_lock lock(g_delegate_mu);
  return g_delegate;
}

// Cancels the request once no data has arrived for the stall time. Restart
// pushes the deadline out again; Pause holds it while the engine works.
class StallTimer {
 public:
  StallTimer(std::chrono::milliseconds d, std::stop_source request) : d_(d), request_(std::move(request)) {
    deadline_ = SteadyClock::now() + d_;
    // Started last, because Run reads deadline_ at once.
    thread_ = std::thread([this] { Run(); });
  }
  ~StallTimer() {
    {
      std::lock_guard lock(mu_);
      // Set under the mutex, so Run cannot check quit_ and then miss the notification before it
      // waits.
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Restart() {
    std::lock_guard lock(mu_);
    deadline_ = SteadyClock::now() + d_;
    paused_ = false;
    cv_.notify_all();
  }
  void Pause() {
    std::lock_guard lock(mu_);
    paused_ = true;
    cv_.notify_all();
  }
  bool fired() const { return fired_.load(); }

 private:
  // Each wake-up returns to the loop head and reads the state afresh, so a moved deadline or a
  // spurious wake-up does not fire the timer early. After firing, the thread is done and fired_
  // stays true; a later Restart does not undo the stop.
  void Run() {
    std::unique_lock lock(mu_);
    while (!quit_) {
      if (paused_) {
        cv_.wait(lock);
        continue;
      }
      if (SteadyClock::now() >= deadline_) {
        // Stored before the stop request, so a read that fails because of it already finds fired()
        // true. Stop callbacks run on this thread with mu_ held, so they must not call Restart or
        // Pause.
        fired_ = true;
        request_.request_stop();
        return;
      }
      cv_.wait_until(lock, deadline_);
    }
  }

  const std::chrono::milliseconds d_;
  std::stop_source request_;
  std::mutex mu_;
  std::condition_variable cv_;
  SteadyClock::time_point deadline_;
  bool paused_ = false;
  bool quit_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

// Rounds down: 65536 of 200000 gives 6553600 / 200000 = 32. An unknown (-1) or zero total gives 0
// instead of a division.
int Percent(int64_t done, int64_t total) { return total > 0 ? static_cast<int>(done * 100 / total) : 0; }

int64_t AnnouncedLength(const http::ClientResponse& resp) {
  std::string v(TrimSpace(resp.header.Get("Content-Length")));
  int64_t n = -1;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole value must be one non-negative number that fits. "12abc" stops before the end, a
  // missing header parses nothing, and too many digits overflow; these give -1, as "-5" does.
  if (ec != std::errc() || p != v.data() + v.size() || n < 0) return -1;
  return n;
}

Result<std::unique_ptr<http::ClientResponse>> openGet(const Context& ctx, const std::stop_token& cancel,
                                                      const std::string& url) {
  auto parsed = ParseURL(url);
  if (!parsed) return Fail(Errorf("failed to build request: %w", parsed.error()));
  if (parsed->scheme.empty() || parsed->host.empty()) {
    return Fail(Errorf("failed to build request: %w", Error(Sprintf("unsupported protocol scheme %q", parsed->scheme))));
  }
  http::ClientRequest req;
  req.method = "GET";
  req.url = url;
  req.cancel = cancel;
  // Clamped to 1 ms, so a deadline that has already passed does not become a zero or negative
  // timeout.
  if (auto left = ctx.Remaining()) req.timeout = std::max(*left, std::chrono::milliseconds(1));
  auto resp = http::Client().Do(req);
  if (!resp) return Fail(Errorf("下载失败 %s: %w", shortURL(url), resp.error()));
  // Other success codes are refused as well: a 206, for example, carries only part of the file.
  if ((*resp)->status != 200) {
    int status = (*resp)->status;
    (*resp)->Close();
    return Fail(Errorf("下载返回 HTTP %d (%s)", status, shortURL(url)));
  }
  return resp;
}

// Not attempted keeps the response already open; handled ends the download with err or success;
// attempted but not handled calls for a second request.
struct EngineOutcome {
  bool handled = false;
  bool attempted = false;
  std::optional<Error> err;
};

EngineOutcome tryEngine(const Context& ctx, const std::string& url, const std::string& dest, const Options& opts) {
  auto delegate = currentDelegate();
  if (!delegate || !delegate->Ready()) return {};
  std::function<void(int64_t, int64_t)> progress;
  if (opts.ProgressFn) {
    progress = [fn = opts.ProgressFn](int64_t done, int64_t total) { fn(done, total, Percent(done, total)); };
  }
  auto r = delegate->Fetch(ctx, url, dest, progress, opts.OnEngine);
  if (r) return {true, true, std::nullopt};
  // Once the context has ended there is no fallback. Any other engine error is dropped here and
  // leads to the direct download.
  if (auto err = ctx.Err()) return {true, true, *err};
  return {false, true, std::nullopt};
}

// The file the body goes into until it is complete: beside the destination,
// so the final rename stays on one file system.
class PartFile {
 public:
  static Result<PartFile> Create(const std::string& dest) {
    std::string tmpl = JoinPath(ParentDir(dest), "." + BaseName(dest) + ".part-XXXXXX");
    // Replaces the X's in place, so tmpl then holds the real path: for "/a/tool.bin" something
    // like "/a/.tool.bin.part-" plus six characters. The file starts with mode 0600, hence the
    // fchmod after it.
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return Fail(ErrnoError("open " + tmpl, errno));
    ::fchmod(fd, 0644);
    return PartFile(fd, std::move(tmpl));
  }
  // The source gives up the descriptor, so its destructor does not close the one now owned here.
  PartFile(PartFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  PartFile& operator=(PartFile&&) = delete;
  ~PartFile() { Discard(); }

  Result<void> Write(const char* p, size_t n) {
    // write may take fewer bytes than asked, so the loop moves on by what was accepted and repeats
    // interrupted calls.
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Fail(ErrnoError("write " + path_, errno));
      p += w;
      n -= static_cast<size_t>(w);
    }
    return {};
  }

  // Flushes, closes and moves the file over `dest`.
  Result<void> Commit(const std::string& dest) {
    int fd = fd_;
    // Given up before close, so Discard cannot close the same number a second time.
    fd_ = -1;
    bool synced = ::fsync(fd) == 0;
    // Saved now, because close may overwrite errno.
    int sync_errno = errno;
    if (::close(fd) != 0 || !synced) {
      int code = synced ? errno : sync_errno;
      std::string path = std::move(path_);
      path_.clear();
      ::unlink(path.c_str());
      return Fail(ErrnoError("close " + path, code));
    }
    // rename replaces an existing dest in one step, so a reader sees either the old file or the
    // complete new one.
    if (::rename(path_.c_str(), dest.c_str()) != 0) {
      int code = errno;
      ::unlink(path_.c_str());
      path_.clear();
      return Fail(Errorf("failed to move download into place: %w", ErrnoError("rename " + dest, code)));
    }
    path_.clear();
    return {};
  }

  // Does nothing after Commit, which leaves fd_ at -1 and path_ empty on every path.
  void Discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

 private:
  PartFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  static std::string BaseName(const std::string& p) {
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
  }
  int fd_ = -1;
  std::string path_;
};

}  // namespace

std::string shortURL(std::string_view url) {
  if (auto u = ParseURL(url); u && !u->host.empty()) return u->scheme + "://" + u->host + u->path;
  if (url.size() <= 96) return std::string(url);
  // Never cut a character in half.
  return std::string(TruncateUTF8(url, 96)) + "…";
}

void SetEngineDelegate(std::shared_ptr<EngineDelegate> delegate) {
  std::unique_lock lock(g_delegate_mu);
  g_delegate = std::move(delegate);
}

Result<void> DownloadFile(const Context& ctx, const std::string& url, const std::string& dest, const Options& opts) {
  const std::chrono::milliseconds stall_time =
      opts.StallTimeout.count() > 0 ? opts.StallTimeout : std::chrono::milliseconds(kStallTime);
  std::stop_source request;
  // Runs at once if the caller has already cancelled. Declared after request, so it is
  // unregistered before request is destroyed.
  std::stop_callback follow_caller(ctx.token(), [&request] { request.request_stop(); });
  StallTimer stall(stall_time, request);
  // Whatever the outcome, the request ends with this call.
  struct EndRequest {
    std::stop_source& s;
    ~EndRequest() { s.request_stop(); }
  } end_request{request};

  auto stalled = [&](Error err) -> Error {
    // Both a stall and a cancellation surface as a failed request; the caller's own cancellation
    // takes precedence over the stall message.
    if (stall.fired() && !ctx.Err()) {
      return Errorf("下载停滞：%s 内没有收到任何数据 (%s)", FormatDuration(stall_time), shortURL(url));
    }
    return err;
  };

  if (auto err = ctx.Err()) return Fail(*err);
  auto opened = openGet(ctx, request.get_token(), url);
  if (!opened) return Fail(stalled(opened.error()));
  std::unique_ptr<http::ClientResponse> resp = std::move(*opened);

  const int64_t total = AnnouncedLength(*resp);
  int64_t announced = total;
  // Strictly greater: exactly 67108864 bytes, or an unknown length of -1, stays on the direct
  // path.
  if (total > kEngineThreshold) {
    // No data passes through this function while the engine works, so a running clock would report
    // a false stall.
    stall.Pause();
    EngineOutcome engine = tryEngine(ctx, url, dest, opts);
    if (!engine.attempted) {
      stall.Restart();
    } else if (engine.handled) {
      resp->Close();
      if (engine.err) return Fail(*engine.err);
      return {};
    } else {
      // The engine could not do it: fetch again and download here.
      resp->Close();
      // Gives the second request a full stall time of its own.
      stall.Restart();
      auto again = openGet(ctx, request.get_token(), url);
      if (!again) return Fail(stalled(again.error()));
      resp = std::move(*again);
      announced = AnnouncedLength(*resp);
    }
  }

  if (auto r = MkdirAll(ParentDir(dest), 0755); !r) {
    return Fail(Errorf("failed to create destination directory: %w", r.error()));
  }
  auto part = PartFile::Create(dest);
  // From here on, each early return destroys part and so removes the temporary file.
  if (!part) return Fail(Errorf("failed to create destination file: %w", part.error()));

  std::string buf(kReadBuffer, '\0');
  int64_t done = 0;
  for (;;) {
    auto n = resp->Read(buf.data(), buf.size());
    // Bytes are stored, a zero count is the end of the body and commits, and an error gives up
    // without touching dest.
    if (n && *n > 0) {
      stall.Restart();
      if (auto w = part->Write(buf.data(), *n); !w) return Fail(Errorf("write error: %w", w.error()));
      done += static_cast<int64_t>(*n);
      if (opts.ProgressFn) opts.ProgressFn(done, announced, Percent(done, announced));
    } else if (n) {
      return part->Commit(dest);
    } else {
      return Fail(stalled(Errorf("read error: %w", n.error())));
    }
    if (auto err = ctx.Err()) return Fail(*err);
  }
}

Result<std::string> GetCacheDir() {
  auto home = HomeDir();
  // The home directory is resolved first, and a failure ends the call even if a variable below
  // would supply the base. A variable set to an empty string counts as unset.
  if (!home) return Fail(Errorf("failed to get home directory: %w", home.error()));
  std::string base = Getenv("LOCALAPPDATA").value_or("");
  if (base.empty()) base = Getenv("XDG_DATA_HOME").value_or("");
  if (base.empty()) base = JoinPath(*home, ".local/share");
  std::string dir = JoinPath(JoinPath(base, "kavra-deck"), "cache");
  if (auto r = MkdirAll(dir, 0755); !r) return Fail(Errorf("failed to create cache directory: %w", r.error()));
  return dir;
}

}  // namespace deck::downloader
