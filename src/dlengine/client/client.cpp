#include "dlengine/client/client.h"

#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"
#include "platform/http/client.h"
#include "platform/http/websocket.h"

namespace deck::dlengine::client {

namespace http = platform::http;
using namespace std::chrono_literals;

namespace {

std::string str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
int64_t num(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}
std::vector<std::string> strings(const Json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

RPCError rpcErrorFrom(const Json& e) {
  RPCError r;
  r.Code = static_cast<int>(num(e, "code"));
  r.Message = str(e, "message");
  if (auto d = e.find("data"); d != e.end() && d->is_object()) {
    r.Data.Code = str(*d, "code");
    if (auto it = d->find("retryable"); it != d->end() && it->is_boolean()) r.Data.Retryable = it->get<bool>();
    r.Data.Field = str(*d, "field");
    r.Data.Reason = str(*d, "reason");
    if (auto it = d->find("revision"); it != d->end() && it->is_number_unsigned()) r.Data.Revision = it->get<uint64_t>();
  }
  return r;
}

// The caller's cancellation and time left as one HTTP request's limits.
Result<void> applyContext(const Context& ctx, http::ClientRequest& req) {
  if (auto e = ctx.Err()) return Fail(*e);
  req.cancel = ctx.token();
  if (auto left = ctx.Remaining()) req.timeout = std::max(*left, std::chrono::milliseconds(1));
  // Always straight to the agent on loopback.
  req.proxy = http::Proxy{};
  return {};
}

std::string statusLine(const http::ClientResponse& r) {
  return r.reason.empty() ? std::to_string(r.status) : Sprintf("%d %s", r.status, r.reason);
}

std::string trimSlashes(const std::string& base) { return std::string(TrimRight(base, "/")); }

}  // namespace

std::string DataCodeOf(const deck::Error& err) {
  const RPCError* r = err.As<RPCError>();
  return r ? r->Data.Code : "";
}

Json CreateTaskRequest::ToJSON() const {
  Json j{{"url", URL}};
  auto text = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  text("fileName", FileName);
  text("saveDir", SaveDir);
  if (Segments != 0) j["segments"] = Segments;
  text("checksum", Checksum);
  text("cookies", Cookies);
  text("referrer", Referrer);
  text("proxyUrl", ProxyURL);
  text("userAgent", UserAgent);
  text("queueId", QueueID);
  if (IgnoreTLSErrors) j["ignoreTlsErrors"] = true;
  if (!Headers.empty()) j["headers"] = Headers;
  if (StartPaused) j["startPaused"] = true;
  return j;
}

TaskDTO TaskDTO::FromJSON(const Json& j) {
  TaskDTO t;
  t.TaskID = str(j, "taskId");
  t.URL = str(j, "url");
  t.FileName = str(j, "fileName");
  t.SaveDir = str(j, "saveDir");
  t.Status = static_cast<int>(num(j, "status"));
  t.DownloadedBytes = num(j, "downloadedBytes");
  t.TotalBytes = num(j, "totalBytes");
  t.ErrorMessage = str(j, "errorMessage");
  t.CreatedAt = str(j, "createdAt");
  t.CompletedAt = str(j, "completedAt");
  return t;
}

Json DownloadRequest::ToJSON() const {
  Json j{{"url", URL}};
  // "filename" in lower case: the agent's capture record spells it so.
  if (!FileName.empty()) j["filename"] = FileName;
  if (!SaveDir.empty()) j["saveDir"] = SaveDir;
  if (!Referrer.empty()) j["referrer"] = Referrer;
  if (!Cookies.empty()) j["cookies"] = Cookies;
  if (!Headers.empty()) j["headers"] = Headers;
  return j;
}

bool DoneSignal::Closed() const {
  std::lock_guard l(mu_);
  return closed_;
}
bool DoneSignal::Wait(std::chrono::milliseconds timeout) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] { return closed_; });
}
void DoneSignal::Close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void Client::Slot::Put(rpcResult v) {
  {
    std::lock_guard l(mu);
    if (r) return;
    r = std::move(v);
  }
  cv.notify_all();
}

