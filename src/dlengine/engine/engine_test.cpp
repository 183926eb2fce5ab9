// The built agent and daemon driven over their real sockets, downloading from
// a loopback server of the test through the real aria2c.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <dirent.h>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/testutil.h"
#include "dlengine/engine/common.h"
#include "dlengine/engine/nmh.h"
#include "dlengine/engine/rpc.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/http/websocket.h"
#include "platform/process/process.h"

extern char** environ;

namespace deck::dlengine::engine {
namespace {

namespace http = platform::http;
namespace proc = platform::process;
using namespace std::chrono_literals;

template <class F>
bool PollUntil(F f, std::chrono::milliseconds limit = 60s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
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

std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Serves files by path with ranges, optionally throttled per connection; as
// a plain HTTP proxy it serves the same files for any host.
class FileServer {
 public:
  explicit FileServer(size_t throttle_bps = 0) : throttle_(throttle_bps) {
    http::ServerOptions o;
    o.handlers_wait = true;
    o.handler = [this](http::Request& req, http::ResponseWriter& w) { Serve(req, w); };
    server_ = std::make_unique<http::Server>(o);
    EXPECT_TRUE(server_->Start().has_value());
  }
  ~FileServer() { (void)server_->Shutdown(2s); }
  void Put(const std::string& path, std::string data) {
    std::lock_guard l(mu_);
    files_[path] = std::move(data);
  }
  std::string URL(const std::string& path) const { return Sprintf("http://127.0.0.1:%d%s", server_->Port(), path); }
  int port() const { return server_->Port(); }
  int ranged() const { return ranged_.load(); }
  int proxied() const { return proxied_.load(); }
  std::string last_proxy_auth() {
    std::lock_guard l(mu_);
    return proxy_auth_;
  }

 private:
  void Serve(http::Request& req, http::ResponseWriter& w) {
    std::string path = req.path;
    if (req.target.starts_with("http://")) {
      ++proxied_;
      std::lock_guard l(mu_);
      proxy_auth_ = req.header.Get("Proxy-Authorization");
      path = req.target.substr(req.target.find('/', 7));
    }
    std::string data;
    {
      std::lock_guard l(mu_);
      auto it = files_.find(path);
      if (it == files_.end()) return http::WriteError(w, "not found", 404);
      data = it->second;
    }
    size_t from = 0, to = data.size() - 1;
    std::string range = req.header.Get("Range");
    if (range.starts_with("bytes=")) {
      ++ranged_;
      from = std::stoull(range.substr(6));
      auto dash = range.find('-');
      if (dash + 1 < range.size()) to = std::min<size_t>(std::stoull(range.substr(dash + 1)), data.size() - 1);
      w.header().Set("Content-Range", Sprintf("bytes %d-%d/%d", from, to, data.size()));
    }
    w.header().Set("Accept-Ranges", "bytes");
    w.header().Set("Content-Length", std::to_string(to - from + 1));
    w.header().Set("Content-Type", "application/octet-stream");
    w.WriteHeader(range.starts_with("bytes=") ? 206 : 200);
    constexpr size_t kChunk = 64 << 10;
    for (size_t at = from; at <= to; at += kChunk) {
      size_t n = std::min(kChunk, to + 1 - at);
      if (!w.Write(std::string_view(data).substr(at, n)) || !w.Flush()) return;
      if (throttle_ > 0) std::this_thread::sleep_for(std::chrono::microseconds(n * 1'000'000 / throttle_));
      if (req.Cancelled()) return;
    }
  }

  size_t throttle_;
  std::unique_ptr<http::Server> server_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::string proxy_auth_;
  std::atomic<int> ranged_{0}, proxied_{0};
};

// A SOCKS5 proxy with a user name and password that sends every tunnel to
// one loopback port, whatever host was asked for; it records the host.
class SocksServer {
 public:
  explicit SocksServer(int target_port) : target_(target_port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([this, c] { Serve(c); }).detach();
      }
    });
  }
  ~SocksServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_.join();
  }
  int port() const { return port_; }
  std::string hosts() {
    std::lock_guard l(mu_);
    return hosts_;
  }

 private:
  static bool Read(int fd, unsigned char* b, size_t n) {
    while (n > 0) {
      ssize_t r = ::recv(fd, b, n, 0);
      if (r <= 0) return false;
      b += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  void Serve(int c) {
    unsigned char b[512];
    auto done = [&] { ::close(c); };
    // Greeting: only user name and password (method 2) is accepted.
    if (!Read(c, b, 2) || b[0] != 5 || !Read(c, b + 2, b[1])) return done();
    ::send(c, "\x05\x02", 2, MSG_NOSIGNAL);
    if (!Read(c, b, 2) || !Read(c, b + 2, b[1])) return done();
    std::string user(reinterpret_cast<char*>(b + 2), b[1]);
    unsigned char plen;
    if (!Read(c, &plen, 1) || !Read(c, b, plen)) return done();
    std::string pass(reinterpret_cast<char*>(b), plen);
    bool ok = user == "su" && pass == "sp";
    ::send(c, ok ? "\x01\x00" : "\x01\x01", 2, MSG_NOSIGNAL);
    if (!ok) return done();
    if (!Read(c, b, 4) || b[1] != 1) return done();
    std::string host;
    if (b[3] == 3) {
      unsigned char n;
      if (!Read(c, &n, 1) || !Read(c, b, n)) return done();
      host.assign(reinterpret_cast<char*>(b), n);
    } else if (b[3] == 1) {
      if (!Read(c, b, 4)) return done();
      host = Sprintf("%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    } else {
      return done();
    }
    if (!Read(c, b, 2)) return done();
    {
      std::lock_guard l(mu_);
      hosts_ += host + ";";
    }
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(target_));
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(up);
      return done();
    }
    ::send(c, "\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10, MSG_NOSIGNAL);
    std::thread back([c, up] {
      char buf[65536];
      ssize_t n;
      while ((n = ::recv(up, buf, sizeof buf, 0)) > 0)
        if (::send(c, buf, n, MSG_NOSIGNAL) != n) break;
      ::shutdown(c, SHUT_WR);
    });
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(c, buf, sizeof buf, 0)) > 0)
      if (::send(up, buf, n, MSG_NOSIGNAL) != n) break;
    ::shutdown(up, SHUT_WR);
    back.join();
    ::close(up);
    ::close(c);
  }

  int target_, fd_ = -1, port_ = 0;
  std::thread accept_;
  std::mutex mu_;
  std::string hosts_;
};

