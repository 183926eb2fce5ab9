// --dl-selftest: the carried engine unpacked, started, used for a real
// loopback download and stopped, all in temporary folders so the user's own
// engine is never touched.
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "appconfig/settings.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include <ctime>
#include "dlengine/manager.h"
#include "platform/http/server.h"

namespace deck::dlengine {

namespace {

namespace http = platform::http;
using namespace std::chrono_literals;

constexpr size_t kPayloadSize = 64u << 20;
constexpr uint32_t kPayloadSeed = 0x2545F491u;

void say(const std::string& line) {
  std::printf("[dl-selftest] %s\n", line.c_str());
  std::fflush(stdout);
}

std::string makePayload() {
  std::string out(kPayloadSize, '\0');
  uint32_t x = kPayloadSeed;
  for (size_t i = 0; i < out.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x & 0xff);
  }
  return out;
}

std::string tempRoot() {
  const char* t = ::getenv("TMPDIR");
  return (t && *t) ? std::string(t) : std::string("/tmp");
}

Result<std::string> makeTemp(const std::string& prefix) {
  std::string tmpl = JoinPath(tempRoot(), prefix + "XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(ErrnoError("mkdtemp " + tmpl, errno));
  return tmpl;
}

void removeAllWithRetry(const std::string& dir) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (!ec && !Exists(dir)) return;
    if (std::chrono::steady_clock::now() >= end) {
      say("提示: 临时目录没删干净,可手动删除: " + dir);
      return;
    }
    std::this_thread::sleep_for(200ms);
  }
}

// Runs its actions last-registered first on the way out.
class Cleanups {
 public:
  void Add(std::function<void()> f) { fs_.push_back(std::move(f)); }
  ~Cleanups() {
    for (auto it = fs_.rbegin(); it != fs_.rend(); ++it) (*it)();
  }

 private:
  std::vector<std::function<void()>> fs_;
};

// The payload as a static file: single byte ranges and If-Modified-Since
// answered the way a file server would.
void servePayload(const std::string& body, const std::string& modified, http::Request& r,
                  http::ResponseWriter& w) {
  if (r.path != "/payload.bin") {
    w.WriteHeader(404);
    return;
  }
  w.header().Set("Accept-Ranges", "bytes");
  w.header().Set("Last-Modified", modified);
  w.header().Set("Content-Type", "application/octet-stream");
  if (r.header.Get("If-Modified-Since") == modified) {
    w.WriteHeader(304);
    return;
  }
  size_t from = 0, to = body.size() - 1;
  std::string range = r.header.Get("Range");
  bool partial = false;
  if (range.starts_with("bytes=") && range.find(',') == std::string::npos) {
    std::string spec = range.substr(6);
    size_t dash = spec.find('-');
    try {
      if (dash == 0) {
        size_t n = std::stoull(spec.substr(1));
        if (n > 0) from = body.size() - std::min(n, body.size());
      } else if (dash != std::string::npos) {
        from = std::stoull(spec.substr(0, dash));
        if (dash + 1 < spec.size()) to = std::min<size_t>(std::stoull(spec.substr(dash + 1)), body.size() - 1);
      }
      partial = true;
    } catch (...) {
      partial = false;
    }
    if (partial && (from > to || from >= body.size())) {
      w.header().Set("Content-Range", Sprintf("bytes */%d", body.size()));
      w.WriteHeader(416);
      return;
    }
  }
  if (!partial) from = 0, to = body.size() - 1;
  w.header().Set("Content-Length", std::to_string(to - from + 1));
  if (partial) w.header().Set("Content-Range", Sprintf("bytes %d-%d/%d", from, to, body.size()));
  w.WriteHeader(partial ? 206 : 200);
  if (r.method == "HEAD") return;
  (void)w.Write(std::string_view(body).substr(from, to - from + 1));
}

struct selftestManager {
  std::unique_ptr<Manager> manager;
  std::function<void()> cleanup;  // removes its data root
};

// A manager of its own on a temporary data root, never the user's engine.
Result<selftestManager> newSelftestManager(const Bundle& bundle) {
  auto root = makeTemp("dl-selftest-data-");
  if (!root) return Fail(Wrap(root.error(), "create temp data dir"));
  selftestManager out;
  out.manager = Manager::NewManager(bundle, defaultAllowedOrigins(),
                                    NewPaths(JoinPath(*root, "roaming"), JoinPath(*root, "local")));
  out.cleanup = [dir = *root] { removeAllWithRetry(dir); };
  return out;
}

}  // namespace