Result<std::unique_ptr<Client>> Client::Dial(const Context& ctx, const std::string& url, const std::string& accessKey,
                                             std::string clientName, std::string clientVersion,
                                             std::chrono::milliseconds dialTimeout,
                                             std::chrono::milliseconds callTimeout) {
  if (dialTimeout <= 0ms) dialTimeout = 5s;
  if (callTimeout <= 0ms) callTimeout = 30s;
  if (clientName.empty()) clientName = "kavra-deck";
  // One bound for the opening handshake and the hello together.
  Context dctx = ctx.WithTimeout(dialTimeout);
  if (auto e = dctx.Err()) return Fail(Errorf("dlengine/client: dial: %w", *e));
  http::DialOptions o;
  if (!accessKey.empty()) o.header.Set("Authorization", "Bearer " + accessKey);
  o.timeout = std::max(*dctx.Remaining(), 1ms);
  auto ws = http::Dial(url, o);
  if (!ws) return Fail(Errorf("dlengine/client: dial: %w", ws.error()));

  std::unique_ptr<Client> c(new Client());
  c->conn_ = std::move(*ws);
  c->callTimeout_ = callTimeout;
  c->reader_ = std::thread([raw = c.get()] { raw->readLoop(); });

  Json hello;
  auto r = c->Call(dctx, "system.hello",
                   Json{{"clientName", clientName},
                        {"clientVersion", clientVersion},
                        {"minProtocolVersion", kProtocolVersion},
                        {"maxProtocolVersion", kProtocolVersion},
                        {"requestedRole", "agent"},
                        {"capabilities", Json::array()}},
                   &hello);
  if (!r) {
    (void)c->Close();
    if (DataCodeOf(r.error()) == "protocolIncompatible") {
      return Fail(Errorf("dl-incompatible: %s", r.error().As<RPCError>()->Message));
    }
    return Fail(r.error());
  }
  ServiceHello h;
  if (hello.is_object()) {
    h.Role = str(hello, "role");
    h.ServiceName = str(hello, "serviceName");
    h.ServiceVersion = str(hello, "serviceVersion");
    h.ProtocolVersion = static_cast<int>(num(hello, "protocolVersion"));
    h.InstanceID = str(hello, "instanceId");
    h.Capabilities = strings(hello, "capabilities");
  }
  if (h.ProtocolVersion != kProtocolVersion) {
    (void)c->Close();
    return Fail(Errorf("dl-incompatible: agent protocol version %d, want %d", h.ProtocolVersion, kProtocolVersion));
  }
  std::lock_guard l(c->mu_);
  c->hello_ = std::move(h);
  return c;
}

Client::~Client() {
  if (reader_.joinable()) (void)Close();
}

ServiceHello Client::Hello() const {
  std::lock_guard l(mu_);
  return hello_;
}

deck::Error Client::closedError() { return Error("dlengine/client: connection closed"); }

Result<void> Client::send(int64_t id, std::string_view method, const std::optional<Json>& params) {
  Json frame{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (params) frame["params"] = *params;
  std::string data;
  try {
    data = frame.dump();
  } catch (const std::exception& e) {
    return Fail(Errorf("encode: %s", e.what()));
  }
  std::lock_guard l(writeMu_);
  return conn_->WriteText(data);
}

Result<void> Client::Call(const Context& ctx, std::string_view method, const std::optional<Json>& params,
                          Json* result) {
  const int64_t id = ++nextID_;
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard l(mu_);
    if (closed_) return Fail(err_.value_or(closedError()));
    pending_[id] = slot;
  }
  auto forget = [&] {
    std::lock_guard l(mu_);
    pending_.erase(id);
  };
  if (auto s = send(id, method, params); !s) {
    forget();
    return Fail(Errorf("dlengine/client: send %s: %w", method, s.error()));
  }
  ++waiting_;
  struct Uncount {
    std::atomic<int>& n;
    ~Uncount() { --n; }
  } uncount{waiting_};
  std::optional<Context::Clock::time_point> timer;
  if (!ctx.deadline() && callTimeout_ > 0ms) timer = Context::Clock::now() + callTimeout_;
  std::stop_callback wake(ctx.token(), [slot] {
    std::lock_guard l(slot->mu);
    slot->cv.notify_all();
  });

  std::unique_lock l(slot->mu);
  for (;;) {
    if (slot->r) break;
    if (auto e = ctx.Err()) {
      l.unlock();
      forget();
      return Fail(Errorf("dlengine/client: %s: %w", method, *e));
    }
    if (timer && Context::Clock::now() >= *timer) {
      l.unlock();
      forget();
      return Fail(Errorf("dlengine/client: %s: %w", method, ErrContextDeadlineExceeded()));
    }
    std::optional<Context::Clock::time_point> until = timer;
    if (ctx.deadline() && (!until || *ctx.deadline() < *until)) until = ctx.deadline();
    if (until) {
      slot->cv.wait_until(l, *until);
    } else {
      slot->cv.wait(l);
    }
  }
  rpcResult r = std::move(*slot->r);
  l.unlock();
  if (r.err) return Fail(*r.err);
  if (result != nullptr && !r.result.empty()) {
    auto j = Json::parse(r.result, nullptr, false);
    if (j.is_discarded()) return Fail(Errorf("dlengine/client: decode %s result: %s", method, "invalid JSON"));
    if (!j.is_null()) *result = std::move(j);
  }
  return {};
}

