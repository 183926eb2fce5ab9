#include "notify/bus.h"

#include <thread>

#include "applog/applog.h"
#include "base/time.h"

namespace deck::notify {

bool DecisionQueue::TryPush(const Decision& d) {
  {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(d);
  }
  cv_.notify_one();
  return true;
}

std::optional<Decision> DecisionQueue::PopUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_until(lock, deadline, [&] { return !items_.empty(); })) return std::nullopt;
  Decision d = std::move(items_.front());
  items_.pop_front();
  return d;
}

void Bus::Register(std::shared_ptr<Transport> t) {
  if (!t) return;
  std::unique_lock lock(mu_);
  const std::string name = t->Name();
  for (auto& existing : transports_) {
    if (existing->Name() == name) {
      existing = std::move(t);
      return;
    }
  }
  transports_.push_back(std::move(t));
}

void Bus::Unregister(const std::string& name) {
  std::unique_lock lock(mu_);
  std::erase_if(transports_, [&](const auto& t) { return t->Name() == name; });
}

void Bus::SetTracer(Tracer tracer) {
  std::unique_lock lock(mu_);
  onDeliver_ = std::move(tracer);
}

int Bus::Publish(const Context& ctx, const Event& e) {
  const Event shared = e;
  std::vector<std::shared_ptr<Transport>> transports;
  Tracer tracer;
  {
    std::shared_lock lock(mu_);
    transports = transports_;
    tracer = onDeliver_;
  }
  std::mutex countMu;
  int ok = 0;
  {
    std::vector<std::jthread> tasks;
    for (const auto& t : transports) {
      if (shared.Approval && !t->SupportsApproval()) continue;
      tasks.emplace_back([&, t] {
        const Event copy = shared;
        auto res = t->Deliver(ctx, copy);
        std::optional<Error> err;
        if (!res) err = res.error();
        const std::string name = t->Name();
        if (tracer) tracer(name, copy, err);
        if (err) {
          applog::Printf("notify: transport %s deliver failed: %v", name, *err);
        } else {
          std::lock_guard lock(countMu);
          ++ok;
        }
      });
    }
  }  // joins every task
  recordRecent(shared);
  return ok;
}

void Bus::recordRecent(const Event& e) {
  std::unique_lock lock(mu_);
  recent_.push_back(e);
  while (recent_.size() > maxRecent_) recent_.pop_front();
}

std::vector<Event> Bus::Recent() const {
  std::shared_lock lock(mu_);
  return {recent_.begin(), recent_.end()};
}

std::vector<std::string> Bus::TransportNames() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  for (const auto& t : transports_) names.push_back(t->Name());
  return names;
}

std::shared_ptr<Bus> NewBus() { return std::make_shared<Bus>(30); }

void ApprovalRouter::Register(const std::string& id, std::shared_ptr<DecisionQueue> reply) {
  if (id.empty() || !reply) return;
  std::lock_guard lock(mu_);
  pending_[id] = std::move(reply);
}

bool ApprovalRouter::Route(const std::string& id, const Decision& d) {
  std::shared_ptr<DecisionQueue> reply;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    reply = std::move(it->second);
    pending_.erase(it);
  }
  // A full queue drops the decision: the publisher sized it for one.
  reply->TryPush(d);
  return true;
}

void ApprovalRouter::Forget(const std::string& id) {
  std::lock_guard lock(mu_);
  pending_.erase(id);
}

std::optional<std::string> ApprovalRouter::SinglePendingID() {
  std::lock_guard lock(mu_);
  if (pending_.size() != 1) return std::nullopt;
  return pending_.begin()->first;
}

int64_t ApprovalRouter::LastUpdateID() {
  std::lock_guard lock(mu_);
  return lastUpdateID_;
}

void ApprovalRouter::NoteUpdateID(int64_t id) {
  std::lock_guard lock(mu_);
  if (id > lastUpdateID_) lastUpdateID_ = id;
}

std::shared_ptr<ApprovalRouter> NewApprovalRouter() { return std::make_shared<ApprovalRouter>(); }

ApprovalRouter& notifyApprovalRouter() {
  static ApprovalRouter* router = new ApprovalRouter();
  return *router;
}

nlohmann::ordered_json EventJSON(const Event& e) {
  nlohmann::ordered_json j;
  j["id"] = e.ID;
  j["time"] = FormatRFC3339Nano(e.time);
  j["kind"] = e.Kind;
  j["severity"] = e.Severity;
  j["title"] = e.Title;
  j["body"] = e.Body;
  auto opt = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  opt("project", e.Project);
  opt("tool", e.Tool);
  opt("threadId", e.ThreadID);
  opt("cwd", e.Cwd);
  opt("url", e.URL);
  return j;
}

}  // namespace deck::notify
