#include "dlengine/engine/rpc.h"

#include "base/encoding.h"

namespace deck::dlengine::engine {

namespace {
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }
}  // namespace

Json RpcError::ToJSON() const {
  Json j{{"code", code}, {"message", message}};
  if (!data.is_null()) j["data"] = data;
  return j;
}

deck::Error NewRpcError(int code, std::string message, std::string_view data_code, bool retryable, Json extra) {
  RpcError e;
  e.code = code;
  e.message = std::move(message);
  if (!data_code.empty()) {
    e.data = Json{{"code", data_code}, {"retryable", retryable}};
    for (auto& [k, v] : extra.items()) e.data[k] = v;
  }
  return deck::Error::Typed(e);
}

RpcError ToRpcError(const deck::Error& err) {
  if (const RpcError* e = err.As<RpcError>()) return *e;
  return RpcError{kInternalError, err.message(), Json()};
}

std::string DataCode(const deck::Error& err) {
  const RpcError* e = err.As<RpcError>();
  if (e == nullptr || !e->data.is_object()) return "";
  auto it = e->data.find("code");
  return it != e->data.end() && it->is_string() ? it->get<std::string>() : "";
}

void MethodTable::Add(std::string name, MethodFn fn, bool test_only) {
  methods_[std::move(name)] = Method{std::move(fn), test_only};
}

void MethodTable::AddPrefix(std::string prefix,
                            std::function<Result<Json>(const std::string&, const Json&, const CallContext&)> fn) {
  prefixes_.emplace_back(std::move(prefix), std::move(fn));
}

Result<Json> MethodTable::Invoke(const std::string& method, const Json& params, const CallContext& ctx) const {
  if (auto it = methods_.find(method); it != methods_.end() && (!it->second.test_only || test_mode_)) {
    return it->second.fn(params, ctx);
  }
  for (const auto& [prefix, fn] : prefixes_) {
    if (method.starts_with(prefix)) return fn(method, params, ctx);
  }
  return Fail(NewRpcError(kMethodNotFound, "method not found: " + method, "methodNotFound"));
}

std::shared_ptr<Peer> Peer::Start(std::unique_ptr<platform::http::WebSocket> ws, const MethodTable* table,
                                  NotifyFn on_notify, std::function<void(std::string_view)> on_frame) {
  std::shared_ptr<Peer> p(new Peer());
  p->ws_ = std::move(ws);
  p->table_ = table;
  p->on_notify_ = std::move(on_notify);
  p->on_frame_ = std::move(on_frame);
  p->reader_ = std::thread([raw = p.get()] { raw->ReadLoop(); });
  return p;
}

Peer::~Peer() {
  ws_->Abort();
  if (reader_.joinable()) {
    if (reader_.get_id() == std::this_thread::get_id()) {
      reader_.detach();
    } else {
      reader_.join();
    }
  }
  // Requests still being served hold a reference of their own, so none is left here.
}

Result<void> Peer::Send(const Json& frame) { return ws_->WriteText(Dump(frame)); }