void Client::readLoop() {
  for (;;) {
    auto m = conn_->Read();
    if (!m) {
      bool byUser;
      {
        std::lock_guard l(mu_);
        byUser = closedByUser_;
      }
      if (!byUser) setError(Errorf("dlengine/client: read: %w", m.error()));
      break;
    }
    auto f = Json::parse(m->data, nullptr, false);
    if (f.is_discarded() || !f.is_object()) continue;
    auto id = f.find("id");
    if (id != f.end() && !id->is_null()) {
      if (!id->is_number_integer()) continue;
      rpcResult r;
      if (auto e = f.find("error"); e != f.end() && !e->is_null()) {
        if (!e->is_object()) continue;
        r.err = deck::Error::Typed(rpcErrorFrom(*e));
      } else if (auto res = f.find("result"); res != f.end()) {
        r.result = res->dump();
      }
      deliver(id->get<int64_t>(), std::move(r));
      continue;
    }
    if (str(f, "method") != "service.event") continue;
    auto p = f.find("params");
    if (p == f.end() || !p->is_object()) continue;
    auto epoch = p->find("epoch");
    auto seq = p->find("sequence");
    if ((epoch != p->end() && !epoch->is_string() && !epoch->is_null()) ||
        (seq != p->end() && !seq->is_number_integer() && !seq->is_null())) {
      continue;
    }
    EventFrame ev;
    ev.Epoch = str(*p, "epoch");
    ev.Sequence = num(*p, "sequence");
    if (auto e = p->find("event"); e != p->end()) ev.Event = *e;
    dispatch(ev);
  }
  finish();
}

void Client::deliver(int64_t id, rpcResult r) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard l(mu_);
    auto it = pending_.find(id);
    // A late reply after a time-out, or an id nobody sent.
    if (it == pending_.end()) return;
    slot = std::move(it->second);
    pending_.erase(it);
  }
  slot->Put(std::move(r));
}

void Client::setError(deck::Error e) {
  std::lock_guard l(mu_);
  if (!err_) err_ = std::move(e);
}

void Client::finish() {
  std::map<int64_t, std::shared_ptr<Slot>> waiting;
  std::optional<deck::Error> err;
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    waiting.swap(pending_);
    err = err_;
  }
  deck::Error e = err.value_or(closedError());
  for (auto& [id, slot] : waiting) slot->Put(rpcResult{{}, e});
  done_->Close();
}

void Client::dispatch(const EventFrame& ev) {
  std::vector<Listener> now;
  {
    std::lock_guard l(listenersMu_);
    for (auto& [id, fn] : listeners_) now.push_back(fn);
  }
  for (auto& fn : now) fn(ev);
}

std::function<void()> Client::Subscribe(Listener listener) {
  std::lock_guard l(listenersMu_);
  int id = nextListenerID_++;
  listeners_[id] = std::move(listener);
  return [this, id] {
    std::lock_guard l(listenersMu_);
    listeners_.erase(id);
  };
}

std::optional<deck::Error> Client::Err() const {
  std::lock_guard l(mu_);
  if (closedByUser_) return std::nullopt;
  return err_;
}

Result<void> Client::Close() {
  {
    std::lock_guard l(mu_);
    closedByUser_ = true;
  }
  {
    std::lock_guard l(writeMu_);
    (void)conn_->Close(http::kCloseNormal, "", 1s);
  }
  conn_->Abort();
  done_->Wait(std::chrono::hours(24));
  std::lock_guard l(writeMu_);
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  return {};
}

Result<Json> Client::Snapshot(const Context& ctx) {
  Json out;
  if (auto r = Call(ctx, "system.snapshot", std::nullopt, &out); !r) return Fail(r.error());
  return out;
}
Result<void> Client::Shutdown(const Context& ctx) { return Call(ctx, "system.shutdown", std::nullopt); }
Result<void> Client::PauseAll(const Context& ctx) { return Call(ctx, "daemon.task.pauseAll", std::nullopt); }
Result<void> Client::ResumeAll(const Context& ctx) { return Call(ctx, "daemon.task.resumeAll", std::nullopt); }
Result<void> Client::PatchPreferences(const Context& ctx, const Json& values) {
  return Call(ctx, "agent.preferences.patch", Json{{"values", values}});
}

