// JSON-RPC 2.0 over a WebSocket, as the engine programs speak it to their
// clients and to each other: a method table that later methods join with one
// line each, a peer that serves the table on a connection and can call the
// other side, and the numbered event stream ("service.event") of a program.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "platform/http/websocket.h"

namespace deck::dlengine::engine {

using Json = nlohmann::ordered_json;

inline constexpr int kProtocolVersion = 8;

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kServerError = -32000;

// An error answer: code, message and the machine-readable data record
// ({"code", "retryable", "field", "reason", "revision"}).
struct RpcError {
  int code = kServerError;
  std::string message;
  Json data;  // null when the answer carries none
  std::string Error() const { return message; }
  Json ToJSON() const;
};

// An RpcError as a deck::Error, with data code `data_code` ("" for none).
deck::Error NewRpcError(int code, std::string message, std::string_view data_code = {}, bool retryable = false,
                        Json extra = Json::object());
// The RpcError an error carries, or an internal error with its text.
RpcError ToRpcError(const deck::Error& err);

// The data code of a call's error ("conflict", "notFound"), "" for none.
std::string DataCode(const deck::Error& err);

class Peer;

// Who is calling: the connection and what it was opened with.
struct CallContext {
  Peer* peer = nullptr;
  // Runs once the answer has been sent (a shutdown that should answer first).
  mutable std::function<void()> after_reply;
};

using MethodFn = std::function<Result<Json>(const Json& params, const CallContext& ctx)>;

struct Method {
  MethodFn fn;
  // Answered only when the program runs with test behaviours on.
  bool test_only = false;
};

// The methods a program answers. A prefix route ("daemon.") takes every
// method it begins when no exact entry matches.
class MethodTable {
 public:
  void Add(std::string name, MethodFn fn, bool test_only = false);
  void AddPrefix(std::string prefix, std::function<Result<Json>(const std::string& method, const Json& params,
                                                                 const CallContext& ctx)> fn);
  void SetTestMode(bool on) { test_mode_ = on; }
  bool test_mode() const { return test_mode_; }
  Result<Json> Invoke(const std::string& method, const Json& params, const CallContext& ctx) const;

 private:
  std::map<std::string, Method, std::less<>> methods_;
  std::vector<std::pair<std::string, std::function<Result<Json>(const std::string&, const Json&, const CallContext&)>>>
      prefixes_;
  bool test_mode_ = false;
};

// One connection. Requests from the other side run on threads of their own
// against the table (when one is given), replies to our calls are matched by
// id, and notifications go to the callback on the reading thread.
class Peer : public std::enable_shared_from_this<Peer> {
 public:
  using NotifyFn = std::function<void(const std::string& method, const Json& params)>;

  static std::shared_ptr<Peer> Start(std::unique_ptr<platform::http::WebSocket> ws, const MethodTable* table,
                                     NotifyFn on_notify = {}, std::function<void(std::string_view)> on_frame = {});
  ~Peer();

  // Calls a method of the other side; fails with its RpcError, a time-out or
  // the end of the connection.
  Result<Json> Call(const std::string& method, const Json& params, std::chrono::milliseconds timeout);
  // A notification (no reply).
  Result<void> Notify(const std::string& method, const Json& params);
  // Closes with 1000 and waits for the reading thread.
  void Close();
  // Waits until the connection is over (true) or the time ran out.
  bool WaitDone(std::chrono::milliseconds timeout);
  bool done() const { return done_.load(); }

 private:
  Peer() = default;
  void ReadLoop();
  void Serve(Json id, std::string method, Json params);
  Result<void> Send(const Json& frame);

  std::unique_ptr<platform::http::WebSocket> ws_;
  const MethodTable* table_ = nullptr;
  NotifyFn on_notify_;
  std::function<void(std::string_view)> on_frame_;
  std::thread reader_;
  std::atomic<bool> done_{false};
  std::atomic<int64_t> next_id_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  struct Slot {
    bool ready = false;
    Result<Json> result = Json();
  };
  std::map<int64_t, std::shared_ptr<Slot>> pending_;
  std::atomic<int> serving_{0};
};

// A program's numbered event stream: one epoch per start, the sequence
// counting up by one per event, every subscriber getting every event in
// order. Publish runs `update` and the send under one lock, so a snapshot
// taken with Locked sees state and sequence together.
class EventHub {
 public:
  EventHub();
  const std::string& epoch() const { return epoch_; }
  void Subscribe(const std::shared_ptr<Peer>& peer);
  // Runs make() under the hub's lock and numbers and sends each event it
  // returns, in order. State changes made inside make() and the events that
  // announce them are therefore seen together by Locked.
  void Publish(const std::function<std::vector<Json>()>& make);
  void Publish(const Json& event);
  // Closes every subscriber's connection (the program is stopping).
  void CloseAll();
  // Runs fn with the current sequence under the hub's lock.
  void Locked(const std::function<void(int64_t sequence)>& fn);

 private:
  std::string epoch_;
  std::mutex mu_;
  int64_t seq_ = 0;
  std::vector<std::weak_ptr<Peer>> peers_;
};

// The snapshot answer's frame: {"epoch", "sequence", "body": {"role", "snapshot"}}.
Json SnapshotFrame(const std::string& epoch, int64_t sequence, std::string_view role, Json snapshot);

}  // namespace deck::dlengine::engine