void Peer::ReadLoop() {
  for (;;) {
    auto msg = ws_->Read();
    if (!msg) break;
    if (on_frame_) on_frame_(msg->data);
    auto j = Json::parse(msg->data, nullptr, false);
    if (!j.is_object()) {
      if (table_ != nullptr)
        (void)Send(Json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", RpcError{kParseError, "parse error", {}}.ToJSON()}});
      continue;
    }
    auto id = j.find("id");
    bool has_id = id != j.end() && !id->is_null();
    auto method = j.find("method");
    if (method != j.end() && method->is_string()) {
      Json params = j.value("params", Json());
      if (!has_id) {
        if (on_notify_) on_notify_(method->get<std::string>(), params);
        continue;
      }
      if (table_ == nullptr) continue;
      Serve(*id, method->get<std::string>(), std::move(params));
      continue;
    }
    if (!has_id || !id->is_number_integer()) continue;
    std::lock_guard lock(mu_);
    auto it = pending_.find(id->get<int64_t>());
    if (it == pending_.end()) continue;
    if (auto e = j.find("error"); e != j.end() && e->is_object()) {
      RpcError re;
      re.code = e->value("code", kInternalError);
      re.message = e->value("message", std::string());
      re.data = e->value("data", Json());
      it->second->result = Fail(deck::Error::Typed(re));
    } else {
      it->second->result = j.value("result", Json());
    }
    it->second->ready = true;
    pending_.erase(it);
    cv_.notify_all();
  }
  std::lock_guard lock(mu_);
  done_ = true;
  for (auto& [id, slot] : pending_) {
    slot->result = Fail(platform::http::ErrWsClosed);
    slot->ready = true;
  }
  pending_.clear();
  cv_.notify_all();
}

void Peer::Serve(Json id, std::string method, Json params) {
  // Each request on a thread of its own: a relayed or slow method never
  // holds up the connection's other requests.
  std::thread([self = shared_from_this(), id = std::move(id), method = std::move(method),
               params = std::move(params)] {
    CallContext ctx{self.get(), {}};
    Result<Json> r = [&]() -> Result<Json> {
      try {
        return self->table_->Invoke(method, params, ctx);
      } catch (const std::exception& e) {
        return Fail(NewRpcError(kInvalidParams, std::string("invalid params: ") + e.what(), "invalidParams"));
      }
    }();
    Json frame{{"jsonrpc", "2.0"}, {"id", id}};
    if (r) {
      frame["result"] = r->is_null() ? Json::object() : *r;
    } else {
      frame["error"] = ToRpcError(r.error()).ToJSON();
    }
    (void)self->Send(frame);
    if (ctx.after_reply) ctx.after_reply();
  }).detach();
}

Result<Json> Peer::Call(const std::string& method, const Json& params, std::chrono::milliseconds timeout) {
  int64_t id = ++next_id_;
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lock(mu_);
    if (done_) return Fail(platform::http::ErrWsClosed);
    pending_[id] = slot;
  }
  Json frame{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) frame["params"] = params;
  if (auto r = Send(frame); !r) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
    return Fail(r.error());
  }
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return slot->ready; })) {
    pending_.erase(id);
    return Fail(deck::Error(method + ": timed out"));
  }
  return slot->result;
}

Result<void> Peer::Notify(const std::string& method, const Json& params) {
  return Send(Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
}

void Peer::Close() {
  (void)ws_->Close(platform::http::kCloseNormal, "", std::chrono::seconds(1));
  WaitDone(std::chrono::seconds(2));
}

bool Peer::WaitDone(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return done_.load(); });
}

EventHub::EventHub() {
  auto bytes = RandomBytes(8);
  epoch_ = bytes ? HexEncode(*bytes) : std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

void EventHub::Subscribe(const std::shared_ptr<Peer>& peer) {
  std::lock_guard lock(mu_);
  peers_.push_back(peer);
}

void EventHub::Publish(const std::function<std::vector<Json>()>& make) {
  std::lock_guard lock(mu_);
  std::vector<Json> events = make();
  if (events.empty()) return;
  std::erase_if(peers_, [](const std::weak_ptr<Peer>& w) {
    auto p = w.lock();
    return !p || p->done();
  });
  for (const auto& event : events) {
    ++seq_;
    Json params{{"epoch", epoch_}, {"sequence", seq_}, {"event", event}};
    for (const auto& w : peers_) {
      if (auto p = w.lock()) (void)p->Notify("service.event", params);
    }
  }
}

void EventHub::Publish(const Json& event) {
  Publish([&] { return std::vector<Json>{event}; });
}

void EventHub::CloseAll() {
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::lock_guard lock(mu_);
    for (const auto& w : peers_)
      if (auto p = w.lock()) peers.push_back(std::move(p));
    peers_.clear();
  }
  for (const auto& p : peers) p->Close();
}

void EventHub::Locked(const std::function<void(int64_t)>& fn) {
  std::lock_guard lock(mu_);
  fn(seq_);
}

Json SnapshotFrame(const std::string& epoch, int64_t sequence, std::string_view role, Json snapshot) {
  return Json{{"epoch", epoch}, {"sequence", sequence}, {"body", {{"role", role}, {"snapshot", std::move(snapshot)}}}};
}

}  // namespace deck::dlengine::engine