// An RPC connection of the test, keeping every event it is sent.
class RpcConn {
 public:
  static std::unique_ptr<RpcConn> Dial(int port, const std::string& token) {
    http::DialOptions o;
    if (!token.empty()) o.header.Set("Authorization", "Bearer " + token);
    auto ws = http::Dial(Sprintf("ws://127.0.0.1:%d/rpc", port), o);
    if (!ws) return nullptr;
    auto c = std::make_unique<RpcConn>();
    c->peer_ = Peer::Start(std::move(*ws), nullptr, [raw = c.get()](const std::string& m, const Json& p) {
      if (m != "service.event") return;
      std::lock_guard l(raw->mu_);
      raw->events_.push_back(p);
    });
    return c;
  }
  ~RpcConn() {
    if (peer_) peer_->Close();
  }
  Result<Json> Call(const std::string& method, Json params = Json()) { return peer_->Call(method, params, 60s); }
  Json Must(const std::string& method, Json params = Json()) {
    auto r = Call(method, params);
    EXPECT_TRUE(r.has_value()) << method << ": " << (r ? "" : r.error().message());
    return r ? *r : Json();
  }
  std::vector<Json> Events() {
    std::lock_guard l(mu_);
    return events_;
  }
  bool SawEvent(const std::function<bool(const Json& event)>& match) {
    for (const auto& e : Events())
      if (match(e["event"])) return true;
    return false;
  }

 private:
  std::shared_ptr<Peer> peer_;
  std::mutex mu_;
  std::vector<Json> events_;
};

// One engine's folders, ports and environment; the agent as a child of the test.
class Engine {
 public:
  Engine() {
    agent_data_ = JoinPath(dir_.path(), "agent");
    data_ = JoinPath(dir_.path(), "engine");
    save_ = JoinPath(dir_.path(), "Downloads");
    agent_port_ = FreePort();
    daemon_port_ = FreePort();
  }
  std::vector<std::string> Env(const std::map<std::string, std::string>& extra = {}) const {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string s(*e);
      auto eq = s.find('=');
      vars[s.substr(0, eq)] = s.substr(eq + 1);
    }
    vars["RAVOZIZU_BIND"] = Sprintf("127.0.0.1:%d", agent_port_);
    vars["RAVOZIZU_TOKEN"] = token_;
    vars["RAVOZIZU_TOKEN_FORCE"] = "1";
    vars["RAVOZIZU_AGENT_DATA_DIR"] = agent_data_;
    vars["RAVOZIZU_DATA_DIR"] = data_;
    vars["RAVOZIZU_DAEMON_URL"] = Sprintf("ws://127.0.0.1:%d/rpc", daemon_port_);
    vars["RAVOZIZU_DAEMON_BIN"] = DECK_DL_DAEMON_BIN;
    vars["RAVOZIZU_SAVE_DIR"] = save_;
    vars["RAVOZIZU_ANALYTICS"] = "off";
    vars["RAVOZIZU_UPDATE_BASE_URL"] = "http://127.0.0.1:9/";
    vars["HOME"] = dir_.path();
    for (const auto& [k, v] : extra) vars[k] = v;
    std::vector<std::string> env;
    for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
    return env;
  }
  Result<std::unique_ptr<proc::Child>> Launch(const std::map<std::string, std::string>& extra = {}) {
    proc::Command cmd;
    cmd.path = DECK_DL_AGENT_BIN;
    cmd.args = {"--server"};
    cmd.env = Env(extra);
    proc::StartOptions so;
    so.stdout_to = proc::Stdio::File(JoinPath(dir_.path(), "agent.log"));
    so.stderr_to = proc::Stdio::Stdout();
    return proc::Child::Start(cmd, so);
  }
  // Starts the agent and waits for "/ping" to answer 200.
  void Start(const std::map<std::string, std::string>& extra = {}) {
    auto c = Launch(extra);
    ASSERT_TRUE(c.has_value());
    agent_ = std::move(*c);
    ASSERT_TRUE(PollUntil([&] { return Ping().first == 200 || agent_->TryWait(); })) << Log();
    ASSERT_EQ(Ping().first, 200) << Log();
  }
  std::pair<int, Json> Ping() const {
    auto r = http::Client().Get(Base() + "/ping");
    if (!r) return {0, Json()};
    auto body = (*r)->ReadAll();
    return {(*r)->status, Json::parse(body ? *body : "", nullptr, false)};
  }
  std::unique_ptr<RpcConn> Connect() {
    std::unique_ptr<RpcConn> c;
    // The agent may refuse "/rpc" for a moment after "/ping" answers.
    PollUntil([&] { return (c = RpcConn::Dial(agent_port_, token_)) != nullptr; });
    return c;
  }
  std::string Base() const { return Sprintf("http://127.0.0.1:%d", agent_port_); }
  int DaemonPid() const {
    auto s = ReadFile(JoinPath(data_, "daemon.pid"));
    return s ? std::atoi(s->c_str()) : 0;
  }
  // The pid of this engine's aria2c, 0 when none runs.
  int Aria2Pid() const {
    DIR* d = ::opendir("/proc");
    int found = 0;
    while (dirent* e = ::readdir(d)) {
      int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      auto cmd = ReadFile(Sprintf("/proc/%d/cmdline", pid));
      if (cmd && cmd->find(data_ + "/aria2.session") != std::string::npos && !testutil::GoneOrZombie(pid)) found = pid;
    }
    ::closedir(d);
    return found;
  }
  std::string Log() const {
    auto s = ReadFile(JoinPath(dir_.path(), "agent.log"));
    return s ? *s : "";
  }
  Json WaitStatus(RpcConn& c, const std::string& id, int status) {
    Json t;
    PollUntil([&] {
      auto r = c.Call("daemon.task.get", Json{{"taskId", id}});
      if (r) t = *r;
      return r && t.value("status", -1) == status;
    });
    return t;
  }

  testutil::TempDir dir_{"dl-engine"};
  std::string agent_data_, data_, save_;
  std::string token_ = "Test0token0with0letters0and0digits012345";
  int agent_port_ = 0, daemon_port_ = 0;
  std::unique_ptr<proc::Child> agent_;
};

std::string DataCodeOf(const Result<Json>& r) { return r ? "" : DataCode(r.error()); }

