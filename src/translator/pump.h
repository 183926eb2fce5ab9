// The outer work every stream translator shares: reading an upstream event
// stream line by line, keeping the client's connection alive while the
// upstream is silent, writing events, timing output tokens, and recognising
// errors an upstream sends inside a stream; plus the classifiers of upstream
// error texts that the gateway also uses on ordinary error answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace deck::translator {

// The upstream answer's body. Next blocks until bytes arrive and gives
// nullopt at its end. Close must make a blocked Next return soon; the pump
// calls it when it stops reading before the end.
class UpstreamBody {
 public:
  virtual ~UpstreamBody() = default;
  virtual Result<std::optional<std::string>> Next() = 0;
  virtual void Close() = 0;
};

// A complete body held in memory, handed out in pieces of `piece` bytes
// (0: all at once).
std::unique_ptr<UpstreamBody> NewStringBody(std::string data, size_t piece = 0);

// The client side of a translated stream.
class ClientWriter {
 public:
  virtual ~ClientWriter() = default;
  virtual Result<void> Write(std::string_view data) = 0;
};

// Sends what was written so far to the client; may be empty.
using FlushFn = std::function<Result<void>()>;

// A periodic wake-up for keep-alives. The ticker calls `tick` every interval
// from its own thread until it is destroyed.
class Ticker {
 public:
  virtual ~Ticker() = default;
};
using TickerFactory =
    std::function<std::unique_ptr<Ticker>(std::chrono::nanoseconds interval, std::function<void()> tick)>;
std::unique_ptr<Ticker> NewRealTicker(std::chrono::nanoseconds interval, std::function<void()> tick);

// Where a stream takes its time and its keep-alive ticks from; tests put a
// FakeClock and a hand-driven ticker here.
struct StreamEnv {
  const Clock* clock = &SystemClock();
  TickerFactory ticker = NewRealTicker;
};

inline constexpr std::chrono::seconds kKeepAliveInterval{15};
// A keep-alive is due only after this long without a write to the client...
inline constexpr std::chrono::milliseconds kKeepAliveIdle{7500};
// ...and only while the upstream sent a line within this long.
inline constexpr std::chrono::seconds kKeepAliveUpstreamWindow{300};

// Returned by a stream translator whose upstream ended without a finish
// signal and without [DONE].
extern const Error ErrIncompleteStream;

// Shown to a user when an upstream error comes without a message.
extern const std::string_view kDefaultStreamErrorMessage;

// Returned by a stream translator whose upstream sent events, none of them
// readable: that is a broken upstream, never an empty answer.
extern const Error ErrUndecodableStream;
// Shown to the user in that case.
extern const std::string_view kUndecodableStreamMessage;

// The data events of one stream: those that decoded and those that did not.
struct EventTally {
  int64_t decoded = 0;
  int64_t undecodable = 0;
  void Count(bool ok) { ++(ok ? decoded : undecodable); }
  // Data came, and not one event of it could be read.
  bool OnlyGarbage() const { return decoded == 0 && undecodable > 0; }
};

// Remembers when the client was last written to.
class stampWriter final : public ClientWriter {
 public:
  stampWriter(ClientWriter& w, const Clock& clock) : w_(w), clock_(clock), last_(clock.Now()) {}
  // ClientWriter
  Result<void> Write(std::string_view data) override;
  Time last() const { return last_; }

 private:
  ClientWriter& w_;
  const Clock& clock_;
  Time last_;
};

// Times of the first and the latest output token.
class TokenClock {
 public:
  void SetClock(const Clock* clock) { clock_ = clock; }
  void Mark();
  Time FirstTokenAt() const { return first_; }
  Time LastTokenAt() const { return last_; }

 private:
  const Clock* clock_ = &SystemClock();
  Time first_;
  Time last_;
};

// An error the upstream sent inside its stream.
struct UpstreamStreamError {
  std::string Type;
  std::string Code;
  std::string Message;

  std::string Error() const;
  // The message, or the default text when it is empty.
  std::string MessageText() const;
  // The HTTP status the error deserves.
  int Status() const;
  // The Anthropic error type the error deserves.
  std::string anthropicErrorType() const;
};

struct PumpResult {
  std::optional<Error> readErr;    // the upstream broke (or sent a line over the limit)
  std::optional<Error> handleErr;  // the handler or the keep-alive failed
};

// Reads `body` line by line (LF, one CR before it dropped, a last line
// without LF delivered) and calls `handle` for each in order on the calling
// thread; calls `ping` when a keep-alive is due. Returns when the body ends,
// breaks, or handle/ping fail.
PumpResult pumpLines(UpstreamBody& body, size_t maxLine, const stampWriter& w, const std::function<Result<void>()>& ping,
                     const std::function<Result<void>(std::string_view)>& handle, const StreamEnv& env = {});

// "event: <name>\ndata: <json>\n\n", then the flush.
Result<void> writeSSE(ClientWriter& w, const FlushFn& flush, std::string_view event, std::string_view json);
// ": <text>\n", then the flush.
Result<void> writeSSEComment(ClientWriter& w, const FlushFn& flush, std::string_view text);

// The upstream error in one event's data, if it is one.
std::optional<UpstreamStreamError> parseStreamError(std::string_view data, std::string_view event);

// Whether an upstream error with this status and text means the prompt did
// not fit the model's context window.
bool IsContextOverflow(int status, std::string_view text);
// The human message of an upstream error body.
std::string UpstreamErrorMessage(std::string_view body);
// The text to test with IsContextOverflow: the body, and the extracted
// message on its own line when it says something the body does not.
std::string OverflowWords(std::string_view body);

}  // namespace deck::translator
