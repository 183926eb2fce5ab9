// What both engine programs share: the environment they are started with,
// the folder lock, the loopback-only listener and the "/rpc" endpoint.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "dlengine/engine/rpc.h"
#include "platform/http/server.h"

namespace deck::dlengine::engine {

// An environment variable, "" when unset.
std::string Env(const char* name);
// Test behaviours (recorded frames and the like) are on only with
// KAVRA_DL_ENGINE_TEST=1, which a user's program never sets.
bool TestMode();

// "127.0.0.1:4000" or "[::1]:4000" split into host and port; anything that is
// not a loopback address literal with a port is refused.
struct HostPort {
  std::string host;
  int port = 0;
};
Result<HostPort> ParseLoopbackAddr(std::string_view addr);
// The host and port of "ws://127.0.0.1:4000/rpc", loopback only.
Result<HostPort> ParseLoopbackWsURL(std::string_view url);

// An exclusive lock on dir/name, held for the life of the process.
// std::nullopt when another process holds it.
Result<std::optional<int>> LockFolder(const std::string& dir, const std::string& name);

// "Authorization: Bearer <token>", compared in constant time.
bool BearerOK(const platform::http::Request& req, std::string_view token);

// One line on standard error with the time: the host keeps it in its log.
void Logf(std::string_view program, std::string_view line);

// A link as the logs may name it: scheme, host and path, with "?…" where a query or fragment
// was, and no user name or password.
std::string LinkForLog(std::string_view url);

// The "/rpc" endpoint: the key, the upgrade, then the table served on the
// connection until it ends. `on_peer` sees each new connection.
void ServeRpc(platform::http::Request& req, platform::http::ResponseWriter& w, std::string_view token,
              const MethodTable& table, const std::function<void(const std::shared_ptr<Peer>&)>& on_peer,
              std::function<void(std::string_view)> on_frame = {});

// Recorded frames for tests; bounded.
class FrameLog {
 public:
  void Add(std::string_view frame);
  Json List() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> frames_;
};

// The params object's text member, "" when absent.
std::string StrParam(const Json& params, const char* key);

// The answer to "system.hello": the `ServiceHello` record, or the refusal
// with data code "protocolIncompatible" when the caller's protocol range
// leaves out ours.
Result<Json> AnswerHello(const Json& params, std::string_view role, std::string_view service_name,
                         std::string_view instance_id, Json capabilities);

// The version both programs report (set by the build).
std::string_view EngineVersion();

// Flushes the output and ends the process at once, without running the
// destructors of objects that threads may still use.
[[noreturn]] void ExitNow(int code);

// Blocks SIGTERM and SIGINT in every thread started after it and runs
// `on_signal` on a thread of its own when one arrives.
void HandleStopSignals(std::function<void()> on_signal);

}  // namespace deck::dlengine::engine