TEST(EngineProgramsTest, AgentAnswersTheContractAndDownloadsThroughAria2) {
  FileServer files;
  std::string body = Pattern(3 << 20, 7);
  files.Put("/three.bin", body);
  Engine e;
  e.Start();
  auto [code, ping] = e.Ping();
  EXPECT_EQ(code, 200);
  EXPECT_EQ(ping.value("success", false), true);

  // The key is demanded: a refused upgrade with 401.
  {
    auto ws = http::Dial(Sprintf("ws://127.0.0.1:%d/rpc", e.agent_port_), {});
    ASSERT_FALSE(ws.has_value());
    ASSERT_NE(ws.error().As<http::BadHandshake>(), nullptr);
    EXPECT_EQ(ws.error().As<http::BadHandshake>()->status, 401);
    http::DialOptions wrong;
    wrong.header.Set("Authorization", "Bearer nope");
    auto ws2 = http::Dial(Sprintf("ws://127.0.0.1:%d/rpc", e.agent_port_), wrong);
    ASSERT_FALSE(ws2.has_value());
  }
  auto c = e.Connect();
  ASSERT_NE(c, nullptr);
  Json hello = c->Must("system.hello", Json{{"clientName", "t"},
                                            {"clientVersion", "1"},
                                            {"minProtocolVersion", 8},
                                            {"maxProtocolVersion", 8},
                                            {"requestedRole", "agent"},
                                            {"capabilities", Json::array()}});
  EXPECT_EQ(hello.value("protocolVersion", 0), 8);
  EXPECT_EQ(hello.value("role", ""), "agent");
  EXPECT_EQ(DataCodeOf(c->Call("system.hello", Json{{"minProtocolVersion", 9}, {"maxProtocolVersion", 9}})),
            "protocolIncompatible");

  Json created = c->Must("daemon.task.create", Json{{"request", {{"url", files.URL("/three.bin")}, {"segments", 2}}}});
  std::string id = created.value("taskId", "");
  ASSERT_FALSE(id.empty());
  Json task = e.WaitStatus(*c, id, 3);
  ASSERT_EQ(task.value("status", -1), 3) << task.dump() << e.Log();
  EXPECT_EQ(task.value("fileName", ""), "three.bin");
  EXPECT_EQ(task.value("saveDir", ""), e.save_);
  EXPECT_EQ(task.value("totalBytes", int64_t{0}), int64_t{3} << 20);
  auto got = ReadFile(JoinPath(e.save_, "three.bin"));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == body) << "downloaded file differs from the served one";

  ASSERT_TRUE(PollUntil([&] {
    return c->SawEvent([&](const Json& ev) {
      return ev.value("service", "") == "daemon" && ev["event"].value("type", "") == "taskChanged" &&
             ev["event"]["data"].value("taskId", "") == id && ev["event"]["data"].value("status", -1) == 3;
    });
  }));
  // One epoch, the sequence counting up by one.
  auto events = c->Events();
  ASSERT_FALSE(events.empty());
  for (size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["epoch"], events[0]["epoch"]);
    EXPECT_EQ(events[i]["sequence"].get<int64_t>(), events[i - 1]["sequence"].get<int64_t>() + 1);
  }
  Json snap = c->Must("system.snapshot");
  EXPECT_EQ(snap["body"].value("role", ""), "agent");
  EXPECT_EQ(snap["epoch"], events[0]["epoch"]);
  EXPECT_GE(snap["sequence"].get<int64_t>(), events.back()["sequence"].get<int64_t>());
  ASSERT_EQ(snap["body"]["snapshot"]["daemon"]["tasks"].size(), 1u);
  EXPECT_EQ(snap["body"]["snapshot"]["daemon"]["tasks"][0].value("status", -1), 3);
  EXPECT_TRUE(snap["body"]["snapshot"]["pendingCaptures"].is_array());

  // A second agent on the same folder leaves at once with 0.
  {
    auto second = e.Launch();
    ASSERT_TRUE(second.has_value());
    auto st = (*second)->WaitFor(30s);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->exit_code, 0);
    EXPECT_EQ(e.Ping().first, 200);
  }

  int daemon = e.DaemonPid();
  int aria2 = e.Aria2Pid();
  ASSERT_GT(daemon, 0);
  ASSERT_GT(aria2, 0);
  // aria2's secret is in no command line another user could read.
  EXPECT_EQ(ReadFile(Sprintf("/proc/%d/cmdline", aria2)).value_or("rpc-secret").find("rpc-secret"), std::string::npos);
  EXPECT_TRUE(c->Call("system.shutdown").has_value());
  auto st = e.agent_->WaitFor(30s);
  ASSERT_TRUE(st.has_value()) << e.Log();
  EXPECT_EQ(st->exit_code, 0);
  EXPECT_TRUE(PollUntil([&] { return testutil::GoneOrZombie(daemon) && testutil::GoneOrZombie(aria2); }));
}

