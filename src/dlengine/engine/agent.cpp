#include "dlengine/engine/agent.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/time.h"
#include "dlengine/engine/agent_mcp.h"
#include "dlengine/engine/common.h"
#include "dlengine/engine/nmh.h"
#include "platform/http/server.h"
#include "platform/http/websocket.h"
#include "platform/process/process.h"

namespace deck::dlengine::engine {

namespace {

constexpr std::string_view kProgram = "deck-dl-agent";
constexpr size_t kMaxBlob = size_t{4} << 20;

bool ValidBlobKind(std::string_view kind) {
  if (kind.empty() || kind.size() > 64 || kind == "." || kind == "..") return false;
  for (char c : kind)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

void WriteJSON(platform::http::ResponseWriter& w, int status, const Json& body) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(body.dump());
}

class Agent {
 public:
  int Run();

 private:
  void BuildTable();
  void Supervise();
  std::shared_ptr<Peer> DaemonPeer();
  Result<Json> RelayToDaemon(const std::string& method, const Json& params);
  Result<Json> Snapshot();
  Result<Json> SubmitCapture(const Json& params);
  Json ListCaptures();
  Result<Json> ConfirmCaptures(const Json& params);
  Result<Json> RejectCaptures(const Json& params);
  // Takes the waiting captures named in params out of the list and announces it.
  Result<std::vector<Json>> TakeCaptures(const Json& params);
  Result<std::string> CreateTaskFrom(const Json& rq);
  Result<Json> PatchPreferences(const Json& params);
  Json CapturesLocked() const;
  void SaveCapturesLocked();
  void Stop();
  void HandlePing(platform::http::ResponseWriter& w);
  void HandleBlob(platform::http::Request& req, platform::http::ResponseWriter& w);

  std::string data_dir_, token_, daemon_bin_, daemon_url_;
  EventHub hub_;
  MethodTable table_;
  FrameLog frames_;

  std::mutex mu_;  // captures and preferences
  Json captures_ = Json::array();

  std::mutex dmu_;  // the daemon: its process, its connection, readiness and the stop
  std::condition_variable dcv_;
  std::unique_ptr<platform::process::Child> daemon_;
  std::shared_ptr<Peer> daemon_peer_;
  bool ready_ = false;
  bool stopping_ = false;
  bool stopped_ = false;
};

std::shared_ptr<Peer> Agent::DaemonPeer() {
  std::lock_guard lock(dmu_);
  return daemon_peer_;
}

Result<Json> Agent::RelayToDaemon(const std::string& method, const Json& params) {
  std::shared_ptr<Peer> peer;
  {
    // A call made while the daemon starts (or starts again) waits for it a while.
    std::unique_lock lock(dmu_);
    dcv_.wait_for(lock, std::chrono::seconds(30),
                  [&] { return stopping_ || (daemon_peer_ && !daemon_peer_->done()); });
    peer = daemon_peer_;
  }
  if (!peer || peer->done())
    return Fail(NewRpcError(kServerError, "the download daemon is not connected", "unavailable", true));
  return peer->Call(method, params, std::chrono::seconds(60));
}

// Starts the daemon, keeps a connection to it and starts it again when it
// ends, until the agent stops.
void Agent::Supervise() {
  bool first = true;
  for (;;) {
    {
      std::lock_guard lock(dmu_);
      if (stopping_) return;
    }
    platform::process::Command cmd;
    cmd.path = daemon_bin_;
    platform::process::StartOptions so;
    so.stdout_to = platform::process::Stdio::Inherit();
    so.stderr_to = platform::process::Stdio::Inherit();
    // One job with the agent: the daemon and its aria2c end when the agent
    // does, however it ends.
    so.job = true;
    auto child = platform::process::Child::Start(cmd, so);
    if (!child) {
      Logf(kProgram, "starting the daemon failed: " + child.error().message());
    } else {
      platform::process::Child* c = child->get();
      {
        std::lock_guard lock(dmu_);
        daemon_ = std::move(*child);
      }
      std::shared_ptr<Peer> peer;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!peer && std::chrono::steady_clock::now() < deadline && !c->TryWait()) {
        platform::http::DialOptions o;
        o.header.Set("Authorization", "Bearer " + token_);
        o.timeout = std::chrono::seconds(2);
        auto ws = platform::http::Dial(daemon_url_, o);
        if (!ws) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        peer = Peer::Start(std::move(*ws), nullptr, [this](const std::string& method, const Json& params) {
          if (method != "service.event" || !params.is_object()) return;
          hub_.Publish(Json{{"service", "daemon"}, {"event", params.value("event", Json())}});
        });
      }
      if (peer) {
        if (!first) {
          // Whatever happened while the daemon was away: its tasks anew.
          auto snap = peer->Call("system.snapshot", Json(), std::chrono::seconds(10));
          if (snap && snap->is_object()) {
            Json tasks = (*snap)["body"]["snapshot"];
            hub_.Publish(Json{{"service", "agent"}, {"event", {{"type", "daemonSnapshotReplaced"}, {"data", tasks}}}});
          }
        }
        first = false;
        {
          std::lock_guard lock(dmu_);
          daemon_peer_ = peer;
          ready_ = true;
        }
        dcv_.notify_all();
        Logf(kProgram, Sprintf("daemon %d connected", c->pid()));
        while (!peer->WaitDone(std::chrono::milliseconds(500)) && !c->TryWait()) {
          std::lock_guard lock(dmu_);
          if (stopping_) break;
        }
      } else {
        Logf(kProgram, "the daemon did not answer on " + daemon_url_);
      }
      {
        std::lock_guard lock(dmu_);
        if (stopping_) return;
        daemon_peer_.reset();
      }
      if (peer) peer->Close();
      auto st = c->TryWait();
      if (!st) c->KillTree();
      Logf(kProgram, "the daemon ended; starting it again");
      std::lock_guard lock(dmu_);
      daemon_.reset();
    }
    std::unique_lock lock(dmu_);
    dcv_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_; });
  }
}

