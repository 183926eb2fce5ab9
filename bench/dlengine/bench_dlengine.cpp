// One large file from a loopback server that throttles each connection,
// downloaded by the engine (agent, daemon and aria2c with its segments) and
// by one curl, in the same run. Prints both times and rates.
//   bench_dlengine [MiB=512] [per-connection MiB/s=16] [segments=8]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/testutil.h"
#include "dlengine/engine/rpc.h"
#include "platform/http/server.h"
#include "platform/http/websocket.h"
#include "platform/process/process.h"

extern char** environ;

using namespace deck;
using namespace std::chrono_literals;
namespace http = platform::http;
namespace proc = platform::process;
using dlengine::engine::Json;
using dlengine::engine::Peer;

namespace {

constexpr size_t kBlock = 64 << 10;

// The file's bytes are made from their offset, so any range is served
// without keeping the file.
void FillBlock(size_t index, char* out) {
  uint32_t x = static_cast<uint32_t>(index) * 2654435761u + 1;
  for (size_t i = 0; i < kBlock; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x);
  }
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string FileDigest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Sha256Hasher h;
  std::string buf(1 << 20, '\0');
  while (in.read(buf.data(), buf.size()) || in.gcount() > 0) h.Update(std::string_view(buf.data(), in.gcount()));
  return DigestHex(h.Finish());
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::stoul(argv[1]) : 512;
  double rate_mib = argc > 2 ? std::stod(argv[2]) : 16;
  int segments = argc > 3 ? std::stoi(argv[3]) : 8;
  const size_t size = mib << 20;
  const double rate = rate_mib * (1 << 20);

  http::ServerOptions so;
  so.handlers_wait = true;
  so.handler = [&](http::Request& req, http::ResponseWriter& w) {
    size_t from = 0, to = size - 1;
    std::string range = req.header.Get("Range");
    if (range.starts_with("bytes=")) {
      from = std::stoull(range.substr(6));
      auto dash = range.find('-');
      if (dash + 1 < range.size()) to = std::min<size_t>(std::stoull(range.substr(dash + 1)), size - 1);
      w.header().Set("Content-Range", Sprintf("bytes %d-%d/%d", from, to, size));
    }
    w.header().Set("Accept-Ranges", "bytes");
    w.header().Set("Content-Length", std::to_string(to - from + 1));
    w.WriteHeader(range.empty() ? 200 : 206);
    std::string block(kBlock, '\0');
    auto start = std::chrono::steady_clock::now();
    size_t sent = 0;
    for (size_t at = from; at <= to;) {
      size_t index = at / kBlock, off = at % kBlock;
      FillBlock(index, block.data());
      size_t n = std::min(kBlock - off, to + 1 - at);
      if (!w.Write(std::string_view(block).substr(off, n)) || !w.Flush()) return;
      at += n;
      sent += n;
      // This connection's pace.
      auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(sent / rate));
      std::this_thread::sleep_until(due);
    }
  };
  http::Server server(so);
  if (!server.Start()) return 1;
  std::string url = Sprintf("http://127.0.0.1:%d/big.bin", server.Port());

  std::string want;
  {
    Sha256Hasher h;
    std::string block(kBlock, '\0');
    for (size_t i = 0; i * kBlock < size; ++i) {
      FillBlock(i, block.data());
      h.Update(std::string_view(block).substr(0, std::min(kBlock, size - i * kBlock)));
    }
    want = DigestHex(h.Finish());
  }

  testutil::TempDir dir("bench-dlengine");
  std::string save = JoinPath(dir.path(), "Downloads");
  std::string token = "Bench0token0with0letters0and0digits01234";
  int agent_port = FreePort();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string s(*e);
    if (!s.starts_with("RAVOZIZU_")) env.push_back(s);
  }
  for (const auto& kv : std::vector<std::string>{
           Sprintf("RAVOZIZU_BIND=127.0.0.1:%d", agent_port), "RAVOZIZU_TOKEN=" + token,
           "RAVOZIZU_AGENT_DATA_DIR=" + JoinPath(dir.path(), "agent"),
           "RAVOZIZU_DATA_DIR=" + JoinPath(dir.path(), "engine"),
           Sprintf("RAVOZIZU_DAEMON_URL=ws://127.0.0.1:%d/rpc", FreePort()),
           std::string("RAVOZIZU_DAEMON_BIN=") + DECK_DL_DAEMON_BIN, "RAVOZIZU_SAVE_DIR=" + save})
    env.push_back(kv);
  proc::Command cmd;
  cmd.path = DECK_DL_AGENT_BIN;
  cmd.args = {"--server"};
  cmd.env = env;
  proc::StartOptions po;
  po.stdout_to = proc::Stdio::File(JoinPath(dir.path(), "agent.log"));
  po.stderr_to = proc::Stdio::Stdout();
  auto agent = proc::Child::Start(cmd, po);
  if (!agent) return 1;

  std::shared_ptr<Peer> peer;
  for (int i = 0; i < 600 && !peer; ++i) {
    http::DialOptions o;
    o.header.Set("Authorization", "Bearer " + token);
    auto ws = http::Dial(Sprintf("ws://127.0.0.1:%d/rpc", agent_port), o);
    if (ws) {
      peer = Peer::Start(std::move(*ws), nullptr);
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  if (!peer) {
    std::fprintf(stderr, "the agent did not come up\n");
    return 1;
  }

  auto t0 = std::chrono::steady_clock::now();
  auto created = peer->Call("daemon.task.create",
                            Json{{"request", {{"url", url}, {"fileName", "engine.bin"}, {"segments", segments}}}}, 60s);
  if (!created) {
    std::fprintf(stderr, "create: %s\n", created.error().message().c_str());
    return 1;
  }
  std::string id = created->value("taskId", "");
  int status = -1;
  while (status != 3 && status != 4) {
    std::this_thread::sleep_for(100ms);
    auto t = peer->Call("daemon.task.get", Json{{"taskId", id}}, 60s);
    if (t) status = t->value("status", -1);
  }
  double engine_s = Seconds(std::chrono::steady_clock::now() - t0);
  std::string engine_digest = FileDigest(JoinPath(save, "engine.bin"));
  (void)peer->Call("system.shutdown", Json(), 10s);
  (*agent)->WaitFor(30s);

  std::string curl_out = JoinPath(save, "curl.bin");
  proc::Command curl;
  curl.path = "curl";
  curl.args = {"-sS", "--noproxy", "*", "-o", curl_out, url};
  auto t1 = std::chrono::steady_clock::now();
  auto cr = proc::Run(curl);
  double curl_s = Seconds(std::chrono::steady_clock::now() - t1);
  if (!cr || cr->exit_code != 0) {
    std::fprintf(stderr, "curl failed\n");
    return 1;
  }
  std::string curl_digest = FileDigest(curl_out);

  double mb = static_cast<double>(size) / (1 << 20);
  std::printf("file %zu MiB, each connection held to %.0f MiB/s, engine segments %d\n", mib, rate_mib, segments);
  std::printf("engine: %.1f s, %.1f MiB/s, status %d, digest %s\n", engine_s, mb / engine_s, status,
              engine_digest == want ? "ok" : "WRONG");
  std::printf("curl:   %.1f s, %.1f MiB/s, digest %s\n", curl_s, mb / curl_s, curl_digest == want ? "ok" : "WRONG");
  std::printf("engine / curl: %.2fx\n", curl_s / engine_s);
  return engine_digest == want && curl_digest == want && status == 3 ? 0 : 1;
}