TEST(EngineProgramsTest, ErrorsConfigCapturesPreferencesAndBlobs) {
  Engine e;
  e.Start();
  auto c = e.Connect();
  ASSERT_NE(c, nullptr);

  // Unknown tasks, bad links.
  for (const char* m : {"daemon.task.get", "daemon.task.delete"}) {
    auto r = c->Call(m, Json{{"taskId", "nope"}});
    ASSERT_FALSE(r.has_value()) << m;
    EXPECT_NE(r.error().message().find("not found"), std::string::npos) << r.error().message();
  }
  EXPECT_FALSE(c->Call("daemon.task.create", Json{{"request", {{"url", "ftp://x/y"}}}}).has_value());
  EXPECT_FALSE(c->Call("daemon.task.create", Json{{"request", {{"url", "http://127.0.0.1:9/a"}, {"checksum", "md5:1"}}}})
                   .has_value());
  EXPECT_EQ(DataCodeOf(c->Call("no.such.method")), "methodNotFound");
  // Test behaviours stay off without the switch.
  EXPECT_EQ(DataCodeOf(c->Call("test.frames")), "methodNotFound");

  // Configuration: the seed is not there, so it starts empty; a stale revision is a conflict.
  Json cfg = c->Must("daemon.config.get");
  uint64_t rev = cfg.value("revision", uint64_t{0});
  c->Must("daemon.config.patch", Json{{"expectedRevision", rev}, {"values", {{"proxy_no_list", "a.example"}}}});
  auto stale = c->Call("daemon.config.patch", Json{{"expectedRevision", rev}, {"values", {{"x", "y"}}}});
  EXPECT_EQ(DataCodeOf(stale), "conflict");
  Json cfg2 = c->Must("daemon.config.get");
  EXPECT_EQ(cfg2.value("revision", uint64_t{0}), rev + 1);
  EXPECT_EQ(cfg2["values"].value("proxy_no_list", ""), "a.example");
  EXPECT_FALSE(cfg2["values"].contains("x"));

  // A capture that is not silent waits and is announced.
  Json sub = c->Must("agent.capture.submit", Json{{"request", {{"url", "http://127.0.0.1:9/a.zip"}}}, {"silent", false}});
  EXPECT_EQ(sub["transactionIds"].size(), 1u);
  EXPECT_FALSE(sub.contains("taskIds"));
  ASSERT_TRUE(PollUntil([&] {
    return c->SawEvent([](const Json& ev) {
      return ev.value("service", "") == "agent" && ev["event"].value("type", "") == "pendingCapturesChanged" &&
             ev["event"]["data"].size() == 1;
    });
  }));
  Json snap = c->Must("system.snapshot");
  EXPECT_EQ(snap["body"]["snapshot"]["pendingCaptures"].size(), 1u);
  EXPECT_TRUE(snap["body"]["snapshot"]["daemon"]["tasks"].empty());

  // The same link again is ignored while it waits; the list names each capture.
  Json again = c->Must("agent.capture.submit", Json{{"request", {{"url", "http://127.0.0.1:9/a.zip"}}}, {"silent", false}});
  EXPECT_EQ(again, Json({{"ignored", true}}));
  Json second = c->Must("agent.capture.submit",
                        Json{{"request", {{"url", "http://127.0.0.1:9/b.zip"}, {"filename", "b.zip"}, {"referrer", "https://page.example/"}}},
                             {"silent", false}});
  std::string tx1 = sub["transactionIds"][0], tx2 = second["transactionIds"][0];
  Json list = c->Must("agent.capture.list");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].value("transactionId", ""), tx1);
  EXPECT_EQ(list[1].value("url", ""), "http://127.0.0.1:9/b.zip");
  EXPECT_EQ(list[1].value("fileName", ""), "b.zip");
  EXPECT_EQ(list[1].value("referrer", ""), "https://page.example/");
  EXPECT_FALSE(list[1].value("createdAt", "").empty());
  EXPECT_EQ(DataCodeOf(c->Call("agent.capture.confirm", Json{{"transactionIds", Json::array()}})), "invalidParams");
  // Confirmed becomes a task, rejected is forgotten, each change announced.
  Json conf = c->Must("agent.capture.confirm", Json{{"transactionIds", {tx2}}});
  ASSERT_EQ(conf["taskIds"].size(), 1u);
  Json task = c->Must("daemon.task.get", Json{{"taskId", conf["taskIds"][0]}});
  EXPECT_EQ(task.value("fileName", ""), "b.zip");
  ASSERT_TRUE(PollUntil([&] {
    return c->SawEvent([&](const Json& ev) {
      return ev["event"].value("type", "") == "pendingCapturesChanged" && ev["event"]["data"].size() == 1 &&
             ev["event"]["data"][0].value("id", "") == tx1;
    });
  }));
  EXPECT_EQ(c->Must("agent.capture.reject", Json{{"transactionIds", {tx1, "unknown"}}}).value("rejected", 0), 1);
  EXPECT_TRUE(c->Must("agent.capture.list").empty());
  EXPECT_EQ(c->Must("agent.capture.submit", Json{{"request", {{"url", "http://127.0.0.1:9/a.zip"}}}, {"silent", false}})
                .count("transactionIds"),
            1u);

  c->Must("agent.preferences.patch", Json{{"values", {{"notify", true}}}});
  auto prefs = ReadFile(JoinPath(e.agent_data_, "preferences.json"));
  ASSERT_TRUE(prefs.has_value());
  EXPECT_EQ(Json::parse(*prefs).value("notify", false), true);

  // Uploads: the key, the size limit, the answer.
  auto post = [&](const std::string& kind, std::string body, bool key) {
    http::ClientRequest rq;
    rq.method = "POST";
    rq.url = e.Base() + "/api/web/blobs/" + kind;
    if (key) rq.header.Set("Authorization", "Bearer " + e.token_);
    rq.header.Set("Content-Type", "application/octet-stream");
    rq.body = std::move(body);
    auto r = http::Client().Do(rq);
    if (!r) return std::pair<int, Json>{0, Json()};
    auto b = (*r)->ReadAll();
    return std::pair<int, Json>{(*r)->status, Json::parse(b ? *b : "", nullptr, false)};
  };
  auto [ok, okBody] = post("icon", "PNGDATA", true);
  EXPECT_EQ(ok, 200);
  std::string blob = okBody.value("blobId", "");
  ASSERT_FALSE(blob.empty());
  EXPECT_EQ(ReadFile(JoinPath(JoinPath(JoinPath(e.agent_data_, "blobs"), "icon"), blob)).value_or(""), "PNGDATA");
  EXPECT_EQ(post("icon", "x", false).first, 401);
  EXPECT_EQ(post("icon", std::string((4 << 20) + 1, 'x'), true).first, 413);
  EXPECT_EQ(post("icon", std::string(4 << 20, 'x'), true).first, 200);
  EXPECT_EQ(post("a$b", "x", true).first, 400);
  EXPECT_TRUE(c->Call("system.shutdown").has_value());
  EXPECT_TRUE(e.agent_->WaitFor(30s).has_value());
}

// A one-segment download of path, far enough in (more than `past` bytes) that aria2 has
// saved its control file; returns the task's id, or "" when it did not get there.
std::string CreatePartway(RpcConn& c, const Engine& e, const FileServer& files, const std::string& path,
                          int64_t past) {
  std::string id = c.Must("daemon.task.create", Json{{"request", {{"url", files.URL(path)}, {"segments", 1}}}})
                       .value("taskId", "");
  if (id.empty()) return id;
  const bool partway = PollUntil([&] {
    auto t = c.Call("daemon.task.get", Json{{"taskId", id}});
    return t && t->value("downloadedBytes", int64_t{0}) > past && Exists(JoinPath(e.save_, path.substr(1) + ".aria2"));
  });
  return partway ? id : std::string();
}