Result<Json> Agent::Snapshot() {
  auto daemon = RelayToDaemon("system.snapshot", Json());
  if (!daemon) return Fail(daemon.error());
  Json daemon_snap = daemon->is_object() ? (*daemon)["body"]["snapshot"] : Json::object();
  Json out;
  hub_.Locked([&](int64_t seq) {
    std::lock_guard lock(mu_);
    out = SnapshotFrame(hub_.epoch(), seq, "agent",
                        Json{{"daemon", daemon_snap}, {"pendingCaptures", CapturesLocked()}});
  });
  return out;
}

Json Agent::CapturesLocked() const { return captures_; }

void Agent::SaveCapturesLocked() {
  if (auto r = atomicfile::WriteFile(JoinPath(data_dir_, "captures.json"), captures_.dump(1), 0600); !r)
    Logf(kProgram, "saving captures.json failed: " + r.error().message());
}

Result<Json> Agent::SubmitCapture(const Json& params) {
  Json rq = params.is_object() ? params.value("request", Json()) : Json();
  if (!rq.is_object() || rq.value("url", "").empty())
    return Fail(NewRpcError(kInvalidParams, "request with a url is required", "invalidParams", false, {{"field", "url"}}));
  bool silent = params.value("silent", false);
  if (silent) {
    auto id = CreateTaskFrom(rq);
    if (!id) return Fail(id.error());
    return Json{{"taskIds", Json::array({*id})}};
  }
  auto id = RandomBytes(12);
  if (!id) return Fail(id.error());
  std::string tx = HexEncode(*id);
  const std::string url = rq.value("url", "");
  bool waiting = false;
  hub_.Publish([&] {
    std::lock_guard lock(mu_);
    // A link that already waits for the user is not taken twice.
    for (const auto& c : captures_)
      if (c.is_object() && c.value("request", Json::object()).value("url", "") == url) waiting = true;
    if (waiting) return std::vector<Json>{};
    captures_.push_back(Json{{"id", tx}, {"request", rq}, {"createdAt", FormatRFC3339(Now())}});
    SaveCapturesLocked();
    return std::vector<Json>{
        Json{{"service", "agent"}, {"event", {{"type", "pendingCapturesChanged"}, {"data", CapturesLocked()}}}}};
  });
  if (waiting) return Json{{"ignored", true}};
  return Json{{"transactionIds", Json::array({tx})}};
}

