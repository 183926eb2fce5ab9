// The program's one speaker of the download engine's protocol: JSON-RPC 2.0
// over a WebSocket to the engine agent, the handshake "system.hello",
// replies matched to calls by id, "service.event" notifications handed to
// subscribers, and the agent's two plain HTTP calls "/ping" and blob
// uploads. It knows nothing of processes or ports: a URL and a key.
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

#include "base/context.h"
#include "base/error.h"

namespace deck::platform::http {
class WebSocket;
}

namespace deck::dlengine::client {

using Json = nlohmann::json;

inline constexpr int kProtocolVersion = 8;

// An engine-side error, found with As<RPCError>(); its text is the message.
struct RPCError {
  struct DataT {
    std::string Code;  // "conflict", "protocolIncompatible", ...
    bool Retryable = false;
    std::string Field;
    std::string Reason;
    std::optional<uint64_t> Revision;
  };
  int Code = 0;
  std::string Message;
  DataT Data;
  std::string Error() const { return Message; }
};

// The data code of an engine error along err's chain, "" when none.
std::string DataCodeOf(const deck::Error& err);

struct ServiceHello {
  std::string Role, ServiceName, ServiceVersion;
  int ProtocolVersion = 0;
  std::string InstanceID;
  std::vector<std::string> Capabilities;
};

struct EventFrame {
  std::string Epoch;
  int64_t Sequence = 0;
  Json Event;
};

struct CreateTaskRequest {
  std::string URL, FileName, SaveDir;
  int Segments = 0;
  std::string Checksum, Cookies, Referrer, ProxyURL, UserAgent, QueueID;
  bool IgnoreTLSErrors = false;
  std::map<std::string, std::string> Headers;
  bool StartPaused = false;
  Json ToJSON() const;
};

struct TaskDTO {
  std::string TaskID, URL, FileName, SaveDir;
  int Status = 0;
  int64_t DownloadedBytes = 0, TotalBytes = 0;
  std::string ErrorMessage, CreatedAt, CompletedAt;
  static TaskDTO FromJSON(const Json& j);
};

struct DownloadRequest {
  std::string URL, FileName, SaveDir, Referrer, Cookies;
  std::map<std::string, std::string> Headers;
  Json ToJSON() const;
};

struct CaptureSubmitResult {
  std::vector<std::string> TaskIDs, TransactionIDs;
  bool Ignored = false;
};

struct PingInfo {
  bool Success = false;
  std::string App, Version, Message, Language;
};

// Closed once, never written; waiters are woken when it closes.
class DoneSignal {
 public:
  bool Closed() const;
  // True when closed within `timeout`.
  bool Wait(std::chrono::milliseconds timeout) const;
  void Close();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

class Client {
 public:
  using Listener = std::function<void(const EventFrame&)>;

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Dials url with "Authorization: Bearer <key>" (when a key is given) and
  // says hello. Time-outs of zero or less mean 5 s (dial) and 30 s (call).
  static Result<std::unique_ptr<Client>> Dial(const Context& ctx, const std::string& url, const std::string& accessKey,
                                              std::string clientName, std::string clientVersion,
                                              std::chrono::milliseconds dialTimeout,
                                              std::chrono::milliseconds callTimeout);

  ServiceHello Hello() const;
  // params: nullopt leaves "params" out. result: decoded into when the
  // reply's result is neither empty nor null.
  Result<void> Call(const Context& ctx, std::string_view method, const std::optional<Json>& params,
                    Json* result = nullptr);
  const DoneSignal& Done() const { return *done_; }
  // Calls whose request went out and that still wait for their reply.
  int Waiting() const { return waiting_.load(); }
  // Why the connection ended; none after Close.
  std::optional<deck::Error> Err() const;
  Result<void> Close();
  // Listeners run on the reading thread, one after another: they must return
  // quickly and never call Close.
  std::function<void()> Subscribe(Listener listener);

  Result<Json> Snapshot(const Context& ctx);
  Result<void> Shutdown(const Context& ctx);
  Result<void> PauseAll(const Context& ctx);
  Result<void> ResumeAll(const Context& ctx);
  Result<void> PatchPreferences(const Context& ctx, const Json& values);
  Result<CaptureSubmitResult> SubmitCapture(const Context& ctx, const DownloadRequest& req, bool silent);
  Result<std::string> CreateTask(const Context& ctx, const CreateTaskRequest& req);
  Result<TaskDTO> GetTask(const Context& ctx, const std::string& taskId);
  // Optimistic: on "conflict" the revision is read again once.
  Result<void> PatchConfig(const Context& ctx, const std::map<std::string, std::string>& values);

 private:
  struct rpcResult {
    std::string result;
    std::optional<deck::Error> err;
  };
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<rpcResult> r;
    void Put(rpcResult v);
  };

  Client() = default;
  Result<void> send(int64_t id, std::string_view method, const std::optional<Json>& params);
  void readLoop();
  void deliver(int64_t id, rpcResult r);
  void setError(deck::Error e);
  void finish();
  void dispatch(const EventFrame& ev);
  deck::Error closedError();

  std::unique_ptr<platform::http::WebSocket> conn_;
  std::chrono::milliseconds callTimeout_{30000};
  std::shared_ptr<DoneSignal> done_ = std::make_shared<DoneSignal>();
  std::mutex writeMu_;
  mutable std::mutex mu_;
  ServiceHello hello_;
  std::map<int64_t, std::shared_ptr<Slot>> pending_;
  bool closed_ = false;
  bool closedByUser_ = false;
  std::optional<deck::Error> err_;
  std::mutex listenersMu_;
  std::map<int, Listener> listeners_;
  int nextListenerID_ = 0;
  std::atomic<int64_t> nextID_{0};
  std::atomic<int> waiting_{0};
  std::thread reader_;
};

// GET <base>/ping, direct.
Result<PingInfo> Ping(const Context& ctx, const std::string& baseURL);
// POST <base>/api/web/blobs/<kind>, direct; the blob id.
Result<std::string> UploadBlob(const Context& ctx, const std::string& baseURL, const std::string& accessKey,
                               const std::string& kind, std::string body);

}  // namespace deck::dlengine::client