TEST(EngineProgramsTest, KilledAgentTakesItsDaemonAlongAndTheNextOneResumes) {
  FileServer files(2 << 20);  // 2 MiB/s per connection
  std::string body = Pattern(12 << 20, 11);
  files.Put("/big.bin", body);
  Engine e;
  e.Start();
  std::string id;
  {
    auto c = e.Connect();
    ASSERT_NE(c, nullptr);
    id = CreatePartway(*c, e, files, "/big.bin", 3 << 20);
    ASSERT_FALSE(id.empty());
    // Progress comes with the speed while it runs.
    EXPECT_TRUE(c->SawEvent([&](const Json& ev) {
      const Json& d = ev["event"]["data"];
      return ev["event"].value("type", "") == "engine" && d.value("type", "") == "taskProgress" &&
             d.value("taskId", "") == id && d.value("status", -1) == 1 && d.value("speed", int64_t{0}) > 0;
    }));
    EXPECT_TRUE(Exists(JoinPath(e.agent_data_, "logs")) && Exists(JoinPath(e.data_, "logs")));
  }
  int daemon = e.DaemonPid();
  int aria2 = e.Aria2Pid();
  ASSERT_GT(daemon, 0);
  ASSERT_GT(aria2, 0);
  ASSERT_TRUE(e.agent_->Signal(SIGKILL).has_value());
  e.agent_->Wait();
  EXPECT_TRUE(PollUntil([&] { return testutil::GoneOrZombie(daemon) && testutil::GoneOrZombie(aria2); }));
  int ranged_before = files.ranged();

  e.Start();
  auto c = e.Connect();
  ASSERT_NE(c, nullptr);
  Json task = e.WaitStatus(*c, id, 3);
  ASSERT_EQ(task.value("status", -1), 3) << task.dump() << e.Log();
  EXPECT_GT(files.ranged(), ranged_before) << "the second run started over instead of resuming";
  auto got = ReadFile(JoinPath(e.save_, "big.bin"));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == body);
  EXPECT_FALSE(Exists(JoinPath(e.save_, "big.bin.aria2")));
  EXPECT_TRUE(c->Call("system.shutdown").has_value());
  EXPECT_TRUE(e.agent_->WaitFor(30s).has_value());
}

TEST(EngineProgramsTest, WithoutAutoResumeAStoppedTaskComesBackPaused) {
  FileServer files(1 << 20);
  std::string body = Pattern(6 << 20, 13);
  files.Put("/slow.bin", body);
  Engine e;
  std::string seed = JoinPath(e.dir_.path(), "seed.json");
  ASSERT_TRUE(atomicfile::WriteFile(seed, Json{{"auto_resume_on_start", "false"}}.dump(), 0600).has_value());
  e.Start({{"RAVOZIZU_CONFIG_SEED", seed}});
  std::string id;
  {
    auto c = e.Connect();
    ASSERT_NE(c, nullptr);
    id = CreatePartway(*c, e, files, "/slow.bin", 1 << 20);
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(c->Call("system.shutdown").has_value());
    ASSERT_TRUE(e.agent_->WaitFor(30s).has_value());
  }
  // The seed counts on the first run only: a changed seed is not read again.
  ASSERT_TRUE(atomicfile::WriteFile(seed, Json{{"auto_resume_on_start", "true"}}.dump(), 0600).has_value());
  e.Start({{"RAVOZIZU_CONFIG_SEED", seed}});
  auto c = e.Connect();
  ASSERT_NE(c, nullptr);
  Json t = c->Must("daemon.task.get", Json{{"taskId", id}});
  EXPECT_EQ(t.value("status", -1), 2) << t.dump();
  EXPECT_GT(t.value("downloadedBytes", int64_t{0}), 0);
  int ranged = files.ranged();
  c->Must("daemon.task.resume", Json{{"taskId", id}});
  t = e.WaitStatus(*c, id, 3);
  ASSERT_EQ(t.value("status", -1), 3) << t.dump() << e.Log();
  EXPECT_GT(files.ranged(), ranged);
  EXPECT_TRUE(ReadFile(JoinPath(e.save_, "slow.bin")).value_or("") == body);
  EXPECT_TRUE(c->Call("system.shutdown").has_value());
  EXPECT_TRUE(e.agent_->WaitFor(30s).has_value());
}

// Pausing everything and quitting at once (the close question's "pause and quit"): the
// pause has taken effect before aria2c goes, so the next run, which resumes what was
// running, leaves the task paused.
TEST(EngineProgramsTest, APauseRightBeforeTheShutdownHoldsInTheNextRun) {
  FileServer files(1 << 20);
  std::string body = Pattern(6 << 20, 17);
  files.Put("/slow.bin", body);
  Engine e;
  e.Start();
  std::string id;
  {
    auto c = e.Connect();
    ASSERT_NE(c, nullptr);
    id = CreatePartway(*c, e, files, "/slow.bin", 1 << 20);
    ASSERT_FALSE(id.empty());
    c->Must("daemon.task.pauseAll");
    EXPECT_TRUE(c->Call("system.shutdown").has_value());
    ASSERT_TRUE(e.agent_->WaitFor(30s).has_value());
  }
  e.Start();
  auto c = e.Connect();
  ASSERT_NE(c, nullptr);
  Json t = c->Must("daemon.task.get", Json{{"taskId", id}});
  EXPECT_EQ(t.value("status", -1), 2) << t.dump() << e.Log();
  EXPECT_LT(t.value("downloadedBytes", int64_t{0}), static_cast<int64_t>(body.size()));
  EXPECT_TRUE(c->Call("system.shutdown").has_value());
  EXPECT_TRUE(e.agent_->WaitFor(30s).has_value());
}