Result<std::string> Agent::CreateTaskFrom(const Json& rq) {
  Json create{{"url", rq.value("url", "")}};
  if (auto v = rq.value("filename", ""); !v.empty()) create["fileName"] = v;
  for (const char* k : {"saveDir", "referrer", "cookies"})
    if (auto v = rq.value(k, ""); !v.empty()) create[k] = v;
  if (auto h = rq.find("headers"); h != rq.end() && h->is_object()) create["headers"] = *h;
  auto r = RelayToDaemon("daemon.task.create", Json{{"request", create}});
  if (!r) return Fail(r.error());
  return r->value("taskId", "");
}

Json Agent::ListCaptures() {
  std::lock_guard lock(mu_);
  Json out = Json::array();
  for (const auto& c : captures_) {
    if (!c.is_object()) continue;
    Json rq = c.value("request", Json::object());
    out.push_back(Json{{"transactionId", c.value("id", "")},
                       {"url", rq.value("url", "")},
                       {"fileName", rq.value("filename", "")},
                       {"referrer", rq.value("referrer", "")},
                       {"createdAt", c.value("createdAt", "")}});
  }
  return out;
}

Result<std::vector<Json>> Agent::TakeCaptures(const Json& params) {
  Json ids = params.is_object() ? params.value("transactionIds", Json()) : Json();
  if (!ids.is_array() || ids.empty())
    return Fail(NewRpcError(kInvalidParams, "transactionIds must be a non-empty list", "invalidParams", false,
                            {{"field", "transactionIds"}}));
  std::vector<Json> taken;
  hub_.Publish([&] {
    std::lock_guard lock(mu_);
    Json kept = Json::array();
    for (auto& c : captures_) {
      bool named = false;
      for (const auto& id : ids)
        if (id.is_string() && c.is_object() && c.value("id", "") == id.get<std::string>()) named = true;
      if (named) taken.push_back(c);
      else kept.push_back(c);
    }
    if (taken.empty()) return std::vector<Json>{};
    captures_ = std::move(kept);
    SaveCapturesLocked();
    return std::vector<Json>{
        Json{{"service", "agent"}, {"event", {{"type", "pendingCapturesChanged"}, {"data", CapturesLocked()}}}}};
  });
  return taken;
}

Result<Json> Agent::ConfirmCaptures(const Json& params) {
  auto taken = TakeCaptures(params);
  if (!taken) return Fail(taken.error());
  Json tasks = Json::array();
  Json failed = Json::array();
  for (const auto& c : *taken) {
    auto id = CreateTaskFrom(c.value("request", Json::object()));
    if (id) tasks.push_back(*id);
    else failed.push_back(Json{{"transactionId", c.value("id", "")}, {"error", id.error().message()}});
  }
  return Json{{"taskIds", tasks}, {"failed", failed}};
}

Result<Json> Agent::RejectCaptures(const Json& params) {
  auto taken = TakeCaptures(params);
  if (!taken) return Fail(taken.error());
  return Json{{"rejected", taken->size()}};
}

Result<Json> Agent::PatchPreferences(const Json& params) {
  Json values = params.is_object() ? params.value("values", Json()) : Json();
  if (!values.is_object()) return Fail(NewRpcError(kInvalidParams, "values must be an object", "invalidParams"));
  std::lock_guard lock(mu_);
  std::string path = JoinPath(data_dir_, "preferences.json");
  Json prefs = Json::object();
  if (auto data = ReadFile(path); data) {
    auto j = Json::parse(*data, nullptr, false);
    if (j.is_object()) prefs = std::move(j);
  }
  for (auto& [k, v] : values.items()) prefs[k] = v;
  if (auto r = atomicfile::WriteFile(path, prefs.dump(2), 0600); !r)
    return Fail(NewRpcError(kServerError, r.error().message(), "ioError"));
  return Json::object();
}

