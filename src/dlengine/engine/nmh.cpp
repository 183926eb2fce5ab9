#include "dlengine/engine/nmh.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>

#include "base/files.h"
#include "dlengine/engine/common.h"
#include "platform/pipe/pipe.h"
#include "platform/process/process.h"

namespace deck::dlengine::engine {

namespace {

constexpr std::string_view kAgent = "deck-dl-agent";

// Reads exactly n bytes; false at the end of stream (got says how many came).
Result<bool> ReadFull(int fd, char* buf, size_t n, size_t& got) {
  got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(ErrnoError("read", errno));
    if (r == 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

Result<void> WriteFull(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoError("write", errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::optional<std::string>> ReadFrame(int fd, size_t max) {
  unsigned char len[4];
  size_t got = 0;
  auto whole = ReadFull(fd, reinterpret_cast<char*>(len), 4, got);
  if (!whole) return Fail(whole.error());
  if (!*whole) {
    if (got == 0) return std::optional<std::string>();
    return Fail("a frame's length was cut off");
  }
  uint32_t n = uint32_t{len[0]} | uint32_t{len[1]} << 8 | uint32_t{len[2]} << 16 | uint32_t{len[3]} << 24;
  if (n > max) return Fail("a frame of " + std::to_string(n) + " bytes is over the limit");
  std::string body(n, '\0');
  whole = ReadFull(fd, body.data(), n, got);
  if (!whole) return Fail(whole.error());
  if (!*whole) return Fail("a frame was cut off");
  return std::optional<std::string>(std::move(body));
}

Result<void> WriteFrame(int fd, std::string_view body) {
  if (body.size() > UINT32_MAX) return Fail("frame too large");
  auto n = static_cast<uint32_t>(body.size());
  std::string frame{static_cast<char>(n & 0xff), static_cast<char>(n >> 8 & 0xff), static_cast<char>(n >> 16 & 0xff),
                    static_cast<char>(n >> 24 & 0xff)};
  frame.append(body);
  return WriteFull(fd, frame);
}

Json AnswerBrowser(const Json& message) {
  Json out;
  if (!message.is_object()) {
    out = Json{{"type", "error"}, {"error", "bad-message"}};
  } else if (message.value("type", Json()) == "ping") {
    out = Json{{"type", "pong"}};
  } else {
    out = Json{{"type", "error"}, {"error", "unknown-type"}};
  }
  // An id the extension gave comes back, so it can match answers to questions.
  if (message.is_object())
    if (auto id = message.find("id"); id != message.end()) out["id"] = *id;
  return out;
}

namespace {

class PipeServer : public NmhServer, public std::enable_shared_from_this<PipeServer> {
 public:
  PipeServer(std::unique_ptr<platform::pipe::Listener> l, Answer answer)
      : listener_(std::move(l)), answer_(std::move(answer)) {}

  void Run() {
    auto self = shared_from_this();
    std::thread([self] { self->AcceptLoop(); }).detach();
  }

  void Close() override {
    listener_->Close();
    std::lock_guard l(mu_);
    closed_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  void AcceptLoop() {
    while (true) {
      auto c = listener_->Accept();
      if (!c) {
        if (listener_->closed()) return;
        Logf(kAgent, "the browser relay pipe: " + c.error().message());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        continue;
      }
      if ((*c)->uid() != ::getuid()) continue;  // dropped: only this user's relay
      std::shared_ptr<platform::pipe::Conn> conn = std::move(*c);
      {
        std::lock_guard l(mu_);
        if (closed_) return;
        open_.insert(conn->fd());
      }
      auto self = shared_from_this();
      std::thread([self, conn] { self->Serve(*conn); }).detach();
    }
  }

  void Serve(platform::pipe::Conn& conn) {
    while (true) {
      auto frame = ReadFrame(conn.fd(), kMaxToAgent);
      if (!frame) {
        Logf(kAgent, "a browser relay connection ended: " + frame.error().message());
        break;
      }
      if (!frame->has_value()) break;
      Json msg = Json::parse(**frame, nullptr, false);
      Json reply = msg.is_discarded() ? Json{{"type", "error"}, {"error", "bad-message"}} : answer_(msg);
      if (!WriteFrame(conn.fd(), reply.dump())) break;
    }
    std::lock_guard l(mu_);
    open_.erase(conn.fd());
  }

  std::unique_ptr<platform::pipe::Listener> listener_;
  Answer answer_;
  std::mutex mu_;
  bool closed_ = false;
  std::set<int> open_;
};

}  // namespace

Result<std::shared_ptr<NmhServer>> NmhServer::Start(const std::string& pipe, Answer answer) {
  auto ep = platform::pipe::ResolvePipeName(pipe);
  if (!ep) return Fail(ep.error());
  auto l = platform::pipe::Listener::Listen(*ep);
  if (!l) return Fail(l.error());
  auto s = std::make_shared<PipeServer>(std::move(*l), std::move(answer));
  s->Run();
  return std::shared_ptr<NmhServer>(s);
}

namespace {

constexpr std::string_view kRelay = "deck-dl-nmh";

struct RelayConfig {
  std::string pipe, exe;
  std::vector<std::string> args;
};

Result<RelayConfig> LoadSidecar(const std::string& self) {
  std::string path = JoinPath(ParentDir(self), kRelaySidecar);
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  Json j = Json::parse(*text, nullptr, false);
  if (!j.is_object()) return Fail(path + " is not a JSON object");
  RelayConfig c;
  if (auto p = j.find("pipe"); p != j.end() && p->is_string()) c.pipe = p->get<std::string>();
  if (auto l = j.find("launch"); l != j.end() && l->is_object()) {
    if (auto e = l->find("exe"); e != l->end() && e->is_string()) c.exe = e->get<std::string>();
    if (auto a = l->find("args"); a != l->end() && a->is_array())
      for (const auto& v : *a)
        if (v.is_string()) c.args.push_back(v.get<std::string>());
  }
  if (c.pipe.empty()) return Fail(path + " names no pipe");
  return c;
}

bool Unanswered(const Result<std::unique_ptr<platform::pipe::Conn>>& c) {
  return !c && (c.error().Is(platform::pipe::ErrNoServer()) || c.error().Is(platform::pipe::ErrBusy()));
}

// The pipe's connection; starts the program once when nobody serves it and
// waits for it a while.
Result<std::unique_ptr<platform::pipe::Conn>> Reach(const RelayConfig& cfg) {
  auto ep = platform::pipe::ResolvePipeName(cfg.pipe);
  if (!ep) return Fail(ep.error());
  auto c = platform::pipe::Dial(*ep);
  if (!Unanswered(c)) return c;
  if (cfg.exe.empty()) return c;
  platform::process::Command cmd;
  cmd.path = cfg.exe;
  cmd.args = cfg.args;
  if (auto pid = platform::process::StartDetached(cmd); !pid) {
    Logf(kRelay, "starting " + cfg.exe + " failed: " + pid.error().message());
    return c;
  }
  auto deadline = std::chrono::steady_clock::now() + kRelayLaunchWait;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c = platform::pipe::Dial(*ep);
    if (!Unanswered(c)) return c;
  }
  return c;
}

int AnswerOnce(std::string_view error) {
  (void)WriteFrame(STDOUT_FILENO, Json{{"error", error}}.dump());
  return 1;
}

}  // namespace

int RunRelay(const std::string& self) {
  auto cfg = LoadSidecar(self);
  if (!cfg) {
    Logf(kRelay, cfg.error().message());
    return AnswerOnce("relay-not-configured");
  }
  auto conn = Reach(*cfg);
  if (!conn) {
    Logf(kRelay, cfg->pipe + ": " + conn.error().message());
    return AnswerOnce("engine-not-running");
  }
  int sock = (*conn)->fd();
  // The browser's messages to the engine; its end of input ends our writing.
  std::thread up([sock] {
    while (true) {
      auto frame = ReadFrame(STDIN_FILENO, kMaxToAgent);
      if (!frame || !frame->has_value()) break;
      if (!WriteFrame(sock, **frame)) break;
    }
    ::shutdown(sock, SHUT_WR);
  });
  up.detach();
  // The engine's answers to the browser, until the engine closes.
  int code = 0;
  while (true) {
    auto frame = ReadFrame(sock, kMaxToBrowser);
    if (!frame) {
      Logf(kRelay, frame.error().message());
      code = 1;
      break;
    }
    if (!frame->has_value()) break;
    if (!WriteFrame(STDOUT_FILENO, **frame)) break;
  }
  return code;
}

}  // namespace deck::dlengine::engine