TEST(EngineProgramsTest, ChecksumsDeletesAndTheConfiguredProxy) {
  FileServer files;
  FileServer proxy;
  std::string body = Pattern(256 << 10, 3);
  files.Put("/a.bin", body);
  proxy.Put("/far.bin", body);
  Engine e;
  // The seed is read on the first run.
  std::string seed = JoinPath(e.dir_.path(), "seed.json");
  ASSERT_TRUE(atomicfile::WriteFile(seed, Json{{"auto_resume_on_start", "true"}, {"proxy_mode", "none"}}.dump(), 0600));
  e.Start({{"RAVOZIZU_CONFIG_SEED", seed}});
  auto c = e.Connect();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Must("daemon.config.get")["values"].value("auto_resume_on_start", ""), "true");

  struct Case {
    std::string name, checksum;
    int status;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"good", "sha256:" + Sha256Hex(body), 3, ""},
      {"bad", "sha-256=" + std::string(64, '0'), 4, "checksum"},
  };
  for (const auto& tc : cases) {
    std::string id = c->Must("daemon.task.create", Json{{"request",
                                                         {{"url", files.URL("/a.bin")},
                                                          {"fileName", tc.name + ".bin"},
                                                          {"checksum", tc.checksum}}}})
                         .value("taskId", "");
    Json t = e.WaitStatus(*c, id, tc.status);
    EXPECT_EQ(t.value("status", -1), tc.status) << tc.name << t.dump();
    if (!tc.reason.empty()) {
      EXPECT_NE(t.value("errorMessage", "").find(tc.reason), std::string::npos) << t.dump();
    }
  }

  // A task made paused waits with status 2 until it is resumed; pausing and resuming all answer.
  std::string held = c->Must("daemon.task.create", Json{{"request",
                                                         {{"url", files.URL("/a.bin")},
                                                          {"fileName", "held.bin"},
                                                          {"startPaused", true}}}})
                         .value("taskId", "");
  EXPECT_EQ(c->Must("daemon.task.get", Json{{"taskId", held}}).value("status", -1), 2);
  c->Must("daemon.task.pauseAll");
  c->Must("daemon.task.resumeAll");
  EXPECT_EQ(e.WaitStatus(*c, held, 3).value("status", -1), 3);
  c->Must("daemon.task.delete", Json{{"taskId", held}, {"deleteFiles", true}});
  EXPECT_FALSE(Exists(JoinPath(e.save_, "held.bin")));

  // Deleting with the files removes them; without keeps them.
  Json list = c->Must("daemon.task.list");
  ASSERT_EQ(list.size(), 2u);
  for (const auto& [i, files_too] : std::vector<std::pair<int, bool>>{{0, true}, {1, false}}) {
    std::string id = list[i].value("taskId", "");
    std::string path = JoinPath(e.save_, list[i].value("fileName", ""));
    bool existed = Exists(path);
    c->Must("daemon.task.delete", Json{{"taskId", id}, {"deleteFiles", files_too}});
    EXPECT_FALSE(c->Call("daemon.task.get", Json{{"taskId", id}}).has_value());
    if (existed) {
      EXPECT_EQ(Exists(path), !files_too) << path;
    }
    EXPECT_TRUE(PollUntil([&] {
      return c->SawEvent([&](const Json& ev) {
        return ev["event"].value("type", "") == "taskDeleted" && ev["event"]["data"].value("taskId", "") == id;
      });
    }));
  }

  // A far host goes through the configured proxy with its credentials; loopback stays direct.
  Json cfg = c->Must("daemon.config.get");
  c->Must("daemon.config.patch",
          Json{{"expectedRevision", cfg["revision"]},
               {"values",
                {{"proxy_mode", "manual"},
                 {"proxy_type", "http"},
                 {"proxy_host", "127.0.0.1"},
                 {"proxy_port", std::to_string(proxy.port())},
                 {"proxy_username", "u"},
                 {"proxy_password", "p"}}}});
  std::string far = c->Must("daemon.task.create", Json{{"request", {{"url", "http://files.example.invalid/far.bin"}}}})
                        .value("taskId", "");
  Json t = e.WaitStatus(*c, far, 3);
  EXPECT_EQ(t.value("status", -1), 3) << t.dump() << e.Log();
  EXPECT_GT(proxy.proxied(), 0);
  EXPECT_EQ(proxy.last_proxy_auth(), "Basic dTpw");
  int before = proxy.proxied();
  std::string near = c->Must("daemon.task.create", Json{{"request", {{"url", files.URL("/a.bin")}, {"fileName", "near.bin"}}}})
                         .value("taskId", "");
  EXPECT_EQ(e.WaitStatus(*c, near, 3).value("status", -1), 3);
  EXPECT_EQ(proxy.proxied(), before);

  // A SOCKS5 proxy with credentials: aria2 reaches it through the daemon's relay.
  SocksServer socks(files.port());
  cfg = c->Must("daemon.config.get");
  c->Must("daemon.config.patch", Json{{"expectedRevision", cfg["revision"]},
                                      {"values",
                                       {{"proxy_type", "socks5"},
                                        {"proxy_port", std::to_string(socks.port())},
                                        {"proxy_username", "su"},
                                        {"proxy_password", "sp"}}}});
  std::string via = c->Must("daemon.task.create",
                            Json{{"request", {{"url", "http://socks.example.invalid/a.bin"}, {"fileName", "via.bin"}}}})
                        .value("taskId", "");
  t = e.WaitStatus(*c, via, 3);
  EXPECT_EQ(t.value("status", -1), 3) << t.dump() << e.Log();
  EXPECT_NE(socks.hosts().find("socks.example.invalid"), std::string::npos) << socks.hosts();
  EXPECT_TRUE(ReadFile(JoinPath(e.save_, "via.bin")).value_or("") == body);
  EXPECT_TRUE(c->Call("system.shutdown").has_value());
  EXPECT_TRUE(e.agent_->WaitFor(30s).has_value());
}

TEST(EngineProgramsTest, ADaemonThatDiesIsStartedAgainAndItsTasksAnnounced) {
  FileServer files;
  std::string body = Pattern(64 << 10, 5);
  files.Put("/s.bin", body);
  Engine e;
  e.Start();
  auto c = e.Connect();
  ASSERT_NE(c, nullptr);
  std::string id = c->Must("daemon.task.create", Json{{"request", {{"url", files.URL("/s.bin")}}}}).value("taskId", "");
  ASSERT_EQ(e.WaitStatus(*c, id, 3).value("status", -1), 3);
  int first = e.DaemonPid();
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(PollUntil([&] { return e.DaemonPid() != first && e.DaemonPid() > 0; })) << e.Log();
  // Calls reach the new daemon, with the tasks it kept.
  Json t = c->Must("daemon.task.get", Json{{"taskId", id}});
  EXPECT_EQ(t.value("status", -1), 3);
  EXPECT_TRUE(PollUntil([&] {
    return c->SawEvent([&](const Json& ev) {
      return ev.value("service", "") == "agent" && ev["event"].value("type", "") == "daemonSnapshotReplaced" &&
             ev["event"]["data"]["tasks"].size() == 1;
    });
  }));
  EXPECT_TRUE(c->Call("system.shutdown").has_value());
  EXPECT_TRUE(e.agent_->WaitFor(30s).has_value());
}