void Agent::BuildTable() {
  table_.SetTestMode(TestMode());
  table_.Add("system.hello", [this](const Json& p, const CallContext&) {
    return AnswerHello(p, "agent", kProgram, hub_.epoch(), Json::array());
  });
  table_.Add("system.snapshot", [this](const Json&, const CallContext&) { return Snapshot(); });
  table_.Add("system.shutdown", [this](const Json&, const CallContext& ctx) -> Result<Json> {
    ctx.after_reply = [this] { std::thread([this] { Stop(); }).detach(); };
    return Json::object();
  });
  table_.AddPrefix("daemon.", [this](const std::string& m, const Json& p, const CallContext&) {
    return RelayToDaemon(m, p);
  });
  table_.Add("agent.capture.submit", [this](const Json& p, const CallContext&) { return SubmitCapture(p); });
  table_.Add("agent.capture.list", [this](const Json&, const CallContext&) -> Result<Json> { return ListCaptures(); });
  table_.Add("agent.capture.confirm", [this](const Json& p, const CallContext&) { return ConfirmCaptures(p); });
  table_.Add("agent.capture.reject", [this](const Json& p, const CallContext&) { return RejectCaptures(p); });
  table_.Add("agent.preferences.patch", [this](const Json& p, const CallContext&) { return PatchPreferences(p); });
  // Test behaviours: what the agent was sent, and a connection closed on request.
  table_.Add("test.frames", [this](const Json&, const CallContext&) -> Result<Json> { return frames_.List(); }, true);
  table_.Add(
      "test.closeConnection",
      [](const Json&, const CallContext& ctx) -> Result<Json> {
        Peer* peer = ctx.peer;
        ctx.after_reply = [peer] { peer->Close(); };
        return Json::object();
      },
      true);
}

void Agent::HandlePing(platform::http::ResponseWriter& w) {
  bool ready;
  {
    std::lock_guard lock(dmu_);
    ready = ready_;
  }
  if (!ready)
    return WriteJSON(w, 503, Json{{"success", false}, {"app", kProgram}, {"version", EngineVersion()},
                                  {"message", "starting"}});
  Json body{{"success", true}, {"app", kProgram}, {"version", EngineVersion()}, {"message", "ready"}};
  if (std::string lang = Env("RAVOZIZU_LANG"); !lang.empty()) body["language"] = lang;
  WriteJSON(w, 200, body);
}

void Agent::HandleBlob(platform::http::Request& req, platform::http::ResponseWriter& w) {
  if (req.method != "POST") return platform::http::WriteError(w, "method not allowed", 405);
  if (!BearerOK(req, token_)) return platform::http::WriteError(w, "unauthorized", 401);
  std::string kind = req.Path().substr(std::string_view("/api/web/blobs/").size());
  if (!ValidBlobKind(kind)) return platform::http::WriteError(w, "bad blob kind", 400);
  auto body = req.ReadBody(kMaxBlob);
  if (!body) {
    if (body.error() == platform::http::ErrBodyTooLarge)
      return platform::http::WriteError(w, "blob larger than 4 MiB", 413);
    return platform::http::WriteError(w, "reading the body failed", 400);
  }
  auto id = RandomBytes(16);
  if (!id) return platform::http::WriteError(w, "no random source", 500);
  std::string dir = JoinPath(JoinPath(data_dir_, "blobs"), kind);
  std::string blob_id = HexEncode(*id);
  if (auto r = MkdirAll(dir, 0700); !r) return platform::http::WriteError(w, "cannot store the blob", 500);
  if (auto r = atomicfile::WriteFile(JoinPath(dir, blob_id), *body, 0600); !r)
    return platform::http::WriteError(w, "cannot store the blob", 500);
  WriteJSON(w, 200, Json{{"blobId", blob_id}});
}

void Agent::Stop() {
  {
    std::lock_guard lock(dmu_);
    if (stopping_) return;
    stopping_ = true;
  }
  dcv_.notify_all();
  Logf(kProgram, "stopping");
  if (auto peer = DaemonPeer()) (void)peer->Call("system.shutdown", Json(), std::chrono::seconds(3));
  {
    std::lock_guard lock(dmu_);
    if (daemon_ && !daemon_->WaitFor(std::chrono::seconds(10))) daemon_->KillTree();
    stopped_ = true;
  }
  dcv_.notify_all();
}

