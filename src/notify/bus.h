// The fan-out every notice goes through, and the table that carries a
// person's decision back to the publisher waiting for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "notify/event.h"

namespace deck::notify {

// A bounded queue of decisions; TryPush never waits.
class DecisionQueue {
 public:
  explicit DecisionQueue(size_t capacity = 1) : capacity_(capacity) {}
  bool TryPush(const Decision& d);
  // Waits until a decision arrives or the deadline passes.
  std::optional<Decision> PopUntil(std::chrono::steady_clock::time_point deadline);

 private:
  size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Decision> items_;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Its error text is logged and may be shown: it never holds a credential.
  virtual Result<void> Deliver(const Context& ctx, const Event& e) = 0;
  virtual std::string Name() const = 0;
  virtual bool SupportsApproval() const = 0;
};

using Tracer = std::function<void(const std::string& transport, const Event& e, const std::optional<Error>& err)>;

class Bus {
 public:
  explicit Bus(size_t maxRecent) : maxRecent_(maxRecent) {}

  // Replaces a transport of the same name in its place, else appends.
  void Register(std::shared_ptr<Transport> t);
  void Unregister(const std::string& name);
  void SetTracer(Tracer tracer);
  // Delivers to every selected transport at once, waits for all of them and
  // returns how many succeeded.
  int Publish(const Context& ctx, const Event& e);
  std::vector<Event> Recent() const;
  std::vector<std::string> TransportNames() const;

 private:
  void recordRecent(const Event& e);

  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<Transport>> transports_;
  std::deque<Event> recent_;
  size_t maxRecent_;
  Tracer onDeliver_;
};

// A bus that keeps the 30 most recent events.
std::shared_ptr<Bus> NewBus();

class ApprovalRouter {
 public:
  void Register(const std::string& id, std::shared_ptr<DecisionQueue> reply);
  // Hands the decision over without waiting; false when the ID was not pending.
  bool Route(const std::string& id, const Decision& d);
  void Forget(const std::string& id);
  std::optional<std::string> SinglePendingID();
  // The newest chat update any poller of the process has read, so a poller
  // built at a rebuild never reads an old answer again.
  int64_t LastUpdateID();
  void NoteUpdateID(int64_t id);

 private:
  std::mutex mu_;
  int64_t lastUpdateID_ = 0;
  std::unordered_map<std::string, std::shared_ptr<DecisionQueue>> pending_;
};

std::shared_ptr<ApprovalRouter> NewApprovalRouter();
// The one router of the process; pending approvals outlive bus rebuilds.
ApprovalRouter& notifyApprovalRouter();

// The front-end's view of a notice.
nlohmann::ordered_json EventJSON(const Event& e);

}  // namespace deck::notify