TEST(EngineProgramsTest, DownloadsOverHttps) {
  auto openssl = proc::LookPath("openssl");
  if (!openssl) GTEST_SKIP() << "openssl is not installed";
  Engine e;
  std::string www = JoinPath(e.dir_.path(), "www");
  ASSERT_TRUE(MkdirAll(www).has_value());
  std::string body = Pattern(300 << 10, 9);
  ASSERT_TRUE(atomicfile::WriteFile(JoinPath(www, "tls.bin"), body, 0644).has_value());
  proc::Command gen;
  gen.path = *openssl;
  gen.args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-days", "1",
              "-keyout", JoinPath(www, "key.pem"), "-out", JoinPath(www, "cert.pem")};
  auto g = proc::Run(gen);
  ASSERT_TRUE(g.has_value() && g->exit_code == 0);
  int port = FreePort();
  proc::Command srv;
  srv.path = *openssl;
  srv.dir = www;
  srv.args = {"s_server", "-quiet", "-WWW", "-accept", Sprintf("127.0.0.1:%d", port), "-cert", "cert.pem", "-key", "key.pem"};
  auto server = proc::Child::Start(srv, {});
  ASSERT_TRUE(server.has_value());
  ASSERT_TRUE(PollUntil([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }));
  e.Start();
  auto c = e.Connect();
  ASSERT_NE(c, nullptr);
  std::string url = Sprintf("https://127.0.0.1:%d/tls.bin", port);
  // A certificate nobody vouches for fails, unless the link asks to ignore TLS errors.
  std::string strict = c->Must("daemon.task.create", Json{{"request", {{"url", url}, {"fileName", "strict.bin"}}}})
                           .value("taskId", "");
  EXPECT_EQ(e.WaitStatus(*c, strict, 4).value("status", -1), 4);
  std::string lax = c->Must("daemon.task.create",
                            Json{{"request", {{"url", url}, {"fileName", "lax.bin"}, {"segments", 1}, {"ignoreTlsErrors", true}}}})
                        .value("taskId", "");
  Json t = e.WaitStatus(*c, lax, 3);
  EXPECT_EQ(t.value("status", -1), 3) << t.dump();
  EXPECT_TRUE(ReadFile(JoinPath(e.save_, "lax.bin")).value_or("") == body);
  EXPECT_TRUE(c->Call("system.shutdown").has_value());
  EXPECT_TRUE(e.agent_->WaitFor(30s).has_value());
}

TEST(EngineProgramsTest, WithoutAria2EveryCreateNamesThePackage) {
  Engine e;
  std::string bin = JoinPath(e.dir_.path(), "bin");
  ASSERT_TRUE(MkdirAll(bin).has_value());
  e.Start({{"PATH", bin}});
  auto c = e.Connect();
  ASSERT_NE(c, nullptr);
  auto r = c->Call("daemon.task.create", Json{{"request", {{"url", "http://127.0.0.1:9/a"}}}});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("\"aria2\""), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("apt-get install aria2"), std::string::npos);
  EXPECT_TRUE(c->Call("system.shutdown").has_value());
  EXPECT_TRUE(e.agent_->WaitFor(30s).has_value());
}

TEST(EngineProgramsTest, TestBehavioursOnlyWithTheSwitch) {
  Engine e;
  e.Start({{"KAVRA_DL_ENGINE_TEST", "1"}});
  auto c = e.Connect();
  ASSERT_NE(c, nullptr);
  c->Must("daemon.task.list");
  Json frames = c->Must("test.frames");
  ASSERT_TRUE(frames.is_array());
  bool saw = false;
  for (const auto& f : frames) saw = saw || f.get<std::string>().find("daemon.task.list") != std::string::npos;
  EXPECT_TRUE(saw) << frames.dump();
  c->Must("test.closeConnection");
  EXPECT_TRUE(PollUntil([&] { return !c->Call("daemon.task.list").has_value(); }));
  auto c2 = e.Connect();
  ASSERT_NE(c2, nullptr);
  EXPECT_TRUE(c2->Call("system.shutdown").has_value());
  EXPECT_TRUE(e.agent_->WaitFor(30s).has_value());
}

std::string Frame(std::string_view body) {
  auto n = static_cast<uint32_t>(body.size());
  std::string f{static_cast<char>(n & 0xff), static_cast<char>(n >> 8 & 0xff), static_cast<char>(n >> 16 & 0xff),
                static_cast<char>(n >> 24 & 0xff)};
  return f + std::string(body);
}

TEST(BrowserFrames, LengthsAndEndsOfStream) {
  struct Case {
    const char* name;
    std::string bytes;
    size_t max;
    bool ok;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {"one frame", Frame(R"({"type":"ping"})"), 64, true, R"({"type":"ping"})"},
      {"an empty frame", Frame(""), 64, true, ""},
      {"the end before a frame", "", 64, true, std::nullopt},
      {"a length cut off", std::string("\x05\x00", 2), 64, false, std::nullopt},
      {"a body cut off", Frame("abcdef").substr(0, 7), 64, false, std::nullopt},
      {"over the limit", Frame(std::string(65, 'x')), 64, false, std::nullopt},
      {"at the limit", Frame(std::string(64, 'x')), 64, true, std::string(64, 'x')},
      {"a length over 16 bits", Frame(std::string(70000, 'y')), 1 << 20, true, std::string(70000, 'y')},
  };
  for (const auto& c : cases) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    std::thread w([&] {
      (void)!::write(p[1], c.bytes.data(), c.bytes.size());
      ::close(p[1]);
    });
    auto got = ReadFrame(p[0], c.max);
    w.join();
    ::close(p[0]);
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (got) {
      EXPECT_EQ(*got, c.body) << c.name;
    }
  }
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_TRUE(WriteFrame(p[1], "héllo"));
  ::close(p[1]);
  EXPECT_EQ(ReadFrame(p[0], 64).value(), std::optional<std::string>("héllo"));
  ::close(p[0]);
}

