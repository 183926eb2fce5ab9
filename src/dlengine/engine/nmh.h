// The browsers' way in: native-messaging frames (a 4-byte little-endian
// length, then that many bytes of JSON), the agent's side of the relay pipe
// and the relay program the browsers start.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "dlengine/engine/rpc.h"

namespace deck::dlengine::engine {

// The sidecar next to the relay program: the pipe to reach and what to start
// when nobody serves it.
inline constexpr std::string_view kRelaySidecar = "ravozizu_nmh.relay.json";
// How long the relay waits for the pipe after starting the program.
inline constexpr std::chrono::seconds kRelayLaunchWait{10};
// Largest message the browsers take from a host.
inline constexpr size_t kMaxToBrowser = size_t{1} << 20;
// Largest message the agent takes from the relay.
inline constexpr size_t kMaxToAgent = size_t{1} << 20;

// The next frame's body; std::nullopt at a clean end of stream before a frame
// begins. A frame over `max` bytes, or one cut off, is an error.
Result<std::optional<std::string>> ReadFrame(int fd, size_t max);
Result<void> WriteFrame(int fd, std::string_view body);

// What the agent answers a browser's message.
Json AnswerBrowser(const Json& message);

// The agent's listener on the relay pipe; each connection of this user is
// served its frames one by one with `answer`.
class NmhServer {
 public:
  using Answer = std::function<Json(const Json& message)>;
  // Refuses a name that is not a pipe name or that another process serves.
  static Result<std::shared_ptr<NmhServer>> Start(const std::string& pipe, Answer answer);
  virtual ~NmhServer() = default;
  // Stops accepting and ends every open connection.
  virtual void Close() = 0;
};

// The relay program's body: reads the sidecar beside `self`, reaches the
// pipe (starting the program once when nobody serves it) and relays frames
// between standard input and output and the pipe. Returns the exit code.
int RunRelay(const std::string& self);

}  // namespace deck::dlengine::engine