Result<std::string> sha256File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(ErrnoError("open " + path, errno));
  Sha256Hasher h;
  std::string buf(1 << 20, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) h.Update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  auto d = h.Finish();
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

int runDlSelftest(const Bundle& bundle) {
  say("下载引擎自检开始");
  if (auto s = appconfig::LoadAppSettings(); s && s->appMode == "enduser") {
    say("FAIL: EndUser 模式下下载中心不可用,自检跳过");
    return 1;
  }
  const std::string payload = makePayload();
  const std::string want = Sha256Hex(payload);

  // Declared before the clean-ups, which still use them.
  std::unique_ptr<http::Server> server;
  std::unique_ptr<Manager> mgr;
  std::stop_source stop;
  Cleanups cleanups;
  std::string modified(64, '\0');
  {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    modified.resize(std::strftime(modified.data(), modified.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm));
  }
  http::ServerOptions o;
  o.handlers_wait = true;
  o.handler = [&](http::Request& r, http::ResponseWriter& w) { servePayload(payload, modified, r, w); };
  server = std::make_unique<http::Server>(o);
  if (auto st = server->Start(); !st) {
    say("FAIL: 无法启动本地回环文件服务器: " + st.error().message());
    return 1;
  }
  cleanups.Add([&] { (void)server->Shutdown(2s); });

  auto saveDir = makeTemp("dl-selftest-");
  if (!saveDir) {
    say("FAIL: 无法创建临时下载目录: " + saveDir.error().message());
    return 1;
  }
  cleanups.Add([dir = *saveDir] { removeAllWithRetry(dir); });

  auto isolated = newSelftestManager(bundle);
  if (!isolated) {
    say("FAIL: 无法创建隔离的引擎实例: " + isolated.error().message());
    return 1;
  }
  cleanups.Add(std::move(isolated->cleanup));
  mgr = std::move(isolated->manager);
  // Stopped before its folders go.
  cleanups.Add([&] { mgr.reset(); });

  std::atomic<bool> sawExtract{false}, sawStart{false};
  mgr->SetOnStatus([&](const Status& s) {
    if (s.state == StateExtracting) sawExtract = true;
    if (s.state == StateStarting) sawStart = true;
  });

  cleanups.Add([&] { stop.request_stop(); });
  const Context ctx = Context(stop.get_token()).WithTimeout(60s);
  auto st = mgr->Ensure(ctx);
  if (!st) {
    say(Sprintf("FAIL: 引擎启动失败 (%s): %s", ErrorKind(st.error()), st.error().message()));
    return 1;
  }
  const std::string skip = "跳过(状态未变化,可能已处于目标状态)";
  say("解压: " + std::string(sawExtract ? "OK" : skip));
  say(Sprintf("启动: %s (engineVersion=%s)", (sawStart || st->state == StateRunning) ? "OK" : skip,
              st->engineVersion));

  client::CreateTaskRequest req;
  req.URL = Sprintf("http://127.0.0.1:%d/payload.bin", server->Port());
  req.FileName = "dl-selftest-payload.bin";
  req.SaveDir = *saveDir;
  auto id = mgr->CreateTask(ctx, req);
  if (!id) {
    say("FAIL: 建立下载任务失败: " + id.error().message());
    (void)mgr->Stop();
    return 1;
  }
  std::optional<client::TaskDTO> done;
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < end) {
    auto t = mgr->GetTask(ctx, *id);
    if (t && (t->Status == 3 || t->Status == 4)) {
      done = *t;
      break;
    }
    std::this_thread::sleep_for(500ms);
  }
  if (!done) {
    say("FAIL: 下载 64 MiB 未完成: 超时");
    (void)mgr->Stop();
    return 1;
  }
  if (done->Status == 4) {
    say("FAIL: 下载 64 MiB 未完成: " + done->ErrorMessage);
    (void)mgr->Stop();
    return 1;
  }
  say("下载 64 MiB: OK");
  const std::string name = done->FileName.empty() ? req.FileName : done->FileName;
  auto got = sha256File(JoinPath(*saveDir, name));
  if (!got || *got != want) {
    say(Sprintf("FAIL: sha256 校验不通过 (want=%s got=%s err=%s)", want, got.value_or(""),
                got ? std::string("<nil>") : got.error().message()));
    (void)mgr->Stop();
    return 1;
  }
  say("sha256 校验: OK");
  if (auto s = mgr->Stop(); !s) {
    say("FAIL: 停止引擎失败: " + s.error().message());
    return 1;
  }
  say("停止引擎: OK");
  say("全部通过");
  return 0;
}

}  // namespace deck::dlengine