// The relay program copied into a folder of its own with its sidecar, as the
// engine's version folder holds it; the agent serves the pipe of the sidecar.
class Relay {
 public:
  explicit Relay(Engine& e) : engine_(e) {
    run_ = JoinPath(dir_.path(), "run");
    ::mkdir(run_.c_str(), 0700);
    std::string bin = JoinPath(dir_.path(), "v1");
    (void)MkdirAll(bin);
    exe_ = JoinPath(bin, "deck-dl-nmh");
    auto data = ReadFile(DECK_DL_NMH_BIN);
    EXPECT_TRUE(data.has_value());
    EXPECT_TRUE(atomicfile::WriteFile(exe_, data ? *data : "", 0755).has_value());
  }
  std::map<std::string, std::string> Vars() const {
    return {{"XDG_RUNTIME_DIR", run_}, {"RAVOZIZU_NMH_PIPE", pipe_}};
  }
  void Sidecar(const std::string& launch_exe) {
    Json j{{"pipe", pipe_}, {"launch", {{"exe", launch_exe}, {"args", {"--minimized"}}}}};
    EXPECT_TRUE(atomicfile::WriteFile(JoinPath(ParentDir(exe_), std::string(kRelaySidecar)), j.dump(2), 0644));
  }
  // A script that counts its starts in a file and then runs `then`.
  std::string Script(const std::string& name, const std::string& then) {
    std::string path = JoinPath(dir_.path(), name);
    std::string text = "#!/bin/sh\necho started >>'" + Count() + "'\n" + then + "\n";
    EXPECT_TRUE(atomicfile::WriteFile(path, text, 0755).has_value());
    return path;
  }
  std::string Count() const { return JoinPath(dir_.path(), "starts"); }
  int Starts() const {
    auto s = ReadFile(Count());
    return s ? static_cast<int>(std::count(s->begin(), s->end(), '\n')) : 0;
  }
  // Started the way a browser starts it: the extension's origin as argument.
  void Start() {
    proc::Command cmd;
    cmd.path = exe_;
    cmd.args = {"chrome-extension://meleenglfggcmcajknpeeeiobnpfmahc/"};
    cmd.env = engine_.Env(Vars());
    proc::StartOptions so;
    so.stdin_pipe = true;
    so.stdout_to = proc::Stdio::Pipe();
    so.stderr_to = proc::Stdio::File(JoinPath(dir_.path(), "relay.log"));
    auto c = proc::Child::Start(cmd, so);
    ASSERT_TRUE(c.has_value());
    child_ = std::move(*c);
  }
  void Send(const Json& msg) { ASSERT_TRUE(child_->WriteStdin(Frame(msg.dump()))); }
  // The next message the relay gives the browser; null when none comes in time.
  Json Next(std::chrono::milliseconds limit = 60s) {
    pollfd p{child_->stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return Json();
    auto f = ReadFrame(child_->stdout_fd(), kMaxToBrowser);
    if (!f || !f->has_value()) return Json();
    return Json::parse(**f, nullptr, false);
  }
  std::string Log() const {
    auto s = ReadFile(JoinPath(dir_.path(), "relay.log"));
    return s ? *s : "";
  }

  testutil::TempDir dir_{"dl-relay"};
  Engine& engine_;
  std::string run_, exe_, pipe_ = R"(\\.\pipe\kavra-deck-dl-zo_c3_ab)";
  std::unique_ptr<proc::Child> child_;
};

TEST(BrowserRelay, FramesGoBothWaysThroughTheAgent) {
  Engine e;
  Relay r(e);
  e.Start(r.Vars());
  r.Sidecar(r.Script("never", "exit 0"));
  r.Start();
  r.Send(Json{{"type", "ping"}, {"id", 7}});
  EXPECT_EQ(r.Next(), (Json{{"type", "pong"}, {"id", 7}})) << r.Log() << e.Log();
  r.Send(Json{{"type", "ping"}});
  EXPECT_EQ(r.Next(), (Json{{"type", "pong"}}));
  r.Send(Json{{"type", "fly"}});
  EXPECT_EQ(r.Next(), (Json{{"type", "error"}, {"error", "unknown-type"}}));
  r.Send(Json::array({1}));
  EXPECT_EQ(r.Next(), (Json{{"type", "error"}, {"error", "bad-message"}}));
  // The browser closing its end ends the relay; nothing was started.
  r.child_->CloseStdin();
  auto st = r.child_->WaitFor(30s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->exit_code, 0) << r.Log();
  EXPECT_EQ(r.Starts(), 0);
  // The socket is this user's alone.
  struct stat sb {};
  ASSERT_EQ(::stat(JoinPath(r.run_, "kavra-deck-dl-zo_c3_ab.sock").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

TEST(BrowserRelay, StartsTheProgramOnceWhenNobodyServesThePipe) {
  Engine e;
  Relay r(e);
  // The program the sidecar names starts the agent, as Deck would.
  std::string pidfile = JoinPath(r.dir_.path(), "agent.pid");
  r.Sidecar(r.Script("deck", "echo $$ >'" + pidfile + "'\nexec '" + std::string(DECK_DL_AGENT_BIN) + "' --server"));
  r.Start();
  r.Send(Json{{"type", "ping"}});
  EXPECT_EQ(r.Next(), (Json{{"type", "pong"}})) << r.Log();
  EXPECT_EQ(r.Starts(), 1);
  r.child_->CloseStdin();
  ASSERT_TRUE(r.child_->WaitFor(30s).has_value());
  auto pid = ReadFile(pidfile);
  ASSERT_TRUE(pid.has_value());
  int agent = std::atoi(pid->c_str());
  ASSERT_GT(agent, 0);
  // Its daemon runs in one job with it and goes along.
  ::kill(agent, SIGKILL);
  EXPECT_TRUE(PollUntil([&] { return testutil::GoneOrZombie(agent); }));
}

TEST(BrowserRelay, AnswersEngineNotRunningWhenThePipeNeverComes) {
  Engine e;
  Relay r(e);
  r.Sidecar(r.Script("broken", "exit 3"));
  r.Start();
  r.Send(Json{{"type", "ping"}});
  // The relay waits its 10 s for the pipe, then answers once and leaves.
  EXPECT_EQ(r.Next(60s), (Json{{"error", "engine-not-running"}})) << r.Log();
  auto st = r.child_->WaitFor(30s);
  ASSERT_TRUE(st.has_value());
  EXPECT_NE(st->exit_code, 0);
  EXPECT_EQ(r.Starts(), 1);
  // Without a sidecar there is nothing to reach.
  ASSERT_EQ(::unlink(JoinPath(ParentDir(r.exe_), std::string(kRelaySidecar)).c_str()), 0);
  r.Start();
  EXPECT_EQ(r.Next(), (Json{{"error", "relay-not-configured"}}));
  EXPECT_EQ(r.Starts(), 1);
}

TEST(EngineProgramsTest, RefusesAnAddressThatIsNotLoopback) {
  for (const char* bind : {"0.0.0.0:4000", "192.168.1.2:4000", "localhost:4000", "127.0.0.1"}) {
    Engine e;
    auto c = e.Launch({{"RAVOZIZU_BIND", bind}});
    ASSERT_TRUE(c.has_value());
    auto st = (*c)->WaitFor(30s);
    ASSERT_TRUE(st.has_value()) << bind;
    EXPECT_NE(st->exit_code, 0) << bind;
    EXPECT_NE(e.Log().find("RAVOZIZU_BIND"), std::string::npos) << bind;
  }
}

}  // namespace
}  // namespace deck::dlengine::engine

TEST(EngineLogLinks, CredentialsNeverReachTheLog) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"https://h.example/f.iso", "https://h.example/f.iso"},
      {"https://h.example/f.iso?token=s3cret&x=1", "https://h.example/f.iso?\u2026"},
      {"https://user:pw@h.example:8443/a/b.bin", "https://h.example:8443/a/b.bin"},
      {"http://h.example/a#sig=abc", "http://h.example/a?\u2026"},
      {"ftp://u@h.example/?k=v", "ftp://h.example/?\u2026"},
      {"https://h.example/p@th/file", "https://h.example/p@th/file"},
      {"magnet:?xt=urn:btih:abc", "magnet:?\u2026"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deck::dlengine::engine::LinkForLog(c.url), c.want) << c.url;
  }
}