Result<CaptureSubmitResult> Client::SubmitCapture(const Context& ctx, const DownloadRequest& req, bool silent) {
  Json out;
  if (auto r = Call(ctx, "agent.capture.submit", Json{{"request", req.ToJSON()}, {"silent", silent}}, &out); !r) {
    return Fail(r.error());
  }
  CaptureSubmitResult res;
  if (out.is_object()) {
    res.TaskIDs = strings(out, "taskIds");
    res.TransactionIDs = strings(out, "transactionIds");
    res.Ignored = out.value("ignored", false);
  }
  return res;
}

Result<std::string> Client::CreateTask(const Context& ctx, const CreateTaskRequest& req) {
  Json out;
  if (auto r = Call(ctx, "daemon.task.create", Json{{"request", req.ToJSON()}}, &out); !r) return Fail(r.error());
  return out.is_object() ? str(out, "taskId") : std::string();
}

Result<TaskDTO> Client::GetTask(const Context& ctx, const std::string& taskId) {
  Json out;
  if (auto r = Call(ctx, "daemon.task.get", Json{{"taskId", taskId}}, &out); !r) return Fail(r.error());
  return out.is_object() ? TaskDTO::FromJSON(out) : TaskDTO{};
}

Result<void> Client::PatchConfig(const Context& ctx, const std::map<std::string, std::string>& values) {
  for (int attempt = 0;; ++attempt) {
    Json snap;
    if (auto r = Call(ctx, "daemon.config.get", std::nullopt, &snap); !r) return r;
    uint64_t revision = 0;
    if (auto it = snap.find("revision"); snap.is_object() && it != snap.end() && it->is_number_unsigned()) {
      revision = it->get<uint64_t>();
    }
    auto r = Call(ctx, "daemon.config.patch", Json{{"expectedRevision", revision}, {"values", values}});
    if (r || attempt > 0 || DataCodeOf(r.error()) != "conflict") return r;
  }
}

Result<PingInfo> Ping(const Context& ctx, const std::string& baseURL) {
  http::ClientRequest req;
  req.url = trimSlashes(baseURL) + "/ping";
  if (auto u = ParseURL(req.url); !u) return Fail(Errorf("dlengine/client: ping request: %w", u.error()));
  if (auto r = applyContext(ctx, req); !r) return Fail(Errorf("dlengine/client: ping: %w", r.error()));
  auto resp = http::Client().Do(req);
  if (!resp) return Fail(Errorf("dlengine/client: ping: %w", resp.error()));
  if ((*resp)->status != 200) return Fail(Errorf("dlengine/client: ping: unexpected status %s", statusLine(**resp)));
  auto body = (*resp)->ReadAll();
  if (!body) return Fail(Errorf("dlengine/client: decode ping response: %w", body.error()));
  auto j = Json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return Fail(Errorf("dlengine/client: decode ping response: %s", "not a JSON object"));
  }
  PingInfo p;
  if (auto it = j.find("success"); it != j.end() && it->is_boolean()) p.Success = it->get<bool>();
  p.App = str(j, "app");
  p.Version = str(j, "version");
  p.Message = str(j, "message");
  p.Language = str(j, "language");
  return p;
}

Result<std::string> UploadBlob(const Context& ctx, const std::string& baseURL, const std::string& accessKey,
                               const std::string& kind, std::string body) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = trimSlashes(baseURL) + "/api/web/blobs/" + kind;
  if (auto u = ParseURL(req.url); !u) return Fail(Errorf("dlengine/client: upload request: %w", u.error()));
  if (!accessKey.empty()) req.header.Set("Authorization", "Bearer " + accessKey);
  req.header.Set("Content-Type", "application/octet-stream");
  req.body = std::move(body);
  if (auto r = applyContext(ctx, req); !r) return Fail(Errorf("dlengine/client: upload: %w", r.error()));
  auto resp = http::Client().Do(req);
  if (!resp) return Fail(Errorf("dlengine/client: upload: %w", resp.error()));
  if ((*resp)->status != 200) {
    // A refusal may be a whole error page: its start says enough.
    std::string text;
    char buf[4096];
    while (text.size() < sizeof buf) {
      auto n = (*resp)->Read(buf, sizeof buf - text.size());
      if (!n || *n == 0) break;
      text.append(buf, *n);
    }
    return Fail(Errorf("dlengine/client: upload: unexpected status %s: %s", statusLine(**resp), text));
  }
  auto data = (*resp)->ReadAll();
  if (!data) return Fail(Errorf("dlengine/client: decode upload response: %w", data.error()));
  auto j = Json::parse(*data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return Fail(Errorf("dlengine/client: decode upload response: %s", "not a JSON object"));
  }
  return str(j, "blobId");
}

}  // namespace deck::dlengine::client