int Agent::Run() {
  auto bind = ParseLoopbackAddr(Env("RAVOZIZU_BIND"));
  if (!bind) {
    Logf(kProgram, "RAVOZIZU_BIND: " + bind.error().message());
    return 2;
  }
  token_ = Env("RAVOZIZU_TOKEN");
  data_dir_ = Env("RAVOZIZU_AGENT_DATA_DIR");
  daemon_url_ = Env("RAVOZIZU_DAEMON_URL");
  if (token_.empty() || data_dir_.empty()) {
    Logf(kProgram, "RAVOZIZU_TOKEN and RAVOZIZU_AGENT_DATA_DIR must be set");
    return 2;
  }
  if (auto d = ParseLoopbackWsURL(daemon_url_); !d) {
    Logf(kProgram, "RAVOZIZU_DAEMON_URL: " + d.error().message());
    return 2;
  }
  auto lock = LockFolder(data_dir_, "agent.lock");
  if (!lock) {
    Logf(kProgram, lock.error().message());
    return 1;
  }
  if (!lock->has_value()) {
    Logf(kProgram, "another agent holds " + data_dir_ + "; leaving");
    return 0;
  }
  (void)MkdirAll(JoinPath(data_dir_, "logs"), 0700);
  daemon_bin_ = Env("RAVOZIZU_DAEMON_BIN");
  if (daemon_bin_.empty()) {
    auto self = ResolveLinks("/proc/self/exe");
    daemon_bin_ = JoinPath(self ? ParentDir(*self) : ".", "deck-dl-daemon");
  }
  if (auto data = ReadFile(JoinPath(data_dir_, "captures.json")); data) {
    auto j = Json::parse(*data, nullptr, false);
    if (j.is_array()) captures_ = std::move(j);
  }
  HandleStopSignals([this] { Stop(); });
  BuildTable();

  platform::http::ServeMux mux;
  (void)mux.Handle("/ping", [this](platform::http::Request&, platform::http::ResponseWriter& w) { HandlePing(w); });
  (void)mux.Handle("/api/web/blobs/", [this](platform::http::Request& req, platform::http::ResponseWriter& w) {
    HandleBlob(req, w);
  });
  (void)mux.Handle("/rpc", [this](platform::http::Request& req, platform::http::ResponseWriter& w) {
    std::function<void(std::string_view)> record;
    if (table_.test_mode()) record = [this](std::string_view f) { frames_.Add(f); };
    ServeRpc(
        req, w, token_, table_, [this](const std::shared_ptr<Peer>& p) { hub_.Subscribe(p); }, record);
  });
  AgentMCPHooks mcp;
  mcp.token = token_;
  mcp.dataDir = data_dir_;
  mcp.daemon = [this](const std::string& m, const Json& p) { return RelayToDaemon(m, p); };
  mcp.createTask = [this](const Json& rq) { return CreateTaskFrom(rq); };
  (void)mux.Handle("/mcp", [mcp](platform::http::Request& req, platform::http::ResponseWriter& w) {
    ServeAgentMCP(mcp, req, w);
  });
  platform::http::ServerOptions so;
  so.host = bind->host;
  so.port = bind->port;
  so.handler = mux;
  so.handlers_wait = true;
  so.idle_timeout = std::chrono::hours(24 * 365);
  platform::http::Server server(so);
  if (auto r = server.Start(); !r) {
    Logf(kProgram, r.error().message());
    return 1;
  }
  Logf(kProgram, "serving on " + server.Addr());
  // The browsers' relay reaches us on this pipe while the takeover is on.
  std::shared_ptr<NmhServer> nmh;
  if (std::string pipe = Env("RAVOZIZU_NMH_PIPE"); !pipe.empty()) {
    if (auto s = NmhServer::Start(pipe, AnswerBrowser); s) {
      nmh = *s;
      Logf(kProgram, "serving the browser relay on " + pipe);
    } else {
      Logf(kProgram, "RAVOZIZU_NMH_PIPE: " + s.error().message());
    }
  }
  std::thread supervisor([this] { Supervise(); });
  {
    std::unique_lock l(dmu_);
    dcv_.wait(l, [&] { return stopped_; });
  }
  supervisor.join();
  if (nmh) nmh->Close();
  hub_.CloseAll();
  (void)server.Shutdown(std::chrono::seconds(2));
  Logf(kProgram, "stopped");
  return 0;
}

}  // namespace

int RunAgent() {
  // Never freed: request threads may still be finishing when it returns.
  ExitNow((new Agent())->Run());
}

}  // namespace deck::dlengine::engine
